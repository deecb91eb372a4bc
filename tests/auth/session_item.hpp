#pragma once

// The keychain store's session item as raw text, written and read past the store, for tests that put in it
// what damage, another program or an older version might leave there. Both need a Secret Service to reach
// (a PrivateKeyring); a failure to reach it is a failure of the calling test.

#include <optional>
#include <string>

namespace tandrel::testing {

// Puts `text` in the session's item as it stands.
void put_raw_session_item(const std::string& text);

// The item's text as it stands; none when there is no item.
std::optional<std::string> raw_session_item();

}  // namespace tandrel::testing
