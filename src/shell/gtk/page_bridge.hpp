#pragma once

// The page side of the bridge between a page and the shell, and the messages that cross it.
//
// Every page gets `window.__TANDREL__` before its own scripts run:
//   invoke(name, args) -> Promise   settles with the command's answer, or rejects with the shell's text
//   listen(event, handler) -> Promise of an unlisten function; `handler(payload)` is called per event
// Both objects are frozen and cannot be replaced by the page. The bridge posts the page's calls as JSON
// text to the script message handler "tandrel", each with the key the shell made for this document; answers
// and events come back through `window.__TANDREL_IPC__` with the document's tag, and the bridge of any other
// document drops them. The handler can be reached from every frame, and by the page's own scripts; only a
// message with the current key is the bridge's.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tandrel::shell::gtk {

inline constexpr const char* kMessageHandler = "tandrel";

// The script injected at the start of every page load in the main frame, holding the document's key (sent
// with each call) and tag (that answers and events carry).
std::string bridge_script(const std::string& key, const std::string& tag);

struct PageMessage {
    std::uint64_t id = 0;
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string key;
    // The arguments whose value holds a lone surrogate (read as U+FFFD in `args`): they are not text.
    std::set<std::string, std::less<>> unreadable_args;
};

// Reads one message as the bridge writes it: {"key": text, "id": positive integer, "cmd": text, "args":
// object}. A key given twice anywhere in it refuses the whole message: which of the two the page meant cannot
// be known. A lone surrogate in any of its strings is read as U+FFFD, and noted for the argument that holds it.
Result<PageMessage> parse_page_message(std::string_view text);

// The call number of a message that was refused, read from the lead that the bridge writes first (the key,
// then the number), so that the page's call is answered with the refusal instead of waiting for ever.
std::optional<std::uint64_t> refused_call_id(std::string_view text);

// The key a message carries in its lead (empty when there is none), read before and whatever the rest holds.
std::string message_key(std::string_view text);

// The scripts that settle a call and deliver an event, for the document with that tag. Values are written as JSON with every non-ASCII
// character escaped, which is a valid script literal; key order is kept.
std::string answer_script(const std::string& tag, std::uint64_t id, bool ok, const nlohmann::ordered_json& value);
std::string event_script(const std::string& tag, const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace tandrel::shell::gtk
