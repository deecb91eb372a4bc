#pragma once

// The service's meeting id goes into request paths and headers as it is, without percent-encoding. Only
// an id made of the unreserved characters of RFC 3986 (letters, digits, "-", ".", "_", "~") means the same
// in every place it is put; any other is not usable and is refused wherever one is read: in the service's
// answer and in a journal.

#include <string_view>

namespace tandrel::upload {

// True for an id of unreserved characters only, other than "." and ".." (which a path would resolve).
bool is_usable_meeting_id(std::string_view id);

}  // namespace tandrel::upload
