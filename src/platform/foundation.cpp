/*
 * Builds shared values over one variant and reads them back by kind. The factories wrap a value in
 * an Object, which is counted from construction to destruction; the views return a pointer into
 * that object or null, and lookup goes through the dictionary view. A view is borrowed, so the
 * caller must keep a Ref for as long as it uses the pointer.
 */
#include "platform/foundation.hpp"

#include "common/uuid.hpp"
#include "platform/live_objects.hpp"

#include <algorithm>
#include <cctype>

namespace tandrel::platform::ns {
namespace {

LiveCounter& live_foundation_objects() {
    static LiveCounter counter{"foundation object"};
    return counter;
}

}  // namespace

Object::Object(Value value) : value_(std::move(value)) { live_foundation_objects().created(); }
Object::~Object() { live_foundation_objects().released(); }

Ref number_with_unsigned_int(std::uint32_t value) { return std::make_shared<const Object>(Number{false, value}); }
// The flag keeps true apart from the number 1: {true, 1} and {false, 1} compare unequal.
Ref number_with_bool(bool value) { return std::make_shared<const Object>(Number{true, value ? 1u : 0u}); }
Ref string_with_utf8(std::string_view text) { return std::make_shared<const Object>(std::string(text)); }
Ref array_with_objects(Array objects) { return std::make_shared<const Object>(std::move(objects)); }
Ref dictionary_with_objects(Dictionary entries) { return std::make_shared<const Object>(std::move(entries)); }

const Number* as_number(const Ref& object) { return object ? std::get_if<Number>(&object->value()) : nullptr; }
const std::string* as_string(const Ref& object) {
    return object ? std::get_if<std::string>(&object->value()) : nullptr;
}
const Array* as_array(const Ref& object) { return object ? std::get_if<Array>(&object->value()) : nullptr; }
const Dictionary* as_dictionary(const Ref& object) {
    return object ? std::get_if<Dictionary>(&object->value()) : nullptr;
}

Ref lookup(const Ref& dictionary, std::string_view key) {
    const auto* entries = as_dictionary(dictionary);
    if (entries == nullptr) return nullptr;
    for (const auto& [name, value] : *entries) {
        // An entry holding a null Ref gives the same answer as a missing key.
        if (name == key) return value;
    }
    return nullptr;
}

std::string new_uuid_string() {
    auto text = Uuid::random_v4().to_string();
    // toupper needs a value in the unsigned char range, hence the parameter type.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace tandrel::platform::ns
