#include "diagnostics/diagnostics.hpp"

#include "diagnostics/capture.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tandrel::diagnostics {
namespace {

// Guards the capture stack; a line is handed to the newest capture under it so that a capture being
// released never receives a line after its destructor ran.
std::mutex& stack_mutex() {
    static std::mutex mutex;
    return mutex;
}

Capture*& newest_capture() {
    static Capture* newest = nullptr;
    return newest;
}

}  // namespace

void take(Capture& capture, std::string line) {
    const std::lock_guard lock{capture.mutex_};
    capture.lines_.push_back(std::move(line));
}

void write(std::string_view line) {
    {
        const std::lock_guard lock{stack_mutex()};
        if (Capture* capture = newest_capture()) {
            take(*capture, std::string{line});
            return;
        }
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

Capture::Capture() {
    const std::lock_guard lock{stack_mutex()};
    outer_ = newest_capture();
    newest_capture() = this;
}

Capture::~Capture() {
    const std::lock_guard lock{stack_mutex()};
    // Captures are scoped, so the newest is released first; should one outlive a newer one, unlink it anyway.
    for (Capture** link = &newest_capture(); *link; link = &(*link)->outer_) {
        if (*link == this) {
            *link = outer_;
            break;
        }
    }
}

std::vector<std::string> Capture::lines() const {
    const std::lock_guard lock{mutex_};
    return lines_;
}

std::string Capture::text() const {
    const std::lock_guard lock{mutex_};
    std::string text;
    for (const std::string& line : lines_) {
        text.append(line);
        text.push_back('\n');
    }
    return text;
}

}  // namespace tandrel::diagnostics
