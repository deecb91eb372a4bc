#pragma once

// Unguessable texts that a peer must present back (the media relay's path, a page bridge's key), and their
// comparison in a time that does not tell how much of a guess was right.

#include <string>
#include <string_view>

namespace tandrel::shell::gtk {

// 128 random bits from the kernel, as 32 lower-case hex digits.
std::string random_secret();

bool same_secret(std::string_view a, std::string_view b);

}  // namespace tandrel::shell::gtk
