/*
 * Reads, writes and removes the session through libsecret's synchronous calls, so the caller waits
 * until the keychain answers. The three operations share open_entry to reach the service, and
 * session_schema with entry_attributes to address the item; all of them must use the same pair, or
 * a saved session would not be found again. A library failure arrives as a GError, which
 * from_gerror copies into an Error and frees. The session's JSON text exists here only between
 * conversion and keychain value, and wipe overwrites it afterwards.
 */
#include "auth/system_token_store.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <cstdio>
#include <memory>

namespace tandrel::auth::tokens {

namespace {

// The static keeps the returned pointer valid after the call, and the null name ends the attribute
// list. With SECRET_SCHEMA_NONE a lookup matches the schema's name as well as the attributes, so
// changing KEYCHAIN_SCHEMA would hide sessions stored under the old name.
const SecretSchema* session_schema() {
    static const SecretSchema schema = {
        KEYCHAIN_SCHEMA,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Each deleter wraps the release call of its own library type: an error is freed outright, while
// the other three give up one reference.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Takes ownership of the raw error and frees it on return, so a caller must not use it afterwards.
// A null error, or one without a message, gives "unknown error".
Error from_gerror(GError* raw) {
    ErrorPtr error(raw);
    return Error{error && error->message ? std::string(error->message) : std::string("unknown error")};
}

// Opening the entry: reaching the keychain service with an open session.
Result<ServicePtr> open_entry() {
    GError* error = nullptr;
    // Secrets are transferred through a session with the service, so it is opened here and a
    // failure shows before any item is touched.
    SecretService* service = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION), nullptr, &error);
    if (service == nullptr) return from_gerror(error).context("open the credential entry");
    if (error != nullptr) g_error_free(error);
    return ServicePtr(service);
}

// g_hash_table_new sets no free functions: the table borrows the string constants, which outlive
// it. The casts are there because GLib takes mutable untyped pointers.
AttributesPtr entry_attributes() {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(KEYCHAIN_SERVICE));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(KEYCHAIN_ACCOUNT));
    return AttributesPtr(table);
}

// Secrets do not linger in freed memory.
void wipe(std::string& secret) {
    // sodium_memzero is not optimised away, as a plain memset just before a release can be. It
    // must come before clear(), after which size() is 0 and nothing would be overwritten.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

std::optional<Tokens> SystemTokenStore::load() {
    auto service = open_entry();
    if (!service) {
        diagnostics::write(service.error().message);
        return std::nullopt;
    }
    GError* raw_error = nullptr;
    auto attributes = entry_attributes();
    ValuePtr value(secret_service_lookup_sync(service->get(), session_schema(), attributes.get(), nullptr,
                                              &raw_error));
    // A null value can mean a failed lookup or a missing item. The error tells the two apart, so
    // it is tested first.
    if (raw_error != nullptr) {
        diagnostics::write("credential read failed: {}", from_gerror(raw_error).message);
        return std::nullopt;
    }
    if (!value) return std::nullopt;  // no item: signed out, silently

    gsize length = 0;
    // The bytes belong to the value, so they are copied into a string before the value is
    // released.
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    value.reset();
    auto tokens = parse_tokens(secret);
    // Wiped before the result is examined, so that the error return is covered too.
    wipe(secret);
    if (!tokens) {
        diagnostics::write("stored session is unreadable: {}", tokens.error().message);
        return std::nullopt;
    }
    return std::move(*tokens);
}

Result<void> SystemTokenStore::save(const Tokens& tokens) {
    auto text = to_json_text(tokens);
    if (!text) return text.error().context("write the session to the credential store");
    auto service = open_entry();
    if (!service) {
        // The text already holds both tokens, so this early return needs a wipe of its own.
        wipe(*text);
        return service.error();
    }
    // libsecret copies the text into the value, which is why the text can be wiped straight away.
    ValuePtr value(secret_value_new(text->data(), static_cast<gssize>(text->size()), "application/json"));
    wipe(*text);
    GError* raw_error = nullptr;
    auto attributes = entry_attributes();
    // Storing under attributes that match an existing item updates that item, which is how a new
    // session replaces the old one.
    const gboolean stored = secret_service_store_sync(service->get(), session_schema(), attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, "Tandrel session", value.get(),
                                                      nullptr, &raw_error);
    // A false result without a GError is still a failure and gets a cause of its own.
    if (!stored || raw_error != nullptr) {
        Error cause = raw_error != nullptr ? from_gerror(raw_error) : Error{"the item was not stored"};
        return cause.context("write the session to the credential store");
    }
    return ok();
}

Result<void> SystemTokenStore::clear() {
    auto service = open_entry();
    if (!service) return service.error();
    GError* raw_error = nullptr;
    auto attributes = entry_attributes();
    // FALSE without an error means there was nothing to remove, which counts as success.
    secret_service_clear_sync(service->get(), session_schema(), attributes.get(), nullptr, &raw_error);
    if (raw_error != nullptr) {
        return from_gerror(raw_error).context("remove the session from the credential store");
    }
    return ok();
}

}  // namespace tandrel::auth::tokens
