/*
 * Converts between nanosecond UTC instants and RFC 3339 text. Formatting splits the count into
 * whole seconds and a non-negative fraction, then prints the calendar fields and the fraction.
 * Parsing reads the fixed columns first, then walks an index through the optional fraction and the
 * zone, and last folds everything into one overflow-checked nanosecond count. Bad syntax and
 * impossible fields share one error text; only the range check has its own.
 */
#include "common/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace tandrel {
namespace {

using namespace std::chrono;

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Text that ends too early counts as missing digits, so the parser can ask for any column
    // without checking the length first.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_char(std::string_view text, std::size_t at, char expected) { return at < text.size() && text[at] == expected; }

Failure malformed() { return fail("not an RFC 3339 date and time"); }

}  // namespace

std::string format_rfc3339(UtcTime time) {
    // Split in integers: the earliest instants have no whole-second value that fits in nanoseconds.
    const std::int64_t nanos = time.time_since_epoch().count();
    std::int64_t whole_seconds = nanos / NANOS_PER_SECOND;
    std::int64_t fraction = nanos % NANOS_PER_SECOND;
    // Integer division rounds toward zero, so instants before 1970 need a step down: -1 ns splits
    // into 0 s and -1 ns, which becomes -1 s and 999,999,999 ns, printed as 23:59:59.999999999 on
    // 1969-12-31.
    if (fraction < 0) {
        fraction += NANOS_PER_SECOND;
        whole_seconds -= 1;
    }
    const sys_seconds whole{seconds{whole_seconds}};
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{whole - day};

    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (fraction == 0) {
        // no fraction at all
    } else if (fraction % 1'000'000 == 0) {
        // The zero padding keeps the place value: 50,000,000 ns is written ".050", not ".50".
        text += fmt::format(".{:03}", fraction / 1'000'000);
    } else if (fraction % 1'000 == 0) {
        text += fmt::format(".{:06}", fraction / 1'000);
    } else {
        text += fmt::format(".{:09}", fraction);
    }
    text += 'Z';
    return text;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return malformed();
    if (!is_char(text, 4, '-') || !is_char(text, 7, '-') || !(is_char(text, 10, 'T') || is_char(text, 10, 't')) ||
        !is_char(text, 13, ':') || !is_char(text, 16, ':')) {
        return malformed();
    }

    std::size_t at = 19;
    std::int64_t fraction = 0;
    if (is_char(text, at, '.')) {
        ++at;
        const std::size_t first_digit = at;
        std::int64_t scale = NANOS_PER_SECOND;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
            // digits scale is 1, and further digits are consumed without being added.
            if (scale > 1) {
                scale /= 10;
                fraction += (text[at] - '0') * scale;
            }
            ++at;
        }
        if (at == first_digit) return malformed();
    }

    std::int64_t offset_seconds = 0;
    if (is_char(text, at, 'Z') || is_char(text, at, 'z')) {
        ++at;
    } else if (is_char(text, at, '+') || is_char(text, at, '-')) {
        const bool behind = text[at] == '-';
        const auto offset_hour = digits(text, at + 1, 2);
        const auto offset_minute = digits(text, at + 4, 2);
        if (!offset_hour || !offset_minute || !is_char(text, at + 3, ':')) return malformed();
        if (*offset_hour > 23 || *offset_minute > 59) return malformed();
        // The sign covers hours and minutes together: "-05:30" gives -19,800, and subtracting that
        // below moves the time later.
        offset_seconds = (*offset_hour * 3600 + *offset_minute * 60) * (behind ? -1 : 1);
        at += 6;
    } else {
        return malformed();
    }
    // Anything left after the zone, even a blank, makes the whole text malformed.
    if (at != text.size()) return malformed();

    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // A second of 60 is accepted in any minute and carries over through the plain sum below.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return malformed();

    // Local time minus the offset is UTC: "10:00+02:00" is 08:00Z.
    std::int64_t total_seconds = static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * 86'400 +
                                       *hour * 3600 + *minute * 60 + *second - offset_seconds;
    // For example, -1 s plus 250,000,000 ns becomes 0 s minus 750,000,000 ns, the same instant.
    if (total_seconds < 0 && fraction > 0) {
        // Borrowed so that the earliest representable instants do not overflow on the way.
        total_seconds += 1;
        fraction -= NANOS_PER_SECOND;
    }
    std::int64_t nanos = 0;
    // Years 0000 to 9999 pass the syntax, far more than 64-bit nanoseconds can hold, so both steps
    // are checked.
    if (__builtin_mul_overflow(total_seconds, NANOS_PER_SECOND, &nanos) ||
        __builtin_add_overflow(nanos, fraction, &nanos)) {
        return fail("date and time out of range");
    }
    return UtcTime{nanoseconds{nanos}};
}

}  // namespace tandrel
