#pragma once

// A publisher that keeps every update, for tests of the shared transcript and what feeds it.

#include "live_transcript/shared.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace tandrel::live_transcript::testing {

class RecordingPublisher {
public:
    shared::Publisher publisher() {
        return [updates = updates_](shared::TranscriptUpdate update) {
            std::lock_guard lock(updates->mutex);
            updates->list.push_back(std::move(update));
        };
    }

    std::vector<shared::TranscriptUpdate> take() {
        std::lock_guard lock(updates_->mutex);
        return std::exchange(updates_->list, {});
    }

private:
    struct Updates {
        std::mutex mutex;
        std::vector<shared::TranscriptUpdate> list;
    };
    std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
};

}  // namespace tandrel::live_transcript::testing
