#pragma once

// Accessibility values as the page reader handles them: owned references that are released when dropped,
// and the few reads it makes of an element (a string attribute, a list, the children, the DOM classes).
// Every failing call, missing attribute or value of an unexpected type reads as empty.

#include "platform/cf_types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::speakers::platform {

// One reference to a value of any type; copying retains, dropping releases.
class Value {
public:
    Value() = default;
    static Value adopt(::tandrel::platform::cf::TypeRef owned) { return Value(owned); }
    static Value retain(::tandrel::platform::cf::TypeRef borrowed);

    Value(const Value& other);
    Value& operator=(const Value& other);
    Value(Value&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    Value& operator=(Value&& other) noexcept;
    ~Value();

    ::tandrel::platform::cf::TypeRef get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

private:
    explicit Value(::tandrel::platform::cf::TypeRef ref) : ref_(ref) {}
    ::tandrel::platform::cf::TypeRef ref_ = nullptr;
};

// One retained accessibility element.
class Element {
public:
    Element() = default;
    // None when the value is not an accessibility element.
    static std::optional<Element> from(Value value);

    ::tandrel::platform::cf::TypeRef get() const { return value_.get(); }

    // The attribute's value when it is a string.
    std::optional<std::string> string(std::string_view attribute) const;
    // "AXValue" of a static text ("AXRole" exactly "AXStaticText"); none for any other element.
    std::optional<std::string> text() const;
    // "AXChildren", keeping only accessibility elements, in the order given.
    std::vector<Element> children() const;
    // "AXDOMClassList", keeping only the strings.
    std::vector<std::string> classes() const;

private:
    explicit Element(Value value) : value_(std::move(value)) {}
    Value value_;
};

// AXUIElementCopyAttributeValue with the name as a UTF-8 string; none on any error or a null value.
std::optional<Value> attribute(const Element& element, std::string_view name);
// The items of the attribute's value when it is an array (each retained), else nothing.
std::vector<Value> list(const Element& element, std::string_view name);
// `list`, keeping only accessibility elements.
std::vector<Element> element_list(const Element& element, std::string_view name);

}  // namespace tandrel::speakers::platform
