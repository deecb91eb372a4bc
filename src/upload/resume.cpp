#include "upload/resume.hpp"

#include "runtime/watch.hpp"
#include "upload/protocol.hpp"
#include "upload/read_range.hpp"
#include "upload/uploader.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <system_error>

namespace tandrel::upload::resume {

using journal::Journal;
using records::FileProgress;
using uploader::UploadOutcome;

namespace {

struct FileFacts {
    bool regular = false;  // a link, folder, pipe or device stands in the recording's place when false
    std::uint64_t size = 0;
    std::optional<UtcTime> modified;
};

// What stands at the recording's name itself: a link there is described, never followed. None when there
// is nothing.
std::optional<FileFacts> look_up(const std::filesystem::path& file) {
    struct stat facts {};
    if (::lstat(file.c_str(), &facts) != 0) return std::nullopt;
    FileFacts out;
    out.regular = S_ISREG(facts.st_mode);
    out.size = static_cast<std::uint64_t>(facts.st_size);
    const auto since_epoch = std::chrono::seconds(facts.st_mtim.tv_sec) + std::chrono::nanoseconds(facts.st_mtim.tv_nsec);
    out.modified = UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch));
    return out;
}

}  // namespace

bool has_failed(const std::filesystem::path& folder) {
    for (const auto& [path, journal] : journal::load_all(folder)) {
        if (journal.state.is_failed()) return true;
    }
    return false;
}

UploadOutcome fail(Journal& journal, const std::filesystem::path& journal_path, std::string reason) {
    journal.state = journal::JournalState::failed(reason);
    if (auto written = journal::save(journal_path, journal); !written) {
        diagnostics::write("could not save the upload journal: {}", written.error().message);
    }
    return UploadOutcome::failed(std::move(reason));
}

UploadOutcome finish_without_upload(Journal& journal, const std::filesystem::path& journal_path,
                                    UploadOutcome outcome) {
    if (outcome.is(UploadOutcome::Kind::Finalized)) journal::retire(journal_path, journal);
    return outcome;
}

boost::asio::awaitable<std::optional<UploadOutcome>> resume_recording(std::filesystem::path journal_path,
                                                                      uploader::UploadPolicy policy,
                                                                      std::shared_ptr<auth::api::ApiClient> api) {
    Result<Journal> loaded = Journal::load(journal_path);
    if (!loaded || loaded->state.is_failed()) co_return std::nullopt;
    Journal journal = std::move(*loaded);

    const std::optional<FileFacts> file = look_up(journal.file);
    if ((!file || !file->regular) && journal.state.kind() == journal::JournalState::Kind::Finalized) {
        // The end of an upload was cut short after the recording was deleted: only the journal is left. The
        // service has the recording, so nothing at its name needs reading; whatever took that name since (a
        // link, a folder, a pipe) is not ours to read through or remove.
        std::error_code ignored;
        std::filesystem::remove(journal_path, ignored);
        co_return UploadOutcome::finalized(journal.meeting_id.value_or(""));
    }
    if (!file) co_return fail(journal, journal_path, "Recording file is missing");
    if (!file->regular) {
        const UploadOutcome refused = uploader::outcome_for(uploader::not_a_regular_file(journal.file));
        co_return fail(journal, journal_path, refused.reason());
    }

    if (!journal.capture_done) {
        // The program ended while recording: the file on disk is all there will ever be.
        journal.capture_done = true;
        journal.stopped_at = file->modified;
        journal.state = journal::JournalState::uploading();
        if (auto written = journal::save(journal_path, journal); !written) {
            co_return UploadOutcome::interrupted(written.error().message);
        }
    }

    if (journal.meeting_id) {
        auto answer = co_await protocol::resume(*api, *journal.meeting_id, static_cast<std::uint32_t>(journal.parts.size()));
        if (!answer) {
            UploadOutcome outcome = uploader::outcome_for(answer.error());
            if (outcome.is(UploadOutcome::Kind::Failed)) co_return fail(journal, journal_path, outcome.reason());
            co_return outcome;
        }
        std::optional<UploadOutcome> end = uploader::apply_resume_answer(journal, *answer);
        if (auto written = journal::save(journal_path, journal); !written) {
            co_return UploadOutcome::interrupted(written.error().message);
        }
        if (end) co_return finish_without_upload(journal, journal_path, std::move(*end));
    }

    // The sender stays alive until the upload has returned, so the value always reads as final.
    auto [complete, progress] = runtime::watch(records::FileProgress{file->size, journal.stopped_at, true});
    UploadOutcome outcome = co_await uploader::run_upload(journal_path, policy, std::move(api), std::move(progress),
                                                          std::nullopt);
    co_return outcome;
}

}  // namespace tandrel::upload::resume
