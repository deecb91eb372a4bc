/*
 * Tests a ScreenCaptureKit error by its kind, then by domain and code, and last by its text in
 * lower case.
 */
#include "capture/map_error.hpp"

#include <algorithm>
#include <cctype>

namespace tandrel::capture {

namespace sck = ::tandrel::platform::sck;

CaptureError map_error(const sck::Error& error) {
    if (error.kind == sck::Error::Kind::permission_denied) return CaptureError::not_authorized();
    if (error.domain == sck::stream_error_domain && error.code == sck::code::user_declined) {
        return CaptureError::not_authorized();
    }
    std::string lower = error.text;
    // The parameter is unsigned because std::tolower is undefined for the negative values a plain
    // char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("-3801") != std::string::npos || lower.find("declined") != std::string::npos ||
        lower.find("not authorized") != std::string::npos) {
        return CaptureError::not_authorized();
    }
    // The text goes on with its original capitals.
    return CaptureError::other(error.text);
}

}  // namespace tandrel::capture
