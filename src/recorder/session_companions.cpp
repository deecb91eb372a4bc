// The two companions of a live session: the status ticker (every 100 ms the recording's status and levels
// to the main window and the nub) and the meeting-id poll (the service's id, once the upload has written
// it into the journal, to the status and the live transcript). Both end by themselves once their session
// is no longer live; nobody awaits them.

#include "recorder/session_run.hpp"

#include "upload/journal.hpp"

namespace tandrel::recorder {

runtime::Task<void> status_ticker(shell::AppHandle app, CommandSender live,
                                  std::shared_ptr<pipeline::MediaPipeline> pipeline) {
    auto& state = app.state<RecorderState>();
    auto desktop = desktop_of(app);
    auto every = runtime::interval(kStatusEvery);
    for (;;) {
        co_await every.tick();
        if (!state.is_live(live)) {
            publish(app, std::nullopt);
            co_return;
        }
        const auto levels = pipeline->take_levels();
        const bool paused = pipeline->paused();
        desktop->nub_show_levels(paused, levels.system, levels.microphone);
        auto status = state.report(live, pipeline->elapsed(), paused);
        if (status) publish(app, CaptureTick{std::move(*status), Levels{levels.system, levels.microphone}});
    }
}

runtime::Task<void> meeting_id_poll(shell::AppHandle app, std::filesystem::path journal_path, CommandSender live,
                                    runtime::WatchSender<std::optional<std::string>> meeting_ids) {
    auto& state = app.state<RecorderState>();
    for (;;) {
        if (!state.is_live(live)) co_return;
        // A journal being replaced, or not yet readable, counts as no id yet.
        auto journal = upload::journal::Journal::load(journal_path);
        if (journal && journal->meeting_id) {
            std::string id = *journal->meeting_id;
            meeting_ids.send(id);
            state.adopt_meeting(live, std::move(id));
            co_return;
        }
        co_await runtime::sleep(kMeetingPollEvery);
    }
}

}  // namespace tandrel::recorder
