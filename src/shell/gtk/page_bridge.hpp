#pragma once

// The page side of the bridge between a page and the shell, and the messages that cross it.
//
// Every page gets `window.__TANDREL__` before its own scripts run:
//   invoke(name, args) -> Promise   settles with the command's answer, or rejects with the shell's text
//   listen(event, handler) -> Promise of an unlisten function; `handler(payload)` is called per event
// Both objects are frozen and cannot be replaced by the page. Pages post their calls as JSON text to the
// script message handler "tandrel"; answers and events come back through `window.__TANDREL_IPC__`.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::shell::gtk {

inline constexpr const char* kMessageHandler = "tandrel";

// The script injected at the start of every page load in the main frame.
const std::string& bridge_script();

struct PageMessage {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
};

// Reads one message as the page posted it: {"id": positive integer, "cmd": text, "args": object}. A key given
// twice anywhere in it refuses the whole message: which of the two the page meant cannot be known.
Result<PageMessage> parse_page_message(std::string_view text);

// The call number of a message that was refused, when one can be found in it, so that the page's call is
// answered with the refusal instead of waiting for ever.
std::optional<std::uint64_t> refused_call_id(std::string_view text);

// The scripts that settle a call and deliver an event. Values are written as JSON with every non-ASCII
// character escaped, which is a valid script literal; key order is kept.
std::string answer_script(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);
std::string event_script(const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace tandrel::shell::gtk
