#pragma once

// Building a JSON value from the events of nlohmann's parser, for the readers of text from outside.
//
// The parser itself walks any depth without recursing, but the value it would build does not: copying,
// comparing or printing a deep value recurses once per level. So nesting deeper than MAX_DEPTH is refused
// as soon as it is met, before it is built. Every open object keeps the set of keys it was given, so a key
// given twice is found at any depth with memory in proportion to the text; what a repeated key means is
// the reader's rule:
//
//   bool on_duplicate(object_t& object, const std::string& key);
//
// is asked with the object that already holds `key` and answers false to refuse the text ("duplicate key
// ..."), or true to read on; the later value is then added to `object`, so a rule that reads on first
// takes the earlier member out of it.

#include "common/json_parse.hpp"
#include "common/result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tandrel::json {

// Keys are named in errors, but a key that is long or holds control characters is more likely data than
// a name, and is left out.
std::string duplicate_key_message(const std::string& key);

// "not valid JSON (line L, column C)" for the byte at `offset` of `text`, counted from 1.
std::string invalid_at(std::string_view text, std::size_t offset);

template <typename BasicJson, typename OnDuplicate>
class TreeBuilder {
public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;
    using object_t = typename BasicJson::object_t;

    TreeBuilder(std::string_view text, OnDuplicate& on_duplicate) : text_(text), on_duplicate_(on_duplicate) {}

    bool null() { return place(BasicJson(nullptr)); }
    bool boolean(bool value) { return place(BasicJson(value)); }
    bool number_integer(number_integer_t value) { return place(BasicJson(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(BasicJson(value)); }
    bool number_float(number_float_t value, const string_t&) { return place(BasicJson(value)); }
    bool string(string_t& value) { return place(BasicJson(std::move(value))); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(BasicJson::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(BasicJson::array()); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(key).second) {
            auto& object = frame.container->template get_ref<object_t&>();
            if (!on_duplicate_(object, key)) return refuse(duplicate_key_message(key));
        }
        frame.pending_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The library's own message quotes the text around the fault; only the place is reported.
        return refuse(invalid_at(text_, position > 0 ? position - 1 : 0));
    }

    Result<BasicJson> result() && {
        if (error_) return std::move(*error_);
        return std::move(root_);
    }

private:
    struct Frame {
        BasicJson* container;
        std::unordered_set<std::string> keys;
        std::string pending_key;
    };

    bool refuse(std::string message) {
        if (!error_) error_ = Error{std::move(message)};
        return false;
    }

    BasicJson* insert(BasicJson&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        // A pointer into the parent stays valid while the child is open: nothing else is added to the
        // parent until the child closes.
        Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            frame.container->push_back(std::move(value));
            return &frame.container->back();
        }
        auto& object = frame.container->template get_ref<object_t&>();
        if constexpr (requires { typename object_t::Container; }) {
            // An object that keeps the order of its keys finds a key by walking them all; the key set has
            // already settled that this one is new, so it is appended without that walk.
            auto& members = static_cast<typename object_t::Container&>(object);
            members.emplace_back(std::move(frame.pending_key), std::move(value));
            return &members.back().second;
        } else {
            auto inserted = object.emplace(std::move(frame.pending_key), std::move(value));
            return &inserted.first->second;
        }
    }

    bool place(BasicJson&& value) {
        insert(std::move(value));
        return true;
    }

    bool open(BasicJson&& container) {
        if (frames_.size() >= MAX_DEPTH) return refuse(nesting_refusal());
        BasicJson* placed = insert(std::move(container));
        frames_.push_back(Frame{placed, {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::string_view text_;
    OnDuplicate& on_duplicate_;
    BasicJson root_;
    std::vector<Frame> frames_;
    std::optional<Error> error_;
};

// Reads exactly one JSON value (only whitespace may follow it) into a BasicJson, with `on_duplicate` as the
// rule for a key given twice.
template <typename BasicJson, typename OnDuplicate>
Result<BasicJson> build_tree(std::string_view text, OnDuplicate& on_duplicate) {
    // The library's lexer takes a raw NUL for the end of the text, so whatever follows one would go unread
    // and "{}\0{...}" would pass as one value. A raw NUL is JSON nowhere (no token outside a string, an
    // unescaped control character inside one), so a text holding one is refused before it is parsed.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return fail("{}", invalid_at(text, nul));
    }
    TreeBuilder<BasicJson, OnDuplicate> builder{text, on_duplicate};
    try {
        const bool parsed = BasicJson::sax_parse(text.begin(), text.end(), &builder,
                                                 nlohmann::json::input_format_t::json,
                                                 /*strict=*/true, /*ignore_comments=*/false);
        Result<BasicJson> result = std::move(builder).result();
        if (!parsed && result) return fail("not valid JSON");
        return result;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // The SAX parser reports faults through parse_error; anything thrown past it is still bad input.
        return fail("not valid JSON");
    }
}

}  // namespace tandrel::json
