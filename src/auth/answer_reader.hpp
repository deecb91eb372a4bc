#pragma once

// Reading the service's JSON answers. The text is parsed once; a key given twice inside an object is kept
// on record (the last value stays in the tree), so that a record can refuse a member of its own that occurs
// twice while members it does not name stay ignored. Nesting deeper than the shared limit of the readers of
// outside text is refused before it is built.
//
//   auto doc = AnswerDocument::parse(body);               // an error: not JSON, or nested too deep
//   MemberReader data = doc->member_reader("data");       // the object under "data" (maybe not an object)
//   Result<std::string> id = data.required_string("meetingId");
//
// Error texts name keys and expected types, never the values (answers carry tokens).

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::auth::api {

class MemberReader;

class AnswerDocument {
public:
    // An error when the text is not one JSON value (only whitespace may follow it) or nests deeper than
    // the readers' limit (`json::is_nesting_refusal` tells which).
    static Result<AnswerDocument> parse(std::string_view text);

    const nlohmann::json& root() const { return root_; }
    // True when `object`, a value of this document, was given `key` twice or more.
    bool duplicated(const nlohmann::json& object, std::string_view key) const;

    // A reader over the root object.
    MemberReader root_reader() const;
    // A reader over the value under the root's `key` (JSON null when absent).
    MemberReader member_reader(std::string_view key) const;

private:
    AnswerDocument() = default;

    nlohmann::json root_;
    // The keys given twice, by the object that was given them. An object is known by the address of its
    // members, which stays the same while the tree is moved about.
    std::map<const nlohmann::json::object_t*, std::set<std::string, std::less<>>> duplicates_;
    // Earlier values of repeated keys, kept so that no later object of the tree takes their place in
    // memory, and with it their record of duplicates.
    std::vector<nlohmann::json> replaced_;
    friend struct DuplicateRecorder;
};

// Typed member access on one JSON value that must be an object.
class MemberReader {
public:
    MemberReader(const AnswerDocument& document, const nlohmann::json& value);

    // An error when the value is not an object ("the payload must be an object").
    Result<void> expect_object() const;

    // Required string: missing, null, another type or a duplicate is an error.
    Result<std::string> required_string(std::string_view key) const;
    // Optional string: missing or null is none; another type or a duplicate is an error.
    Result<std::optional<std::string>> optional_string(std::string_view key) const;
    // Optional boolean: missing is `missing_value`; null, another type or a duplicate is an error.
    Result<bool> boolean_or(std::string_view key, bool missing_value) const;

    const nlohmann::json& value() const { return value_; }

private:
    // The member, or null when missing; an error for a duplicate.
    Result<const nlohmann::json*> find(std::string_view key) const;

    const AnswerDocument& document_;
    const nlohmann::json& value_;
};

}  // namespace tandrel::auth::api
