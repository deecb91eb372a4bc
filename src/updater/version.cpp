/*
 * Parsing cuts a version text from the back: build metadata first, then the pre-release, then the
 * three numbers, checking each piece by its characters. Ordering runs the other way, from the
 * major number down to the pre-release identifiers. The two halves depend on each other: numeric
 * identifiers are compared as text, which gives their numeric order only because parsing refuses
 * leading zeros.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tandrel::updater {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits without a leading zero (except "0" itself), fitting 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Overflow shows up in ec: 18446744073709551615 is accepted, one more is refused.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(separator);
        // With no separator left, substr takes the whole rest. Empty pieces are kept, so "1..2"
        // gives three parts and an empty text gives one; the callers' checks refuse the empty
        // ones.
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
        // At equal length the character order is the numeric order, so nothing is converted: "2"
        // is below "10" by length, "10" below "12" by text.
        return a.compare(b) <=> 0;
    }
    // A purely numeric identifier sorts below one with letters or hyphens: 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    if (pre_release.empty() || other.pre_release.empty()) {
        return pre_release.empty() <=> other.pre_release.empty();  // the release sorts after its pre-releases
    }
    const auto n = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) return c;
    }
    // When the common identifiers are equal, the longer list is larger: beta is below beta.2.
    return pre_release.size() <=> other.pre_release.size();
}

Result<Version> parse_version(std::string_view text) {
    if (text.size() > 256) return fail("the version is too long");
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata has to go before the search for a hyphen, because it may contain one:
    // 1.4.0+a-b has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.')) {
            if (!identifier_chars(part)) return fail("the version's build metadata is not valid");
        }
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Only the first hyphen separates, so 1.0.0-x-y has the single identifier x-y.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        if (pre.empty()) return fail("the version's pre-release is empty");
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return fail("the version is not of the form major.minor.patch");
    Version version;
    auto major = number(core[0]);
    auto minor = number(core[1]);
    auto patch = number(core[2]);
    if (!major || !minor || !patch) return fail("the version is not of the form major.minor.patch");
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!pre.empty()) {
        for (auto part : split(pre, '.')) {
            // An all-digit identifier must also pass number(), which refuses 01 and so keeps the
            // length comparison in compare_identifier valid.
            if (!identifier_chars(part) || (all_digits(part) && !number(part))) {
                return fail("the version's pre-release is not valid");
            }
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

}  // namespace tandrel::updater
