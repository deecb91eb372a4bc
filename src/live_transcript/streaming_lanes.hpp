#pragma once

// Which of a recording's lanes have a running service session. The transcript is live while one has; when a
// lane's connection breaks and no other lane streams, it is "connecting" again until a session starts, so the
// page never shows a dead link as live. A lane that ends with the recording leaves the status as it is.
//
//   auto lanes = std::make_shared<StreamingLanes>(shared);   // one per recording, given to both lane tasks
//   lanes->started();  ...  lanes->broken();                 // or finished() at the recording's end
//
// Safe from any thread; a lane calls broken() or finished() once for each started().

#include "live_transcript/shared.hpp"

#include <memory>
#include <mutex>

namespace tandrel::live_transcript::session {

class StreamingLanes {
public:
    explicit StreamingLanes(std::shared_ptr<shared::Shared> shared) : shared_(std::move(shared)) {}

    void started();
    void broken();
    void finished();

private:
    std::shared_ptr<shared::Shared> shared_;
    // Held while the status is set, so two lanes' changes reach the transcript in the order they happened.
    std::mutex mutex_;
    int streaming_ = 0;
};

}  // namespace tandrel::live_transcript::session
