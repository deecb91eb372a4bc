#include "common/json_parse.hpp"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tandrel::json {
namespace {

// Keys are named in errors, but a key that is long or holds control characters is more likely data than
// a name, and is left out.
std::string duplicate_key_message(const std::string& key) {
    constexpr std::size_t LONGEST_NAMED_KEY = 64;
    bool printable = key.size() <= LONGEST_NAMED_KEY;
    for (unsigned char c : key) printable = printable && c >= 0x20 && c != 0x7F;
    return printable ? fmt::format("duplicate key \"{}\"", key) : std::string{"duplicate key"};
}

// Builds the document from nlohmann's SAX events so that a repeated key can be refused: the library's
// own DOM parser would silently keep one of the two values.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit StrictBuilder(std::string_view text) : text_(text) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
    bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
    bool string(string_t& value) { return place(Json(std::move(value))); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(key).second) return refuse(duplicate_key_message(key));
        frame.pending_key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The library's own message quotes the text around the fault; only the place is reported.
        std::size_t line = 1;
        std::size_t column = 1;
        const std::size_t end = std::min(position > 0 ? position - 1 : 0, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        if (!error_) error_ = Error{fmt::format("not valid JSON (line {}, column {})", line, column)};
        return false;
    }

    Result<Json> result() && {
        if (error_) return std::move(*error_);
        return std::move(root_);
    }

private:
    struct Frame {
        Json* container;
        std::unordered_set<std::string> keys;
        std::string pending_key;
    };

    bool refuse(std::string message) {
        if (!error_) error_ = Error{std::move(message)};
        return false;
    }

    Json* insert(Json&& value) {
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
        auto inserted = frame.container->emplace(std::move(frame.pending_key), std::move(value));
        return &inserted.first.value();
    }

    bool place(Json&& value) {
        insert(std::move(value));
        return true;
    }

    bool open(Json&& container) {
        if (frames_.size() >= MAX_DEPTH) return refuse(fmt::format("nesting deeper than {} levels", MAX_DEPTH));
        Json* placed = insert(std::move(container));
        frames_.push_back(Frame{placed, {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    std::string_view text_;
    Json root_;
    std::vector<Frame> frames_;
    std::optional<Error> error_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    StrictBuilder builder{text};
    try {
        const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
        Result<Json> result = std::move(builder).result();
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
