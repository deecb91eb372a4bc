#pragma once

// The host's side of the Accessibility interface, as accessibility.cpp reaches it. The host knows nothing
// of CoreFoundation objects: elements are (process, node) keys and attribute values plain trees, which the
// stand-in turns into values owned by the caller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::platform {

// One accessibility element: node 0 of a process is its application element.
struct AxElementKey {
    std::int32_t pid = 0;
    std::uint64_t node = 0;

    friend bool operator==(const AxElementKey&, const AxElementKey&) = default;
};

struct AxValue {
    enum class Kind { string, boolean, number, element, array };
    Kind kind = Kind::string;
    std::string text{};            // string
    bool truth = false;            // boolean
    std::int64_t number = 0;       // number
    AxElementKey element{};        // element
    std::vector<AxValue> items{};  // array

    static AxValue of_string(std::string value) { return {.kind = Kind::string, .text = std::move(value)}; }
    static AxValue of_boolean(bool value) { return {.kind = Kind::boolean, .truth = value}; }
    static AxValue of_number(std::int64_t value) { return {.kind = Kind::number, .number = value}; }
    static AxValue of_element(AxElementKey key) { return {.kind = Kind::element, .element = key}; }
    static AxValue of_array(std::vector<AxValue> values) { return {.kind = Kind::array, .items = std::move(values)}; }
};

class HostAccessibility {
public:
    virtual ~HostAccessibility() = default;

    virtual bool is_process_trusted() = 0;
    // With `prompt`, the system shows its permission prompt when the program is not trusted yet.
    virtual bool is_process_trusted_with_prompt(bool prompt) = 0;
    // Accessibility error codes (0 success); `out` is written only on success.
    virtual std::int32_t copy_attribute(AxElementKey element, const std::string& attribute, AxValue& out) = 0;
    virtual std::int32_t set_attribute(AxElementKey element, const std::string& attribute, const AxValue& value) = 0;
    virtual std::int32_t window_id(AxElementKey element, std::uint32_t& out) = 0;
};

// The accessibility host that calls go to: the one installed last. Without one, every call answers as a
// system that refuses access (untrusted, every element call failing with "cannot complete").
std::shared_ptr<HostAccessibility> installed_accessibility();

// Installs an accessibility host for its lifetime and puts the previous one (or none) back when released.
class AccessibilityInstallation {
public:
    explicit AccessibilityInstallation(std::shared_ptr<HostAccessibility> host);
    ~AccessibilityInstallation();
    AccessibilityInstallation(const AccessibilityInstallation&) = delete;
    AccessibilityInstallation& operator=(const AccessibilityInstallation&) = delete;

private:
    std::shared_ptr<HostAccessibility> previous_;
};

}  // namespace tandrel::platform
