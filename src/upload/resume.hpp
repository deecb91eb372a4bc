#pragma once

// Taking up one unfinished recording of an earlier run, for the resume pass (runner.hpp), and the small
// journal operations the pass and the tray share.
//
// The caller holds the recording's claim; the journal is read again under it.

#include "auth/api_client.hpp"
#include "upload/journal.hpp"
#include "upload/outcome.hpp"
#include "upload/policy.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::upload::resume {

// Whether any journal that loads in `folder` is in the failed state; an unreadable folder has none.
bool has_failed(const std::filesystem::path& folder);

// Marks the journal failed with `reason` and writes it; the outcome is Failed with that reason even when
// the write fails ("could not save the upload journal: {}").
uploader::UploadOutcome fail(journal::Journal& journal, const std::filesystem::path& journal_path, std::string reason);

// Passes `outcome` through; a Finalized one retires the journal first (journal::retire).
uploader::UploadOutcome finish_without_upload(journal::Journal& journal,
                                              const std::filesystem::path& journal_path,
                                              uploader::UploadOutcome outcome);

// Re-reads the journal and finishes its upload: a capture cut short is closed from the file's size and
// modification time, a recording the service knows is resumed with it, and the complete file goes up.
// None when the journal no longer loads or has failed meanwhile (skipped without a word).
boost::asio::awaitable<std::optional<uploader::UploadOutcome>> resume_recording(
    std::filesystem::path journal_path, uploader::UploadPolicy policy, std::shared_ptr<auth::api::ApiClient> api);

}  // namespace tandrel::upload::resume
