/*
 * Pins how version texts are ordered and how manifest text becomes an offered release, no offer,
 * or an error. Every manifest is given to read_manifest as raw JSON together with a platform key
 * and the running version 1.2.3, and an offer has to be newer than that version. The result has
 * two layers: the outer one separates a readable manifest from an error, the inner one separates
 * an offer from nothing to offer. The tests check the outer layer before they look into the inner
 * one.
 */
#include "updater/manifest.hpp"

#include "updater/version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::updater {
namespace {

// Dereferences the parse result unchecked, so it is only for text known to parse. Malformed text
// has to go to parse_version itself, as in the loop over bad versions below.
Version v(std::string_view text) { return *parse_version(text); }

TEST(UpdateVersions, CompareBySemanticVersionPrecedence) {
    // Each is below the next.
    const std::vector<std::string> ascending = {"0.9.9",         "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",    "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",
                                                "1.0.0",         "1.0.1",         "1.2.0",         "1.10.0",
                                                "2.0.0"};
    // Only neighbours are compared: 13 entries give 12 pairs. Two of them catch an ordering by
    // plain text: beta.2 before beta.11 and 1.2.0 before 1.10.0, where comparing characters would
    // put "1" ahead of "2".
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1])) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
    // Neither build metadata after "+" nor a leading "v" counts in a comparison, so a release that
    // differs from the running one only in these is not newer.
    EXPECT_EQ(v("1.2.3+build.7"), v("1.2.3"));
    EXPECT_EQ(v("v1.2.3"), v("1.2.3"));
    // The twenty-digit major number is larger than an unsigned 64-bit integer can hold (about
    // 1.8e19), so it has to be refused and not wrapped to a smaller version.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3-a..b", " 1.2.3",
                            "1.2.3 ", "99999999999999999999.0.0", "1.2.3+", "-1.2.3"}) {
        // The added quotes make an empty text or a stray space visible in the failure message.
        EXPECT_FALSE(parse_version(bad).has_value()) << '"' << bad << '"';
    }
}

// One manifest and the reading expected of it; at most one of url and error is set. The error
// "any" is a marker: the manifest must be refused, but the wording is left open.
struct ManifestCase {
    const char* name;
    std::string text;
    std::optional<std::string> url;    // the release offered; none with no error: nothing offered
    std::optional<std::string> error;  // the manifest is not valid
};

