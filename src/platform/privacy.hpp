#pragma once

// The privacy-consent interfaces: microphone authorisation (AVFoundation), screen-recording access
// (CoreGraphics), and the run-time loader through which the private consent framework is reached.

#include "platform/block.hpp"
#include "platform/core_foundation.hpp"

namespace tandrel::platform {

namespace avfoundation {

// A media type constant; null when the system does not provide it.
struct MediaTypeObject;
using MediaType = const MediaTypeObject*;

// AVMediaTypeAudio, or null when it is unavailable.
MediaType media_type_audio();

// authorizationStatusForMediaType: 0 not determined, 1 restricted, 2 denied, 3 authorized.
namespace authorization {
inline constexpr int not_determined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int authorized = 3;
}  // namespace authorization

int authorization_status_for_media_type(MediaType type);

// requestAccessForMediaType:completionHandler: the block is kept by the system and called with the answer
// on a thread of its own, possibly late, never or more than once.
void request_access_for_media_type(MediaType type, const GrantBlock& completion);

}  // namespace avfoundation

namespace core_graphics {
bool CGPreflightScreenCaptureAccess();
bool CGRequestScreenCaptureAccess();
}  // namespace core_graphics

namespace loader {
inline constexpr int bind_now = 2;
// Opens a library; null when it cannot be found. Handles are never closed.
void* dlopen(const char* path, int mode);
// An entry point of an opened library; null when it has none of that name.
void* dlsym(void* handle, const char* name);
}  // namespace loader

// The shape in which the program calls the private consent framework's two entry points; a service name,
// a null options dictionary and, for the request, a completion block.
namespace tcc {
inline constexpr const char* framework_path = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
using PreflightFunction = int (*)(cf::StringRef service, cf::DictionaryRef options);
using RequestFunction = void (*)(cf::StringRef service, cf::DictionaryRef options, const GrantBlock& completion);
}  // namespace tcc

}  // namespace tandrel::platform
