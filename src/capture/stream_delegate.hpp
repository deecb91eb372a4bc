#pragma once

// The stream's delegate: a stop with an error, and the error itself, both go to the capture's Reporter,
// which passes on only the first.

#include "capture/reporter.hpp"
#include "platform/screen_capture_kit.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

void on_stream_stopped(Reporter& reporter, const std::optional<std::string>& text);
void on_stream_error(Reporter& reporter, const sck::Error& error);

class StreamDelegate final : public sck::StreamDelegate {
public:
    explicit StreamDelegate(std::shared_ptr<Reporter> reporter) : reporter_(std::move(reporter)) {}
    void did_stop(std::optional<std::string> text) override;
    void did_fail(const sck::Error& error) override;

private:
    std::shared_ptr<Reporter> reporter_;
};

}  // namespace tandrel::capture
