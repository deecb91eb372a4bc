// The keychain store over a Secret Service of the test's own (a private bus and keyring daemon).

#include "auth/system_token_store.hpp"
#include "diagnostics/capture.hpp"

#include "private_keyring.hpp"
#include "session_item.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace tandrel::auth::tokens {
namespace {

using tandrel::testing::put_raw_session_item;
using tandrel::testing::raw_session_item;

// Counted by the system's own tool: the library's search leaks inside GIO.
std::size_t stored_items() {
    // Both output streams are read as one, and each line that begins with '[' counts as one item,
    // so a search that finds nothing gives 0.
    FILE* out = ::popen("secret-tool search --all service com.tandrel.desktop account session 2>&1", "r");
    if (out == nullptr) return 0;
    std::size_t items = 0;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) items += line[0] == '[';
    ::pclose(out);
    return items;
}

// The tests share one keyring, started once for the suite, while each has a store object of its
// own. Whatever one test leaves in the keyring would be seen by the next, which is why SetUp
// empties it.
class KeychainStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // The optional is empty when the start failed. Only then is `reason` set, and SetUp reads
        // it in that case alone.
        keyring = new std::optional<testing::PrivateKeyring>(testing::PrivateKeyring::start(why));
        if (!*keyring) reason = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete keyring;
        keyring = nullptr;
        delete reason;
        reason = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp, so neither the clear below nor the test's body runs without
        // a keyring.
        if (!*keyring) GTEST_SKIP() << "no private Secret Service here: " << *reason;
        ASSERT_TRUE(store.clear());
    }

    // Runs `action` and answers the diagnostic lines it wrote.
    template <typename F>
    static std::string diagnostics_of(F action) {
        // The text is taken while the capture is still in place, and the capture ends when this
        // function returns.
        diagnostics::Capture captured;
        action();
        return captured.text();
    }

    static inline std::optional<testing::PrivateKeyring>* keyring = nullptr;
    static inline std::string* reason = nullptr;
    SystemTokenStore store;
};

TEST_F(KeychainStore, KeepsOneItemHoldingTheLastSession) {
    EXPECT_EQ(store.load(), std::nullopt);
    ASSERT_TRUE(store.save(Tokens{"A", "R"}));
    // Read past the store, so this pins the stored format itself and not just that save and load
    // agree.
    EXPECT_EQ(raw_session_item(), R"({"accessToken":"A","refreshToken":"R"})");
    ASSERT_TRUE(store.save(Tokens{"access-2", "refresh-2"}));
    // The second save must replace the first item; a second item beside it would make this 2.
    EXPECT_EQ(stored_items(), 1u);
    EXPECT_EQ(store.load(), (Tokens{"access-2", "refresh-2"}));

    ASSERT_TRUE(store.clear());
    EXPECT_EQ(stored_items(), 0u);
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(KeychainStore, ClearWithoutAnItemSucceedsSilently) {
    std::string written = diagnostics_of([&] { EXPECT_TRUE(store.clear()); });
    EXPECT_EQ(written, "");
    written = diagnostics_of([&] { EXPECT_EQ(store.load(), std::nullopt); });
    EXPECT_EQ(written, "");  // no item is simply signed out
}

TEST_F(KeychainStore, ReadsSecretsOthersLeftAsTheReadingRulesSay) {
    struct Case {
        std::string secret;
        std::optional<Tokens> loaded;
        // Left empty, it asks only for the fixed beginning of the line, whatever reason follows.
        std::string problem;  // how the diagnostic goes on after "stored session is unreadable: "
    };
    // nested(3) gives "[[[]]]". The brackets balance, so depth is the only thing wrong with the
    // text.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string too_deep = "nesting deeper than 256 levels";
    for (const Case& c :
         {Case{R"({"accessToken":"a","refreshToken":"r","scope":"all"})", Tokens{"a", "r"}, ""},
          Case{R"({"accessToken":"secret-a"})", std::nullopt, "missing key"}, Case{"", std::nullopt, ""},
          Case{"not json at all", std::nullopt, ""},
          Case{nested(100'000), std::nullopt, too_deep},
          Case{R"({"accessToken":"secret-a","refreshToken":"r","later":)" + nested(16'000) + "}", std::nullopt,
               too_deep}}) {
        // Keeps failure messages short: nested(100'000) alone is 200,000 characters long.
        const std::string shown = c.secret.substr(0, 60);
        put_raw_session_item(c.secret);
        // The second load shows that the first neither changed the item nor silenced the
        // diagnostic for later loads.
        for (int load = 0; load < 2; ++load) {
            std::optional<Tokens> loaded;
            const std::string written = diagnostics_of([&] { loaded = store.load(); });
            EXPECT_EQ(loaded, c.loaded) << shown;
            if (c.loaded) {
                EXPECT_EQ(written, "") << shown;
            } else {
                // One line per load, naming the problem and never the secret.
                EXPECT_TRUE(written.starts_with("stored session is unreadable: " + c.problem)) << written;
                EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
                EXPECT_EQ(written.find("secret-a"), std::string::npos) << written;
            }
        }
        EXPECT_EQ(raw_session_item(), c.secret);  // an unreadable item is left where it is
    }
    // Clearing must also work on an item that cannot be read; the last case left one behind.
    EXPECT_TRUE(store.clear());
    EXPECT_EQ(stored_items(), 0u);
}

}  // namespace
}  // namespace tandrel::auth::tokens
