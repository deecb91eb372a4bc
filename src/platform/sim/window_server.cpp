#include "platform/sim/window_server.hpp"

namespace tandrel::platform::sim {

std::optional<NativeWindowRecord> WindowServer::record(void* native) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(native);
    if (found == windows_.end() || found->second.window.expired()) return std::nullopt;
    return found->second.record;
}

NativeWindowRecord& WindowServer::entry_locked(void* native, const std::shared_ptr<shell::Window>& window) {
    auto& entry = windows_[native];
    if (entry.window.expired() || entry.window.lock() != window) {
        entry.window = window;
        entry.record = NativeWindowRecord{};
        if (!shell_class_) {
            shell_class_ = std::make_shared<appkit::ObjcClass>();
            shell_class_->name = "TandrelShellWindow";
            shell_class_->ivars.emplace_back("focusable", 1);
            shell_class_->registered = true;
        }
        entry.record.cls = shell_class_;
    }
    return entry.record;
}

appkit::Class WindowServer::shell_window_class() {
    std::lock_guard lock(mutex_);
    if (!shell_class_) {
        shell_class_ = std::make_shared<appkit::ObjcClass>();
        shell_class_->name = "TandrelShellWindow";
        shell_class_->ivars.emplace_back("focusable", 1);
        shell_class_->registered = true;
    }
    return shell_class_;
}

std::optional<appkit::Class> WindowServer::allocate_class(std::string_view superclass, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (classes_.contains(name)) return std::nullopt;
    auto cls = std::make_shared<appkit::ObjcClass>();
    cls->name = std::string(name);
    if (auto super = classes_.find(superclass); super != classes_.end()) {
        cls->superclass = super->second;
    } else {
        auto base = std::make_shared<appkit::ObjcClass>();
        base->name = std::string(superclass);
        base->registered = true;
        cls->superclass = base;
    }
    classes_.emplace(std::string(name), cls);
    return cls;
}

std::optional<appkit::Class> WindowServer::find_class(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = classes_.find(name);
    if (found == classes_.end() || !found->second->registered) return std::nullopt;
    return found->second;
}

void WindowServer::register_class(const appkit::Class& cls) {
    std::lock_guard lock(mutex_);
    cls->registered = true;
}

WindowServer& window_server() {
    static WindowServer server;
    return server;
}

}  // namespace tandrel::platform::sim
