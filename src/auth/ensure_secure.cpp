#include "auth/ensure_secure.hpp"

#include <boost/url/parse.hpp>

namespace tandrel::auth::api {

namespace {

constexpr const char* kInsecureCode = "insecure_upload_url";

}  // namespace

ApiResult<void> ensure_secure(std::string_view address) {
    auto parsed = boost::urls::parse_uri(address);
    if (!parsed) {
        return ApiError::http(kBadRequest, kInsecureCode, "invalid upload address: " + parsed.error().message());
    }
    // Schemes compare without regard to case; the scheme id is already normalised that way.
    const auto scheme = parsed->scheme_id();
    if (scheme == boost::urls::scheme::https) return {};
    if (scheme == boost::urls::scheme::http && parsed->has_authority()) {
        // The encoded host: a percent-encoded "localhost" is not taken for this machine.
        const std::string_view host = parsed->encoded_host();
        if (host == "127.0.0.1" || host == "localhost") return {};
    }
    return ApiError::http(kBadRequest, kInsecureCode,
                          "refusing to send the session over " + std::string(parsed->scheme()));
}

}  // namespace tandrel::auth::api
