#pragma once

// What the tray's menu is built from: the view of its first group, and the state of the update entries.
// `view_for_calls` is how the tray follows the calls that detection sees.

#include "detection/apps.hpp"
#include "runtime/clock.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::ui {

struct TrayView {
    struct SignedOut {
        friend bool operator==(const SignedOut&, const SignedOut&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // A call application holds the microphone and nothing records.
    struct Call {
        std::string name;  // the table row's display name
        std::string id;    // its bundle identifier
        friend bool operator==(const Call&, const Call&) = default;
    };
    struct Recording {
        std::string name;
        runtime::Instant since;  // kept, never shown
        friend bool operator==(const Recording&, const Recording&) = default;
    };
    // The recording has stopped; its file and upload are being settled.
    struct Finishing {
        friend bool operator==(const Finishing&, const Finishing&) = default;
    };

    std::variant<SignedOut, Idle, Call, Recording, Finishing> value = SignedOut{};

    TrayView() = default;
    template <typename V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, TrayView>)
    TrayView(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <typename V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const TrayView&, const TrayView&) = default;
};

struct UpdateState {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // A check asked for by the user runs.
    struct Checking {
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    struct UpToDate {
        bool just_checked = false;  // a check asked for by the user found nothing
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct Available {
        std::string version;
        friend bool operator==(const Available&, const Available&) = default;
    };
    struct Installing {
        std::string version;
        friend bool operator==(const Installing&, const Installing&) = default;
    };

    std::variant<Idle, Checking, UpToDate, Available, Installing> value = Idle{};

    UpdateState() = default;
    template <typename V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, UpdateState>)
    UpdateState(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// "SignedOut", "Call(us.zoom.xos)", "Recording(Zoom call)": for diagnostics and test output.
std::string describe(const TrayView& view);

// The view that follows the detected applications (in detection's order), or none when the view stays:
// an idle tray offers the first application; a call view whose application is still detected stays, one
// whose application is gone offers the first detected one or turns idle; other views never change.
std::optional<TrayView> view_for_calls(const TrayView& current, const std::vector<const detection::apps::CallApp*>& apps);

}  // namespace tandrel::ui
