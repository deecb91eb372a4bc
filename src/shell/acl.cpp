/*
 * Checks page calls against a permission table that is parsed once, up front. Acl::build turns
 * each remote context into a UrlPattern, and Acl::allows finds the command by key and asks
 * UrlPattern::matches about the entries that are not local. Patterns and calling addresses are
 * brought to the same form, with scheme and host in lower case and the default port filled in, so
 * the rest is plain string comparison. The Acl keeps the table twice: the original rows for find()
 * and a hash map of compiled entries for allows().
 */
#include "shell/acl.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace tandrel::shell {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower has undefined behaviour for a negative char,
    // which a non-ASCII byte can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "http" || scheme == "ws") return "80";
    // Other schemes have no default, so their patterns without a port match only an address whose
    // port is empty too.
    return "";
}

// "*" matches any run of characters, "/" included; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
    // `star` is the last "*" seen and `resume` the end of the text it covers so far. On a mismatch
    // that "*" takes one more character and matching restarts behind it. With "/a*c" and "/abcc",
    // the first "c" uses up the pattern while text is left, so `resume` moves from 3 to 4 and the
    // last "c" matches.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    UrlPattern out;
    out.text_ = std::string(pattern);
    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return fail("invalid address pattern {}: no scheme", pattern);
    }
    out.scheme_ = lower(pattern.substr(0, scheme_end));
    auto rest = pattern.substr(scheme_end + 3);
    auto path_start = rest.find('/');
    auto authority = rest.substr(0, path_start);
    out.path_ = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
    if (authority.find_first_of("@*?#") != std::string_view::npos) {
        return fail("invalid address pattern {}: the host must be written out", pattern);
    }
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        out.port_ = std::string(authority.substr(colon + 1));
        authority = authority.substr(0, colon);
        if (out.port_.empty() || !std::all_of(out.port_.begin(), out.port_.end(), ::isdigit)) {
            return fail("invalid address pattern {}: bad port", pattern);
        }
    } else {
        out.port_ = default_port(out.scheme_);
    }
    if (authority.empty()) return fail("invalid address pattern {}: no host", pattern);
    out.host_ = lower(authority);
    return out;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    const boost::urls::url_view& view = *parsed;
    if (lower(view.scheme()) != scheme_) return false;
    if (!view.has_authority()) return false;
    if (lower(view.encoded_host()) != host_) return false;
    std::string port = view.has_port() ? std::string(view.port()) : default_port(scheme_);
    if (port != port_) return false;
    std::string_view path = view.encoded_path();
    // Only the path is compared, so a query or fragment in the address has no influence. An empty
    // path counts as "/", as it does in parse().
    return glob_matches(path_, path.empty() ? std::string_view("/") : path);
}

Result<Acl> Acl::build(std::vector<CommandPermission> table) {
    Acl acl;
    for (const auto& command : table) {
        std::vector<CompiledEntry> compiled;
        for (const auto& entry : command.entries) {
            CompiledEntry out;
            out.local = entry.context.local;
            out.windows = entry.windows;
            if (!entry.context.local) {
                auto pattern = UrlPattern::parse(entry.context.remote);
                if (!pattern) return pattern.error().context("permission of {}", command.key);
                out.pattern = std::move(*pattern);
            }
            compiled.push_back(std::move(out));
        }
        if (!acl.compiled_.emplace(command.key, std::move(compiled)).second) {
            return fail("the command {} is listed twice in the permission table", command.key);
        }
    }
    // Moved only now, because the loop above reads the rows by reference.
    acl.table_ = std::move(table);
    return acl;
}

const CommandPermission* Acl::find(std::string_view command) const {
    auto found = std::find_if(table_.begin(), table_.end(),
                              [&](const CommandPermission& entry) { return entry.key == command; });
    return found == table_.end() ? nullptr : &*found;
}

bool Acl::allows(std::string_view command, std::string_view window, const PageOrigin& origin) const {
    auto found = compiled_.find(std::string(command));
    if (found == compiled_.end()) return false;
    for (const auto& entry : found->second) {
        if (std::find(entry.windows.begin(), entry.windows.end(), window) == entry.windows.end()) continue;
        // A local entry admits only local pages and a remote entry only others, so a local page is
        // not let in by an address that happens to fit a pattern.
        if (entry.local ? origin.local : (!origin.local && entry.pattern.matches(origin.url))) return true;
    }
    return false;
}

}  // namespace tandrel::shell
