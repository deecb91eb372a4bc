#pragma once

// What one recording captures; each variant comes with the microphone.

#include <string>
#include <variant>

namespace tandrel::records {

namespace target {
struct CallWindow {
    std::string bundle_id;  // video of the call application's best window, with its audio
    friend bool operator==(const CallWindow&, const CallWindow&) = default;
};
struct CallAudio {
    std::string bundle_id;  // the audio of the call application's processes
    friend bool operator==(const CallAudio&, const CallAudio&) = default;
};
struct Screen {
    friend bool operator==(const Screen&, const Screen&) = default;
};
struct Audio {
    friend bool operator==(const Audio&, const Audio&) = default;
};
}  // namespace target

using CaptureTarget = std::variant<target::CallWindow, target::CallAudio, target::Screen, target::Audio>;

// "CallWindow(us.zoom.xos)", "Screen": for diagnostics and test output.
std::string describe(const CaptureTarget& target);

}  // namespace tandrel::records
