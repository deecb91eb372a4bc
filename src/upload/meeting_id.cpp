/*
 * Compares each byte with ASCII ranges only, whatever the locale, so a single byte of an accented
 * UTF-8 letter refuses the whole id.
 */
#include "upload/meeting_id.hpp"

namespace tandrel::upload {

bool is_usable_meeting_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (!unreserved) return false;
    }
    return true;
}

}  // namespace tandrel::upload