TEST(UpdateManifest, FollowsTheReadingRules) {
    const std::string sig = "c2lnbmF0dXJl";
    // Gives the "platforms" member without the braces of the whole manifest, so a case can put
    // other keys before it and close the object itself. Key and url go in unescaped and must hold
    // no quotes or backslashes.
    auto platforms = [&](const std::string& key, const std::string& url) {
        return R"("platforms": {")" + key + R"(": {"url": ")" + url + R"(", "signature": ")" + sig + R"("}})";
    };
    // The platform is passed in as text, so the cases read the same on whatever machine runs them.
    const std::string mine = "linux-x86_64";
    const std::string https = "https://dl.example/desktop/Tandrel-1.3.0.app.tar.gz";
    const std::vector<ManifestCase> cases = {
        {"this platform's entry", R"({"version": "1.3.0", "notes": "n", "pub_date": "2026-12-01T10:00:00Z", )" +
                                      platforms(mine, https) + "}",
         https, std::nullopt},
        {"top-level url and signature", R"({"version": "1.3.0", "url": ")" + https + R"(", "signature": ")" + sig + R"("})",
         https, std::nullopt},
        {"the platform's entry wins over the top level",
         R"({"version": "1.3.0", "url": "https://dl.example/top", "signature": "x", )" + platforms(mine, https) + "}",
         https, std::nullopt},
        {"another platform only", R"({"version": "1.3.0", )" + platforms("darwin-aarch64", https) + "}", std::nullopt,
         std::nullopt},
        {"another platform, with a top-level pair",
         R"({"version": "1.3.0", "url": ")" + https + R"(", "signature": "x", )" + platforms("darwin-aarch64", "https://a/b") + "}",
         https, std::nullopt},
        {"notes and date null", R"({"version": "1.3.0", "notes": null, "pub_date": null, )" + platforms(mine, https) + "}",
         https, std::nullopt},
        {"plain http to this machine", R"({"version": "1.3.0", )" + platforms(mine, "http://127.0.0.1:4000/a.tar.gz") + "}",
         "http://127.0.0.1:4000/a.tar.gz", std::nullopt},
        {"the same version", R"({"version": "1.2.3", )" + platforms(mine, https) + "}", std::nullopt, std::nullopt},
        {"an older version", R"({"version": "1.2.2", )" + platforms(mine, https) + "}", std::nullopt, std::nullopt},
        {"a pre-release of the running version", R"({"version": "1.2.3-rc.1", )" + platforms(mine, https) + "}",
         std::nullopt, std::nullopt},
        {"not JSON", "<html>", std::nullopt, "not valid JSON (line 1, column 1)"},
        {"trailing text", R"({"version": "1.3.0"} x)", std::nullopt, "any"},
        {"a repeated key", R"({"version": "1.3.0", "version": "1.4.0"})", std::nullopt, "duplicate key \"version\""},
        {"not an object", "[]", std::nullopt, "the manifest must be an object"},
        {"no version", "{" + platforms(mine, https) + "}", std::nullopt, "missing key \"version\""},
        {"version not text", R"({"version": 13, )" + platforms(mine, https) + "}", std::nullopt, "\"version\" must be a string"},
        {"version not semantic", R"({"version": "1.3", )" + platforms(mine, https) + "}", std::nullopt,
         "\"version\": the version is not of the form major.minor.patch"},
        {"pub_date not a time", R"({"version": "1.3.0", "pub_date": "yesterday", )" + platforms(mine, https) + "}",
         std::nullopt, "any"},
        {"platforms not an object", R"({"version": "1.3.0", "platforms": []})", std::nullopt, "any"},
        {"entry without signature", R"({"version": "1.3.0", "platforms": {")" + mine + R"(": {"url": ")" + https + R"("}}})",
         std::nullopt, "any"},
        {"empty signature", R"({"version": "1.3.0", "platforms": {")" + mine + R"(": {"url": ")" + https + R"(", "signature": ""}}})",
         std::nullopt, "any"},
        {"plain http elsewhere", R"({"version": "1.3.0", )" + platforms(mine, "http://dl.example/a.tar.gz") + "}",
         std::nullopt, "any"},
        {"another scheme", R"({"version": "1.3.0", )" + platforms(mine, "file:///etc/passwd") + "}", std::nullopt, "any"},
        {"a relative address", R"({"version": "1.3.0", )" + platforms(mine, "/desktop/a.tar.gz") + "}", std::nullopt, "any"},
        {"a look-alike of this machine", R"({"version": "1.3.0", )" + platforms(mine, "http://127.0.0.1.example/a") + "}",
         std::nullopt, "any"},
        {"half a top-level pair", R"({"version": "1.3.0", "url": ")" + https + R"("})", std::nullopt, "missing key \"signature\""},
    };
    for (const auto& c : cases) {
        auto read = read_manifest(c.text, mine, v("1.2.3"));
        if (c.error) {
            // Stops the test here if the manifest was accepted, because the lines below read the
            // error, which exists only on failure.
            ASSERT_FALSE(read.has_value()) << c.name;
            if (*c.error != "any") {
                EXPECT_EQ(read.error().message, *c.error) << c.name;
            }
            // An error must not echo manifest content. The host name from the download addresses
            // serves as the probe, so it must stay out of the expected messages.
            EXPECT_EQ(read.error().message.find("dl.example"), std::string::npos) << c.name << ": quotes the manifest";
            continue;
        }
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
        // Has to be fatal: with an offer expected but none made, the dereference below would reach
        // into an empty optional.
        ASSERT_EQ(read->has_value(), c.url.has_value()) << c.name;
        if (c.url) {
            EXPECT_EQ((*read)->url, *c.url) << c.name;
        }
    }
}

// The manifest has no "platforms" member, so the top-level pair is used. The published text
// "v1.3.0+7" stays as it was while its parsed form equals 1.3.0.
TEST(UpdateManifest, KeepsTheVersionTextAndSignatureAsPublished) {
    auto read = read_manifest(
        R"({"version": "v1.3.0+7", "notes": "Fixes", "pub_date": "2026-12-01T11:00:00+01:00", "url": "https://a/b", "signature": "U0lH"})",
        "linux-x86_64", v("1.2.3"));
    ASSERT_TRUE(read && *read);
    const auto& release = **read;
    EXPECT_EQ(release.version, "v1.3.0+7");
    EXPECT_EQ(release.parsed, v("1.3.0"));
    EXPECT_EQ(release.signature, "U0lH");
    EXPECT_EQ(release.notes, "Fixes");
    // The time is compared in UTC: 11:00 at offset +01:00 is 10:00Z.
    EXPECT_EQ(format_rfc3339(*release.pub_date), "2026-12-01T10:00:00Z");
}

}  // namespace
}  // namespace tandrel::updater
