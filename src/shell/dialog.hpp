#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tandrel::shell {

enum class DialogKind { Info, Warning, Error };

// A native message dialog: one button with the system's OK label, or two buttons.
struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    // Both set: the two buttons, the first one answering true. Neither: a single OK button.
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

// Called once with the user's answer, on a thread of the dialog service (never the main thread).
using DialogAnswer = std::function<void(bool confirmed)>;

}  // namespace tandrel::shell
