/*
 * Forwards the stream's stop and error callbacks to the shared Reporter, and swallows exceptions
 * so that none unwinds into the calling system thread.
 */
#include "capture/stream_delegate.hpp"

namespace tandrel::capture {

void on_stream_stopped(Reporter& reporter, const std::optional<std::string>& text) {
    // A missing or empty text is replaced, so the failure carries a readable reason.
    reporter.fail(text && !text->empty() ? *text : std::string("the capture stream stopped"));
}

void on_stream_error(Reporter& reporter, const sck::Error& error) { reporter.fail(error.text); }

// Both arrive on a system thread: nothing may escape them.
void StreamDelegate::did_stop(std::optional<std::string> text) {
    try {
        on_stream_stopped(*reporter_, text);
    } catch (...) {
    }
}

void StreamDelegate::did_fail(const sck::Error& error) {
    try {
        on_stream_error(*reporter_, error);
    } catch (...) {
    }
}

}  // namespace tandrel::capture
