#include "detection/apps.hpp"

#include "platform/process_info.hpp"

#include <algorithm>

namespace tandrel::detection::apps {

namespace {

constexpr std::string_view webkit_helper_prefix = "com.apple.WebKit.";
// The starting process and at most this many of its ancestors are examined.
constexpr int max_ancestors = 8;

// The longest row id that, followed by ".", begins `id`.
const CallApp* prefix_match(std::string_view id) {
    const CallApp* best = nullptr;
    for (const auto& row : CALL_APPS) {
        if (id.size() > row.id.size() && id.starts_with(row.id) && id[row.id.size()] == '.' &&
            (best == nullptr || row.id.size() > best->id.size())) {
            best = &row;
        }
    }
    return best;
}

const CallApp* alias_match(std::string_view id) {
    for (const auto& alias : HELPER_ALIASES) {
        if (id == alias.helper_id) return call_app_by_id(alias.owner_id);
    }
    return nullptr;
}

const CallApp* match(std::string_view id) {
    if (const auto* row = call_app_by_id(id)) return row;
    if (const auto* row = prefix_match(id)) return row;
    return alias_match(id);
}

// The pids met on one walk; a walk examines at most max_ancestors + 1 processes, so this never allocates.
class VisitedPids {
public:
    // False when the pid was met before.
    bool insert(std::int32_t pid) {
        if (std::find(pids_.begin(), pids_.begin() + count_, pid) != pids_.begin() + count_) return false;
        pids_[count_++] = pid;
        return true;
    }

private:
    std::array<std::int32_t, max_ancestors + 1> pids_{};
    std::size_t count_ = 0;
};

}  // namespace

const CallApp* call_app_by_id(std::string_view id) {
    for (const auto& row : CALL_APPS) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

const CallApp* resolve_call_app(const AudioProcess& process, const ProcessRelation& parent,
                                const ProcessRelation& responsible) {
    AudioProcess current = process;
    if (process.bundle_id && process.bundle_id->size() > 16 && process.bundle_id->starts_with(webkit_helper_prefix)) {
        // A web view's helper stands for whoever it serves; this program's own web views are no call.
        if (auto owner = responsible(process.pid)) {
            if (owner->pid == platform::process::current_pid()) return nullptr;
            current = std::move(*owner);
        }
    }

    VisitedPids visited;
    for (int step = 0;; ++step) {
        if (!visited.insert(current.pid)) return nullptr;
        if (current.bundle_id) {
            if (const auto* row = match(*current.bundle_id)) return row;
        }
        auto next = parent(current.pid);
        if (!next) return nullptr;
        if (step == max_ancestors) return nullptr;
        current = std::move(*next);
    }
}

}  // namespace tandrel::detection::apps
