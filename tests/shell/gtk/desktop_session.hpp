#pragma once

// A private desktop for the tests of the GTK backend: an Xvfb server on a display number it picks itself
// (guarded by a cookie of its own), a private D-Bus session bus, and private XDG folders, all set in this
// process's environment before GTK opens the display. Everything ends with the object.

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace tandrel::shell::testing {

class DesktopSession {
public:
    // Starts the session, or answers none with the reason in `why`.
    static std::optional<DesktopSession> start(std::string& why);
    DesktopSession(DesktopSession&& other) noexcept;
    DesktopSession& operator=(DesktopSession&&) = delete;
    ~DesktopSession();

    const std::string& display() const { return display_; }

private:
    DesktopSession() = default;
    std::filesystem::path root_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t bus_ = -1;
};

}  // namespace tandrel::shell::testing
