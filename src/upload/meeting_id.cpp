#include "upload/meeting_id.hpp"

namespace tandrel::upload {

bool is_usable_meeting_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
        if (c == '/' || c == '?' || c == '#' || c == '%' || c == ' ') return false;
    }
    return true;
}

}  // namespace tandrel::upload
