#pragma once

// The few Foundation objects the program builds to describe things to CoreAudio: numbers (unsigned and
// boolean), strings, arrays and dictionaries whose keys keep the order they were added in, and fresh UUID
// strings. Objects are immutable and shared; every live one is counted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel::platform::ns {

class Object;
using Ref = std::shared_ptr<const Object>;

struct Number {
    bool is_bool = false;
    std::uint64_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
};
using Array = std::vector<Ref>;
// Keys are strings; the order is the order of creation.
using Dictionary = std::vector<std::pair<std::string, Ref>>;

class Object {
public:
    using Value = std::variant<Number, std::string, Array, Dictionary>;
    explicit Object(Value value);
    ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Value& value() const { return value_; }

private:
    Value value_;
};

// numberWithUnsignedInt: / numberWithBool:
Ref number_with_unsigned_int(std::uint32_t value);
Ref number_with_bool(bool value);
Ref string_with_utf8(std::string_view text);
Ref array_with_objects(Array objects);
Ref dictionary_with_objects(Dictionary entries);

// Views of an object of the given kind; null for another kind or a null reference.
const Number* as_number(const Ref& object);
const std::string* as_string(const Ref& object);
const Array* as_array(const Ref& object);
const Dictionary* as_dictionary(const Ref& object);
// The value of the first entry with this key; null when there is none.
Ref lookup(const Ref& dictionary, std::string_view key);

// [[NSUUID UUID] UUIDString]: a fresh identifier in upper-case hyphenated form.
std::string new_uuid_string();

}  // namespace tandrel::platform::ns
