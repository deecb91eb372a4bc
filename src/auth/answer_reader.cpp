#include "auth/answer_reader.hpp"

#include <fmt/format.h>

#include <vector>

namespace tandrel::auth::api {

namespace {

std::string duplicate_entry(std::string_view pointer, std::string_view key) {
    std::string entry(pointer);
    entry.push_back('\x1f');
    entry.append(key);
    return entry;
}

}  // namespace

// Follows the parser's events to know which object each key belongs to.
struct DuplicateRecorder {
    struct Frame {
        bool is_object = false;
        std::string pointer;
        std::set<std::string, std::less<>> keys;
        std::string last_key;
    };

    std::set<std::string>& duplicates;
    std::vector<Frame> frames;

    std::string child_pointer() const {
        if (frames.empty()) return "";
        const Frame& parent = frames.back();
        return parent.pointer + "/" + (parent.is_object ? parent.last_key : std::string("[]"));
    }

    bool operator()(int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
                frames.push_back(Frame{true, child_pointer(), {}, {}});
                break;
            case Event::array_start:
                frames.push_back(Frame{false, child_pointer(), {}, {}});
                break;
            case Event::object_end:
            case Event::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case Event::key:
                if (!frames.empty() && parsed.is_string()) {
                    Frame& frame = frames.back();
                    frame.last_key = parsed.get<std::string>();
                    if (!frame.keys.insert(frame.last_key).second) {
                        duplicates.insert(duplicate_entry(frame.pointer, frame.last_key));
                    }
                }
                break;
            case Event::value:
                break;
        }
        return true;
    }
};

std::optional<AnswerDocument> AnswerDocument::parse(std::string_view text) {
    AnswerDocument document;
    DuplicateRecorder recorder{document.duplicates_, {}};
    document.root_ = nlohmann::json::parse(
        text.begin(), text.end(),
        [&recorder](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            return recorder(depth, event, parsed);
        },
        /*allow_exceptions=*/false);
    if (document.root_.is_discarded()) return std::nullopt;
    return document;
}

bool AnswerDocument::duplicated(std::string_view pointer, std::string_view key) const {
    return duplicates_.contains(duplicate_entry(pointer, key));
}

MemberReader AnswerDocument::root_reader() const { return MemberReader(*this, root_, ""); }

MemberReader AnswerDocument::member_reader(std::string_view key) const {
    static const nlohmann::json null_value;
    if (root_.is_object()) {
        auto found = root_.find(key);
        if (found != root_.end()) return MemberReader(*this, *found, "/" + std::string(key));
    }
    return MemberReader(*this, null_value, "/" + std::string(key));
}

MemberReader::MemberReader(const AnswerDocument& document, const nlohmann::json& value, std::string pointer)
    : document_(document), value_(value), pointer_(std::move(pointer)) {}

Result<void> MemberReader::expect_object() const {
    if (!value_.is_object()) return fail("expected an object, found {}", value_.type_name());
    return ok();
}

Result<const nlohmann::json*> MemberReader::find(std::string_view key) const {
    if (!value_.is_object()) return fail("expected an object, found {}", value_.type_name());
    if (document_.duplicated(pointer_, key)) return fail("duplicate key \"{}\"", key);
    auto found = value_.find(key);
    if (found == value_.end()) return static_cast<const nlohmann::json*>(nullptr);
    return &*found;
}

Result<std::string> MemberReader::required_string(std::string_view key) const {
    auto member = find(key);
    if (!member) return member.error();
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
