#pragma once

// The fire-once failure reporter of one capture, shared by all its callbacks and the thread that
// stops it: the first failure reaches the sink, later ones and any after the stop are dropped.

#include "records/capture_sink.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace tandrel::capture {

class Reporter {
public:
    explicit Reporter(std::shared_ptr<records::CaptureSink> sink) : sink_(std::move(sink)) {}

    void fail(std::string text);

    // Called by the capture's stopping thread before it stops the stream or the devices.
    void stop() { stopped_.store(true, std::memory_order_release); }
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    bool fired() const { return fired_.load(std::memory_order_acquire); }

    // Callbacks reach the sink through their reporter.
    const std::shared_ptr<records::CaptureSink>& sink() const { return sink_; }

private:
    std::shared_ptr<records::CaptureSink> sink_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> fired_{false};
};

}  // namespace tandrel::capture
