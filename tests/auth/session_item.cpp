/*
 * Writes and reads the session's keychain entry directly through libsecret, without the store's
 * own code, so a test can plant arbitrary text or inspect what is kept. Both functions use the
 * schema, service and account constants that the store's header supplies.
 */
#include "session_item.hpp"

#include "auth/system_token_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace tandrel::testing {
namespace {

using auth::tokens::KEYCHAIN_ACCOUNT;
using auth::tokens::KEYCHAIN_SCHEMA;
using auth::tokens::KEYCHAIN_SERVICE;

// Static, so the returned pointer stays valid; the entry with a null name ends the attribute list.
const SecretSchema* item_schema() {
    static const SecretSchema schema = {
        KEYCHAIN_SCHEMA,
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

}  // namespace

void put_raw_session_item(const std::string& text) {
    GError* error = nullptr;
    secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "raw", text.c_str(), nullptr, &error,
                               "service", KEYCHAIN_SERVICE, "account", KEYCHAIN_ACCOUNT, nullptr);
    ASSERT_EQ(error, nullptr) << error->message;
}

std::optional<std::string> raw_session_item() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(item_schema(), nullptr, &error, "service", KEYCHAIN_SERVICE,
                                                "account", KEYCHAIN_ACCOUNT, nullptr);
    EXPECT_EQ(error, nullptr);
    // libsecret returns null both for a missing item and for an error; the expectation above tells
    // them apart.
    if (secret == nullptr) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    return text;
}

}  // namespace tandrel::testing
