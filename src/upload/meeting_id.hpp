#pragma once

// The service's meeting id goes into request paths and headers as it is, without percent-encoding. An id
// that would change the request it is put into (another path, a query, a header break) is not usable and
// is refused wherever one is read: in the service's answer and in a journal.

#include <string_view>

namespace tandrel::upload {

// False for the empty text, "." and "..", and for any id holding "/", "?", "#", "%", a blank or a control
// character. Every other id is used unchanged.
bool is_usable_meeting_id(std::string_view id);

}  // namespace tandrel::upload
