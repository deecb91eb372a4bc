// Addresses the service hands us are used only when they cannot carry a token in clear text off this
// machine.

#include "auth/ensure_secure.hpp"

#include <gtest/gtest.h>

namespace tandrel::auth::api {
namespace {

TEST(EnsureSecure, AcceptsHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
    for (const char* address : {"https://uploads.example.com/recordings/m/upload-chunk?partNumber=1",
                                "https://10.1.2.3:8443", "HTTPS://Example.COM/x", "http://127.0.0.1:41234/u",
                                "http://localhost", "http://localhost:80/", "HTTP://127.0.0.1/x"}) {
        EXPECT_TRUE(ensure_secure(address)) << address;
    }
}

TEST(EnsureSecure, RefusesEverythingElseNamingTheScheme) {
    struct Case {
        const char* address;
        const char* message;
    };
    for (const Case& c : {Case{"http://example.com/u", "refusing to send the session over http"},
                          Case{"http://127.0.0.2/u", "refusing to send the session over http"},
                          Case{"http://localhost.evil.example/u", "refusing to send the session over http"},
                          Case{"http://localhost@evil.example/u", "refusing to send the session over http"},
                          Case{"http://evil.example/?host=localhost", "refusing to send the session over http"},
                          Case{"http://[::1]:8080/u", "refusing to send the session over http"},
                          Case{"http://%6cocalhost/u", "refusing to send the session over http"},
                          Case{"ftp://localhost/u", "refusing to send the session over ftp"},
                          Case{"ws://127.0.0.1/u", "refusing to send the session over ws"}}) {
        auto result = ensure_secure(c.address);
        ASSERT_FALSE(result) << c.address;
        const ApiError::Http* http = result.error().as_http();
        ASSERT_NE(http, nullptr) << c.address;
        EXPECT_EQ(http->status, 400) << c.address;
        EXPECT_EQ(http->code, "insecure_upload_url") << c.address;
        EXPECT_EQ(http->message, c.message) << c.address;
    }
}

TEST(EnsureSecure, RefusesTextThatIsNoAddress) {
    // "//host/path" has a host but no scheme, and the last one has a space inside its host.
    for (const char* address : {"", "not an address", "//host/path", "http://exa mple.com/"}) {
        auto result = ensure_secure(address);
        ASSERT_FALSE(result) << address;
        EXPECT_EQ(result.error().code(), "insecure_upload_url") << address;
        EXPECT_TRUE(result.error().as_http()->message.starts_with("invalid upload address: "))
            << address << ": " << result.error().text();
    }
}

}  // namespace
}  // namespace tandrel::auth::api
