/*
 * Keeps two tables behind one mutex: a record for each native window, keyed by its handle, and the
 * allocated classes, keyed by name. with_window creates or edits a window's record under the lock,
 * and record hands out a copy as long as the window's owner is alive. A class is first allocated
 * and then registered, and get_class finds it only after both steps.
 */
#include "platform/sim/window_server.hpp"

namespace tandrel::platform::sim {

std::optional<NativeWindowRecord> NativeWindows::record(void* native) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(native);
    if (found == windows_.end() || found->second.owner.expired()) return std::nullopt;
    return found->second.record;
}

appkit::Class NativeWindows::shell_class_locked() {
    if (!shell_class_) {
        shell_class_ = std::make_shared<appkit::ObjcClass>();
        shell_class_->name = "TandrelShellWindow";
        shell_class_->ivars.emplace_back("focusable", 1);
        shell_class_->registered = true;
    }
    return shell_class_;
}

void NativeWindows::with_window(void* native, const std::shared_ptr<void>& owner,
                                const std::function<void(NativeWindowRecord&)>& visit) {
    std::lock_guard lock(mutex_);
    // A handle seen for the first time gets an entry with an empty owner, which counts as expired
    // and so takes the reset below.
    auto& entry = windows_[native];
    // An address can be used again once its window is freed, so a dead or different owner starts a
    // fresh record instead of inheriting the old state.
    if (entry.owner.expired() || entry.owner.lock() != owner) {
        entry.owner = owner;
        entry.record = NativeWindowRecord{};
        entry.record.cls = shell_class_locked();
    }
    // Runs with the mutex held, and the mutex is not recursive: visit must not call back into this
    // object.
    visit(entry.record);
}

std::optional<appkit::Class> NativeWindows::allocate_class_pair(std::string_view superclass, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (classes_.contains(name)) return std::nullopt;
    auto cls = std::make_shared<appkit::ObjcClass>();
    cls->name = std::string(name);
    if (auto super = classes_.find(superclass); super != classes_.end()) {
        cls->superclass = super->second;
    } else {
        // The base made for an unknown superclass is not added to classes_, so two subclasses
        // naming it get separate base objects.
        auto base = std::make_shared<appkit::ObjcClass>();
        base->name = std::string(superclass);
        base->registered = true;
        cls->superclass = base;
    }
    classes_.emplace(std::string(name), cls);
    return cls;
}

void NativeWindows::register_class_pair(const appkit::Class& cls) {
    std::lock_guard lock(mutex_);
    if (cls) cls->registered = true;
}

std::optional<appkit::Class> NativeWindows::get_class(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto found = classes_.find(name);
    if (found == classes_.end() || !found->second->registered) return std::nullopt;
    return found->second;
}

}  // namespace tandrel::platform::sim
