#include "shell/gtk/page_bridge.hpp"

#include "common/json_parse.hpp"
#include "shell/gtk/lone_surrogates.hpp"

#include <charconv>
#include <set>

namespace tandrel::shell::gtk {
namespace {

// Captures what it uses before the page's own scripts can replace it. The key and the tag stay in this
// closure: no function the page can reach holds them in its text, and no property shows them.
constexpr const char* kBridge = R"JS((function (key, tag) {
  "use strict";
  if (window.__TANDREL__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  var nextListener = 1;
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        // Written out around the key: an object holding it would go through any toJSON the page put on
        // Object.prototype, and that would hand the page the key. The key and the call's number lead, so
        // that the shell finds them whatever the rest holds.
        var body = stringify(args === undefined ? {} : args);
        post('{"key":' + stringify(key) + ',"id":' + id + ',"cmd":' + stringify(String(name)) + ',"args":' + body + "}");
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function listen(event, handler) {
    var name = String(event);
    var id = nextListener++;
    return invoke("core:event|listen", { event: name, handler: id }).then(function () {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return function unlisten() {
        var own = listeners.get(name);
        if (own) own.delete(id);
        return invoke("core:event|unlisten", { event: name, eventId: id }).then(function () {}, function () {});
      };
    });
  }
  function answer(to, id, ok, value) {
    if (to !== tag) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }
  function deliver(to, name, payload) {
    if (to !== tag) return;
    var own = listeners.get(name);
    if (!own) return;
    Array.from(own.values()).forEach(function (h) {
      try { h(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  Object.defineProperty(window, "__TANDREL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }), writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__TANDREL_IPC__", {
    value: Object.freeze({ answer: answer, event: deliver }), writable: false, configurable: false, enumerable: false
  });
}))JS";

std::string literal(const nlohmann::ordered_json& value) { return value.dump(-1, ' ', true); }

// ---- the lead: the key, then the call's number, as the bridge writes them first ----

constexpr std::string_view kKeyLead = R"({"key":")";
constexpr std::string_view kIdLead = R"(,"id":)";

// Where the key's text ends (at its closing quote), when the message begins with the lead. Keys are made by
// the shell and never need an escape.
std::optional<std::size_t> key_end(std::string_view text) {
    if (!text.starts_with(kKeyLead)) return std::nullopt;
    const std::size_t end = text.find_first_of("\\\"", kKeyLead.size());
    if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
    return end;
}

// The arguments whose value holds a string that held a lone surrogate. The reader refuses a key given
// twice, so the parsed objects hold their members once each, in the order of the text.
std::set<std::string, std::less<>> arguments_with_lone_surrogates(const json::Json& message,
                                                                 const std::set<std::size_t>& marked) {
    std::set<std::string, std::less<>> out;
    if (marked.empty() || !message.is_object()) return out;
    std::size_t next = 0;
    for (const auto& [key, member] : message.items()) {
        ++next;
        if (key != "args" || !member.is_object()) {
            holds_marked(member, next, marked);
            continue;
        }
        for (const auto& [name, argument] : member.items()) {
            ++next;
            if (holds_marked(argument, next, marked)) out.insert(name);
        }
    }
    return out;
}

}  // namespace

std::string bridge_script(const std::string& key, const std::string& tag) {
    return std::string(kBridge) + "(" + literal(key) + "," + literal(tag) + ");\n";
}

Result<PageMessage> parse_page_message(std::string_view text) {
    const MendedText mended = mend_lone_surrogates(text);
    auto parsed = json::parse_strict(mended.text);
    if (!parsed) return parsed.error().context("a page message");
    const auto& value = *parsed;
    if (!value.is_object()) return fail("a page message is not an object");
    PageMessage out;
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0) {
        return fail("a page message has no call number");
    }
    out.id = id->get<std::uint64_t>();
    auto cmd = value.find("cmd");
    if (cmd == value.end() || !cmd->is_string()) return fail("a page message names no command");
    out.command = cmd->get<std::string>();
    if (auto key = value.find("key"); key != value.end() && key->is_string()) out.key = key->get<std::string>();
    auto args = value.find("args");
    if (args != value.end()) {
        // The dispatcher reads arguments by name; their order does not matter to it.
        out.args = nlohmann::json::parse(args->dump());
    }
    out.unreadable_args = arguments_with_lone_surrogates(value, mended.strings);
    return out;
}

std::optional<std::uint64_t> refused_call_id(std::string_view text) {
    const auto end = key_end(text);
    if (!end || text.substr(*end + 1, kIdLead.size()) != kIdLead) return std::nullopt;
    const std::string_view digits = text.substr(*end + 1 + kIdLead.size());
    std::uint64_t id = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // Followed by the next member, as the bridge writes it; a number that does not fit is no call's.
    if (error != std::errc() || stop == digits.data() + digits.size() || *stop != ',' || id == 0) return std::nullopt;
    return id;
}

std::string message_key(std::string_view text) {
    const auto end = key_end(text);
    return end ? std::string(text.substr(kKeyLead.size(), *end - kKeyLead.size())) : std::string();
}

std::string answer_script(const std::string& tag, std::uint64_t id, bool ok, const nlohmann::ordered_json& value) {
    return "window.__TANDREL_IPC__&&window.__TANDREL_IPC__.answer(" + literal(tag) + "," + std::to_string(id) + "," +
           (ok ? "true" : "false") + "," + literal(value) + ");";
}

std::string event_script(const std::string& tag, const std::string& event, const nlohmann::ordered_json& payload) {
    return "window.__TANDREL_IPC__&&window.__TANDREL_IPC__.event(" + literal(tag) + "," + literal(event) + "," +
           literal(payload) + ");";
}

}  // namespace tandrel::shell::gtk
