#pragma once

// A page's call of a native command: name, named JSON arguments, the calling window and page, and the
// resolver through which it is answered (once, at once or later, from any thread).

#include "shell/acl.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>

namespace tandrel::shell {

// What the page's promise settles with: a JSON value, or a rejection text.
struct PageAnswer {
    bool ok = false;
    nlohmann::ordered_json value;    // when ok
    std::string error;       // when rejected
    friend bool operator==(const PageAnswer&, const PageAnswer&) = default;
};

// Answers one page call. Copies share one answer: the first resolve or reject wins and later ones are
// ignored. When every copy is gone without an answer, the page is told so instead of waiting for ever.
class Resolver {
public:
    using Sink = std::function<void(PageAnswer)>;
    Resolver(std::string command, Sink sink);

    // Answers the call; false when it was answered already.
    bool resolve(nlohmann::ordered_json value) const;
    bool reject(std::string message) const;
    bool answered() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct PageCall {
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    std::string window;      // the calling window's label
    PageOrigin origin;       // the page's address, and whether it is local content
    Resolver resolver;
    // Arguments the page sent with a text that is not text (a lone surrogate): reading them is refused.
    std::set<std::string, std::less<>> unreadable_args = {};
};

// The program's handler of page calls that passed the permission check; answers true when it took the call
// (the answer then comes through the resolver), false when it does not know the command.
class AppHandle;
using InvokeHandler = std::function<bool(const AppHandle&, PageCall&)>;

// Reads one named argument, worded as the shell words argument errors:
// "invalid args `{key}` for command `{command}`: {reason}"; an unreadable one is refused as such.
Result<nlohmann::json> required_arg(const PageCall& call, std::string_view key);
Error invalid_arg(const PageCall& call, std::string_view key, std::string_view reason);

}  // namespace tandrel::shell
