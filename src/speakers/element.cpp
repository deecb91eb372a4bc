/*
 * Reads accessibility elements through the Core Foundation style C calls and hands the results
 * back as values that own their reference. `attribute` is the one place that asks the browser;
 * `string` and `list` build on it, and the other reads build on those two. Ownership follows the
 * call: a copied attribute value arrives owned and is adopted, while an array's items are borrowed
 * and must be retained. A value's type is checked before it is used as an array or an element.
 */
#include "speakers/element.hpp"

#include "platform/accessibility.hpp"
#include "platform/core_foundation.hpp"

#include <utility>

namespace tandrel::speakers::platform {

namespace ax = ::tandrel::platform::ax;
namespace cf = ::tandrel::platform::cf;

Value Value::retain(cf::TypeRef borrowed) { return Value(cf::CFRetain(borrowed)); }

Value::Value(const Value& other) : ref_(cf::CFRetain(other.ref_)) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        cf::TypeRef previous = std::exchange(ref_, cf::CFRetain(other.ref_));
        cf::CFRelease(previous);
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    // Without this test a self-move would release the reference and then store it again, leaving
    // `ref_` pointing at something no longer owned.
    if (this != &other) {
        cf::CFRelease(ref_);
        // The source is left null, so its destructor does not give up the same reference a second
        // time.
        ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
}

Value::~Value() { cf::CFRelease(ref_); }

std::optional<Element> Element::from(Value value) {
    if (cf::CFGetTypeID(value.get()) != ax::AXUIElementGetTypeID()) return std::nullopt;
    return Element(std::move(value));
}

std::optional<Value> attribute(const Element& element, std::string_view name) {
    if (!element.get()) return std::nullopt;
    cf::OwnedString key(cf::CFStringCreateWithBytes(name));
    cf::TypeRef value = nullptr;
    const ax::AXError status = ax::AXUIElementCopyAttributeValue(element.get(), key.get(), &value);
    if (status != ax::error::success) {
        cf::CFRelease(value);
        return std::nullopt;
    }
    if (value == nullptr) return std::nullopt;
    return Value::adopt(value);
}

std::optional<std::string> Element::string(std::string_view name) const {
    auto value = attribute(*this, name);
    if (!value) return std::nullopt;
    return cf::string_text(cf::as_string(value->get()));
}

std::optional<std::string> Element::text() const {
    // A missing role also compares unequal to the literal and reads as none. The role goes first,
    // so an element that is not a static text costs one call instead of two.
    if (string("AXRole") != "AXStaticText") return std::nullopt;
    return string("AXValue");
}

std::vector<Element> Element::children() const { return element_list(*this, "AXChildren"); }

std::vector<std::string> Element::classes() const {
    std::vector<std::string> out;
    for (const auto& item : list(*this, "AXDOMClassList")) {
        if (auto text = cf::string_text(cf::as_string(item.get()))) out.push_back(std::move(*text));
    }
    return out;
}

std::vector<Value> list(const Element& element, std::string_view name) {
    std::vector<Value> items;
    auto value = attribute(element, name);
    if (!value || cf::CFGetTypeID(value->get()) != cf::CFArrayGetTypeID()) return items;
    const cf::CFIndex count = cf::CFArrayGetCount(value->get());
    items.reserve(static_cast<std::size_t>(count));
    for (cf::CFIndex i = 0; i < count; ++i) {
        // The array owns its items and is released when `value` goes out of scope at the return;
        // the extra reference lets each item outlive it. Null entries are skipped.
        if (cf::TypeRef item = cf::CFArrayGetValueAtIndex(value->get(), i)) items.push_back(Value::retain(item));
    }
    return items;
}

std::vector<Element> element_list(const Element& element, std::string_view name) {
    std::vector<Element> elements;
    for (auto& item : list(element, name)) {
        // The item's reference moves into the element, so nothing is retained again; an item of
        // another type is released when `items` goes.
        if (auto child = Element::from(std::move(item))) elements.push_back(std::move(*child));
    }
    return elements;
}

}  // namespace tandrel::speakers::platform
