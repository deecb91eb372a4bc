/*
 * Names a tray view in text and works out which view the detected call applications lead to.
 * Nothing is changed here: an empty optional tells the caller to leave the tray as it is.
 */
#include "ui/tray_view.hpp"

#include <fmt/format.h>

namespace tandrel::ui {

std::string describe(const TrayView& view) {
    if (view.is<TrayView::SignedOut>()) return "SignedOut";
    if (view.is<TrayView::Idle>()) return "Idle";
    if (const auto* call = view.as<TrayView::Call>()) return fmt::format("Call({})", call->id);
    if (const auto* recording = view.as<TrayView::Recording>()) return fmt::format("Recording({})", recording->name);
    return "Finishing";
}

std::optional<TrayView> view_for_calls(const TrayView& current, const std::vector<const detection::apps::CallApp*>& apps) {
    // Reads the front element, so it is called only after `apps` was found not empty.
    auto offer_first = [&]() -> TrayView { return TrayView::Call{std::string(apps.front()->name), std::string(apps.front()->id)}; };
    if (current.is<TrayView::Idle>()) {
        if (apps.empty()) return std::nullopt;
        return offer_first();
    }
    if (const auto* call = current.as<TrayView::Call>()) {
        if (apps.empty()) return TrayView::Idle{};
        // With a call from "b" shown, ["a", "b"] keeps it although "a" comes first, and ["a"]
        // switches to "a".
        for (const auto* app : apps) {
            if (app->id == call->id) return std::nullopt;
        }
        return offer_first();
    }
    return std::nullopt;
}

}  // namespace tandrel::ui
