// The keychain store when there is no Secret Service to talk to: load reads as signed out with one line
// naming what failed, and save and clear fail with their contexts.

#include "auth/system_token_store.hpp"
#include "diagnostics/capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel::auth::tokens {
namespace {

class UnreachableKeychain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A bus that does not exist: set before anything in this process reaches for one.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tandrel-test-bus", 1);
    }
    SystemTokenStore store;
};

TEST_F(UnreachableKeychain, LoadIsSignedOutAndTheOthersFailWithTheirContext) {
    diagnostics::Capture captured;
    EXPECT_EQ(store.load(), std::nullopt);
    const std::string written = captured.text();
    EXPECT_TRUE(written.starts_with("open the credential entry: ")) << written;

    auto saved = store.save(Tokens{"a", "r"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message.starts_with("open the credential entry: ")) << saved.error().message;
    auto cleared = store.clear();
    ASSERT_FALSE(cleared);
    EXPECT_TRUE(cleared.error().message.starts_with("open the credential entry: ")) << cleared.error().message;
}

}  // namespace
}  // namespace tandrel::auth::tokens
