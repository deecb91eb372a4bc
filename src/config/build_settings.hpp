#pragma once

// Deployment settings compiled into the program from the build's configuration.

#include <string_view>

namespace tandrel::config {

// The service's HTTP interface; no setting or environment variable overrides it.
extern const std::string_view API_BASE_URL;
// The realtime speech-to-text service of the live transcript: scheme, host and port, without a path.
extern const std::string_view SPEECH_TO_TEXT_URL;
// The web application's built-in address.
extern const std::string_view WEBAPP_DEFAULT_URL;
// Pages of the service's web host that may call the main window's commands.
extern const std::string_view WEBAPP_ORIGIN_PATTERN;
// The local development origin; granted only in a development build.
extern const std::string_view DEV_ORIGIN_PATTERN;
extern const bool DEVELOPMENT_BUILD;
// The update manifest and the base64 text of the minisign public-key file it is verified with.
extern const std::string_view UPDATE_ENDPOINT;
extern const std::string_view UPDATE_PUBKEY;

}  // namespace tandrel::config
