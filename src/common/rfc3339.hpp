#pragma once

// UTC instants and their RFC 3339 text, as the upload journal and the service's requests carry them.

#include "common/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tandrel {

// An instant in UTC with nanosecond resolution (years 1678 to 2261).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T09:30:00Z", with a fraction only when the instant has a sub-second part, and then exactly 3,
// 6 or 9 digits, the fewest of these that hold it exactly: ".5" is written ".500", 1 µs ".000001".
std::string format_rfc3339(UtcTime time);

// Reads an RFC 3339 date and time: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past
// the ninth are dropped), then "Z" or an offset "+HH:MM" / "-HH:MM", which is taken off to give UTC.
// "T" and "Z" may be lower case; a blank in place of "T" is refused. The date must exist (leap years
// counted); a seconds field of 60 (a leap second) reads as the first instant of the next minute.
// Errors never quote the text ("not an RFC 3339 date and time", "date and time out of range").
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace tandrel
