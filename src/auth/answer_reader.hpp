#pragma once

// Reading the service's JSON answers. The text is parsed once; a key given twice inside an object is kept
// on record (the last value stays in the tree), so that a record can refuse a member of its own that occurs
// twice while members it does not name stay ignored.
//
//   auto doc = AnswerDocument::parse(body);               // none: not JSON
//   MemberReader data = doc->member_reader("data");       // the object under "data" (maybe not an object)
//   Result<std::string> id = data.required_string("meetingId");
//
// Error texts name keys and expected types, never the values (answers carry tokens).

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tandrel::auth::api {

class MemberReader;

class AnswerDocument {
public:
    // None when the text is not one JSON value (only whitespace may follow it).
    static std::optional<AnswerDocument> parse(std::string_view text);

    const nlohmann::json& root() const { return root_; }
    // True when the object at `pointer` ("" for the root, "/data" for the payload) holds `key` twice or more.
    bool duplicated(std::string_view pointer, std::string_view key) const;

    // A reader over the root object.
    MemberReader root_reader() const;
    // A reader over the value under the root's `key` (JSON null when absent).
    MemberReader member_reader(std::string_view key) const;

private:
    nlohmann::json root_;
    std::set<std::string> duplicates_;  // pointer + '\x1f' + key
    friend struct DuplicateRecorder;
};

// Typed member access on one JSON value that must be an object.
class MemberReader {
public:
    MemberReader(const AnswerDocument& document, const nlohmann::json& value, std::string pointer);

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
    std::string pointer_;
};

}  // namespace tandrel::auth::api
