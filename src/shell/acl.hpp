#pragma once

// The page-command permission table: for each command key, the contexts (local content or a remote address
// pattern) and the window labels allowed to call it. Anything not listed is refused.

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandrel::shell {

// Where a calling page comes from.
struct PageOrigin {
    // Served from the embedded pages.
    bool local = false;
    // The page's address as the web view reports it.
    std::string url;
};

// A pattern of remote addresses: "scheme://host[:port]/path", where "*" in the path matches any text.
// Scheme and host compare exactly (host case-insensitively), the port with the scheme's default filled in.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view pattern);
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::string port_;
    std::string path_;
};

struct AclContext {
    bool local = false;   // local content
    std::string remote;   // a UrlPattern text when not local
};

struct AclEntry {
    AclContext context;
    std::vector<std::string> windows;
};

struct CommandPermission {
    std::string key;
    std::vector<AclEntry> entries;
};

class Acl {
public:
    Acl() = default;
    // Fails on a remote pattern that cannot be parsed, or a key listed twice.
    static Result<Acl> build(std::vector<CommandPermission> table);

    // Whether `window` showing a page of `origin` may call `command`.
    bool allows(std::string_view command, std::string_view window, const PageOrigin& origin) const;

    const std::vector<CommandPermission>& table() const { return table_; }
    std::size_t size() const { return table_.size(); }
    const CommandPermission* find(std::string_view command) const;

private:
    struct CompiledEntry {
        bool local = false;
        UrlPattern pattern;
        std::vector<std::string> windows;
    };
    std::vector<CommandPermission> table_;
    std::unordered_map<std::string, std::vector<CompiledEntry>> compiled_;
};

}  // namespace tandrel::shell
