#pragma once

// What the meeting prompt shows ("prompt-view" payloads), the notice codes of the recording engine, and
// the outcome of the detection tick for one application, as its diagnostic lines print it.

#include "detection/policy.hpp"
#include "permissions/permission.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tandrel::ui {

// Sent as these strings; the page holds their texts.
enum class Notice : std::uint8_t {
    Saved = 0,
    TooShort = 1,
    UploadFailed = 2,
    UploadPaused = 3,
    AudioOnly = 4,
    NeedsMicrophone = 5,
    NeedsSystemAudio = 6,
    NeedsScreen = 7,
    NoCallWindow = 8,
    NoPicture = 9,
};

// "saved", "tooShort", ...
std::string_view notice_name(Notice notice);

struct PromptView {
    // "Meeting detected" for a call application that holds the microphone.
    struct Detected {
        std::string app_name;
        std::string app_id;
        friend bool operator==(const Detected&, const Detected&) = default;
    };
    // The recording engine's count-down before it stops a recording whose call seems over.
    struct AutoStopCountdown {
        std::uint32_t seconds_left = 0;
        friend bool operator==(const AutoStopCountdown&, const AutoStopCountdown&) = default;
    };
    struct Message {
        Notice notice = Notice::Saved;
        std::optional<permissions::Permission> allow;  // a permission the notice offers to allow
        friend bool operator==(const Message&, const Message&) = default;
    };

    std::variant<Detected, AutoStopCountdown, Message> value;

    template <typename V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, PromptView>)
    PromptView(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    friend bool operator==(const PromptView&, const PromptView&) = default;
};

// {"kind": "detected", "appName", "appId"} / {"kind": "autoStopCountdown", "secondsLeft"} /
// {"kind": "message", "notice", "allow"}: "kind" first, then the keys in this order.
nlohmann::ordered_json to_json(const PromptView& view);

// The outcome logged for an application on a detection tick: held back with the policy's decision,
// shown, not shown because the user is signed out, or not shown because the panel is busy.
class PromptOutcome {
public:
    static PromptOutcome held(detection::Decision decision) { return PromptOutcome(static_cast<std::uint8_t>(decision)); }
    static PromptOutcome show() { return PromptOutcome(6); }
    static PromptOutcome signed_out() { return PromptOutcome(7); }
    static PromptOutcome panel_busy() { return PromptOutcome(8); }

    bool is_show() const { return code_ == 6; }
    std::uint8_t code() const { return code_; }
    // "Show", "SignedOut", "PanelBusy", "Held(Cooling)".
    std::string text() const;
    friend bool operator==(const PromptOutcome&, const PromptOutcome&) = default;

private:
    explicit PromptOutcome(std::uint8_t code) : code_(code) {}
    std::uint8_t code_;
};

}  // namespace tandrel::ui
