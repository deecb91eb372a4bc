// Registering a recording with the service: create it, open its chunked upload, mark it started, and
// remember the service's identifiers in the journal in one write.

#include "upload/uploader.hpp"

#include "common/unicode.hpp"
#include "detection/apps.hpp"
#include "records/recording_kind.hpp"

namespace tandrel::upload::uploader {

namespace {
constexpr std::size_t kTitleCharacters = 200;
}

std::string_view call_family(std::string_view app_bundle_id) {
    const detection::apps::CallApp* app = detection::apps::call_app_by_id(app_bundle_id);
    return app ? app->kind : std::string_view("desktop");
}

std::string limit_title(std::string_view title) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < title.size() && characters < kTitleCharacters; ++characters) {
        end += unicode::decode_at(title, end).length;
    }
    return std::string(title.substr(0, end));
}

protocol::CreateRecording create_request(const journal::Journal& journal) {
    protocol::CreateRecording request;
    request.meeting_space_id = fmt::format("{}:{}", call_family(journal.app_bundle_id), journal.client_start_id.to_string());
    request.title = limit_title(records::recording_title(journal.app_bundle_id, journal.app_name));
    request.client_start_id = journal.client_start_id;
    request.capture_width = journal.width;
    request.capture_height = journal.height;
    request.capture_fps = protocol::CAPTURE_FPS;
    request.kind = journal.kind;
    return request;
}

boost::asio::awaitable<std::optional<UploadOutcome>> Uploader::attach() {
    if (journal_.meeting_id && journal_.internal_token) co_return std::nullopt;

    const Elapsed budget{policy_.register_budget};
    const protocol::CreateRecording request = create_request(journal_);
    auto create_once = [this, &request] { return protocol::create_recording(*api_, request); };
    auto created = co_await retrying<protocol::Created>(budget, create_once);
    if (!created) co_return outcome_for(created.error());

    const std::string id = created->meeting_id;
    auto init_once = [this, &id] { return protocol::init_upload(*api_, id); };
    auto init = co_await retrying<protocol::InitUpload>(budget, init_once);
    if (!init) co_return outcome_for(init.error());

    const UtcTime started_at = journal_.started_at;
    auto mark_once = [this, &id, started_at] { return protocol::mark_started(*api_, id, started_at); };
    auto marked = co_await retrying<void>(budget, mark_once);
    if (!marked) co_return outcome_for(marked.error());

    start_live_audio(*created);

    // Parts and tails committed to an earlier registration belong to another upload: the new one starts
    // from the first byte, so that finalising never names another upload's parts.
    if (journal_.meeting_id != created->meeting_id) {
        journal_.parts.clear();
        journal_.tail_shipped_bytes = 0;
    }
    journal_.meeting_id = created->meeting_id;
    journal_.internal_token = created->internal_token;
    journal_.upload_base_url = init->upload_base_url;
    co_await persist();
    co_return std::nullopt;
}

}  // namespace tandrel::upload::uploader
