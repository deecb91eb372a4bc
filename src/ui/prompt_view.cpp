/*
 * Turns the prompt's typed values into what leaves the program: `to_json` builds the payload that
 * `show_prompt` sends to the page and uses `notice_name` for a notice's code, while
 * `PromptOutcome::text` gives the words for the detection log.
 */
#include "ui/prompt_view.hpp"

#include <fmt/format.h>

namespace tandrel::ui {

std::string_view notice_name(Notice notice) {
    switch (notice) {
        case Notice::Saved: return "saved";
        case Notice::TooShort: return "tooShort";
        case Notice::UploadFailed: return "uploadFailed";
        case Notice::UploadPaused: return "uploadPaused";
        case Notice::AudioOnly: return "audioOnly";
        case Notice::NeedsMicrophone: return "needsMicrophone";
        case Notice::NeedsSystemAudio: return "needsSystemAudio";
        case Notice::NeedsScreen: return "needsScreen";
        case Notice::NoCallWindow: return "noCallWindow";
        case Notice::NoPicture: return "noPicture";
    }
    // Reached only by a value that matches no enumerator, such as a bad cast.
    return "saved";
}

nlohmann::ordered_json to_json(const PromptView& view) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (const auto* detected = std::get_if<PromptView::Detected>(&view.value)) {
        out["kind"] = "detected";
        out["appName"] = detected->app_name;
        out["appId"] = detected->app_id;
    } else if (const auto* countdown = std::get_if<PromptView::AutoStopCountdown>(&view.value)) {
        out["kind"] = "autoStopCountdown";
        out["secondsLeft"] = countdown->seconds_left;
    } else {
        // The last alternative is assumed here: a fourth one added to the variant without its own
        // branch would make `std::get` throw.
        const auto& message = std::get<PromptView::Message>(view.value);
        out["kind"] = "message";
        out["notice"] = notice_name(message.notice);
        out["allow"] = message.allow ? nlohmann::ordered_json(permissions::json_name(*message.allow))
                                     : nlohmann::ordered_json(nullptr);
    }
    return out;
}

std::string PromptOutcome::text() const {
    switch (code_) {
        case 6: return "Show";
        case 7: return "SignedOut";
        case 8: return "PanelBusy";
        // A held outcome keeps the decision's own number in `code_`, so decisions must stay clear
        // of 6 to 8: one numbered 6 would print "Show" and pass `is_show()`.
        default: return fmt::format("Held({})", detection::decision_name(static_cast<detection::Decision>(code_)));
    }
}

}  // namespace tandrel::ui
