// The consent interfaces are the installed host's; the private framework's entry points are
// functions here that answer for whichever host is installed when they are called.
#include "platform/privacy.hpp"

#include "platform/host.hpp"
#include "platform/host_permissions.hpp"

#include <cstring>

namespace tandrel::platform {

namespace avfoundation {

struct MediaTypeObject {
    const char* name;
};

namespace {
constexpr MediaTypeObject audio_media_type{"soun"};
}  // namespace

MediaType media_type_audio() {
    return installed_host()->permissions().media_type_audio_available() ? &audio_media_type : nullptr;
}

int authorization_status_for_media_type(MediaType type) {
    if (type != &audio_media_type) return authorization::denied;
    return installed_host()->permissions().authorization_status();
}

void request_access_for_media_type(MediaType type, const GrantBlock& completion) {
    if (type != &audio_media_type) {
        completion(false);
        return;
    }
    installed_host()->permissions().request_access(completion);
}

}  // namespace avfoundation

namespace core_graphics {
bool CGPreflightScreenCaptureAccess() { return installed_host()->permissions().screen_preflight(); }
bool CGRequestScreenCaptureAccess() { return installed_host()->permissions().screen_request(); }
}  // namespace core_graphics

namespace {

int tcc_access_preflight(cf::StringRef service, cf::DictionaryRef /*options*/) {
    return installed_host()->permissions().tcc_preflight(cf::string_text(service).value_or(""));
}

void tcc_access_request(cf::StringRef service, cf::DictionaryRef /*options*/, const GrantBlock& completion) {
    installed_host()->permissions().tcc_request(cf::string_text(service).value_or(""), completion);
}

// The handle of the one library the host can provide.
int tcc_library_token;

}  // namespace

namespace loader {

void* dlopen(const char* path, int /*mode*/) {
    if (path == nullptr) return nullptr;
    return installed_host()->permissions().dlopen(path) ? &tcc_library_token : nullptr;
}

void* dlsym(void* handle, const char* name) {
    if (handle != &tcc_library_token || name == nullptr) return nullptr;
    if (!installed_host()->permissions().dlsym(name)) return nullptr;
    tcc::PreflightFunction preflight = &tcc_access_preflight;
    tcc::RequestFunction request = &tcc_access_request;
    return std::strcmp(name, "TCCAccessPreflight") == 0 ? reinterpret_cast<void*>(preflight)
                                                          : reinterpret_cast<void*>(request);
}

}  // namespace loader

}  // namespace tandrel::platform
