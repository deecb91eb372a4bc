#pragma once

// The host's window server, as appkit_window.cpp reaches it: the Objective-C runtime's classes and the
// AppKit state of each native window (its class, style mask, key behaviour, collection behaviour, level,
// and the frames and orderings asked of it).

#include "platform/appkit_window.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::platform {

namespace appkit {
struct ObjcClass {
    std::string name;
    std::optional<Class> superclass;
    std::vector<std::pair<std::string, std::size_t>> ivars;
    std::map<std::string, BoolMethod, std::less<>> methods;
    bool registered = false;
};
}  // namespace appkit

struct FrameChange {
    appkit::NSRect frame;
    bool display = false;
    bool animate = false;
};

struct NativeWindowRecord {
    appkit::Class cls;
    std::uint64_t style_mask = 0;
    bool becomes_key_only_if_needed = false;
    bool hides_on_deactivate = false;
    std::uint64_t collection_behavior = 0;
    std::int64_t level = 0;
    std::vector<FrameChange> frames;  // every setFrame:display:animate:, in order
    std::vector<std::string> orders;  // "front regardless", "back", in order
};

class HostNativeWindows {
public:
    virtual ~HostNativeWindows() = default;

    // objc_allocateClassPair (none when the name is taken), objc_registerClassPair, objc_getClass.
    virtual std::optional<appkit::Class> allocate_class_pair(std::string_view superclass, std::string_view name) = 0;
    virtual void register_class_pair(const appkit::Class& cls) = 0;
    virtual std::optional<appkit::Class> get_class(std::string_view name) = 0;

    // Reads or changes a native window's state under the server's lock. `owner` is the object the native
    // window belongs to: a record whose owner has gone starts afresh when its address comes back.
    virtual void with_window(void* native, const std::shared_ptr<void>& owner,
                             const std::function<void(NativeWindowRecord&)>& visit) = 0;
};

}  // namespace tandrel::platform
