#pragma once

// Collects the diagnostic lines written while it lives, from every thread, instead of letting them reach
// standard error. Captures nest: the newest one receives the lines until it is released.

#include <mutex>
#include <string>
#include <vector>

namespace tandrel::diagnostics {

class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The lines so far, without their newlines, oldest first.
    std::vector<std::string> lines() const;
    // The lines so far as standard error would have shown them: each followed by a newline.
    std::string text() const;

private:
    friend void take(Capture& capture, std::string line);

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    Capture* outer_ = nullptr;
};

}  // namespace tandrel::diagnostics
