/*
 * Parses a JSON answer into a tree while noting keys an object was given twice, then reads typed
 * members out of it. The parse hands a repeated key to the recorder, which fills the document's
 * record; the typed readers look there before they look in the tree, so a repeat is an error only
 * for a key that is asked for. Readers hold references to the document and to one value, so the
 * document must outlive them and stay in place.
 */
#include "auth/answer_reader.hpp"

#include "common/json_tree_builder.hpp"

#include <fmt/format.h>

namespace tandrel::auth::api {

// The answer reader's rule for a key given twice: noted for its object, and the later value kept.
struct DuplicateRecorder {
    AnswerDocument& document;

    bool operator()(nlohmann::json::object_t& object, const std::string& key) {
        document.duplicates_[&object].insert(key);
        // The key must already be in the object, as the iterator is used untested. For
        // {"a":1,"a":2} the 1 is moved to replaced_ before its entry is erased, which leaves the
        // key free for the 2.
        auto earlier = object.find(key);
        document.replaced_.push_back(std::move(earlier->second));
        object.erase(earlier);
        return true;
    }
};

Result<AnswerDocument> AnswerDocument::parse(std::string_view text) {
    AnswerDocument document;
    DuplicateRecorder recorder{document};
    auto root = json::build_tree<nlohmann::json>(text, recorder);
    if (!root) return std::move(root).error();
    document.root_ = std::move(*root);
    return document;
}

bool AnswerDocument::duplicated(const nlohmann::json& object, std::string_view key) const {
    // get_ref throws for a value of another type, so anything but an object is answered first.
    if (!object.is_object()) return false;
    // The lookup goes by address and not by content: an equal copy of the object finds no record.
    auto found = duplicates_.find(&object.get_ref<const nlohmann::json::object_t&>());
    return found != duplicates_.end() && found->second.contains(key);
}

MemberReader AnswerDocument::root_reader() const { return MemberReader(*this, root_); }

MemberReader AnswerDocument::member_reader(std::string_view key) const {
    // The reader keeps a reference to its value, so the null used for an absent key, or for a root
    // that is no object, has to outlive this call.
    static const nlohmann::json null_value;
    if (root_.is_object()) {
        auto found = root_.find(key);
        if (found != root_.end()) return MemberReader(*this, *found);
    }
    return MemberReader(*this, null_value);
}

MemberReader::MemberReader(const AnswerDocument& document, const nlohmann::json& value)
    : document_(document), value_(value) {}

Result<void> MemberReader::expect_object() const {
    if (!value_.is_object()) return fail("expected an object, found {}", value_.type_name());
    return ok();
}

Result<const nlohmann::json*> MemberReader::find(std::string_view key) const {
    if (!value_.is_object()) return fail("expected an object, found {}", value_.type_name());
    // Asked before the tree, which holds just the last value and cannot show the repeat.
    if (document_.duplicated(value_, key)) return fail("duplicate key \"{}\"", key);
    auto found = value_.find(key);
    if (found == value_.end()) return static_cast<const nlohmann::json*>(nullptr);
    return &*found;
}

Result<std::string> MemberReader::required_string(std::string_view key) const {
    auto member = find(key);
    if (!member) return member.error();
    // Only absence ends here. A JSON null gives a non-null pointer and is refused by the type test
    // below, as "must be a string, found null".
    if (*member == nullptr) return fail("missing key \"{}\"", key);
    if (!(*member)->is_string()) return fail("\"{}\" must be a string, found {}", key, (*member)->type_name());
    return (*member)->get<std::string>();
}

Result<std::optional<std::string>> MemberReader::optional_string(std::string_view key) const {
    auto member = find(key);
    if (!member) return member.error();
    if (*member == nullptr || (*member)->is_null()) return std::optional<std::string>{};
    if (!(*member)->is_string()) return fail("\"{}\" must be a string, found {}", key, (*member)->type_name());
    return std::optional<std::string>((*member)->get<std::string>());
}

Result<bool> MemberReader::boolean_or(std::string_view key, bool missing_value) const {
    auto member = find(key);
    if (!member) return member.error();
    if (*member == nullptr) return missing_value;
    if (!(*member)->is_boolean()) return fail("\"{}\" must be a boolean, found {}", key, (*member)->type_name());
    return (*member)->get<bool>();
}

}  // namespace tandrel::auth::api
