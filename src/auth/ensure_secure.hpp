#pragma once

// The check every address given to us by the service passes before the session or a recording's token is
// sent there: https anywhere, plain http only to this machine.

#include "auth/api_error.hpp"

#include <string_view>

namespace tandrel::auth::api {

// Accepts an https address with any host, and an http address whose host is exactly "127.0.0.1" or
// "localhost" (any port). Anything else is HTTP 400 "insecure_upload_url".
ApiResult<void> ensure_secure(std::string_view address);

}  // namespace tandrel::auth::api
