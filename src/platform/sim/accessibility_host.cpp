/*
 * Answers accessibility calls from in-memory trees of nodes, one set of windows per process, with
 * planned faults, delays and timed changes mixed in. The five interface calls share one path:
 * `apply_due` runs the changes whose time has come, then `mutex_` is taken, a result is chosen,
 * and `log` records it. The methods that shape the host only take the lock, so what they see can
 * lag behind the clock until the next interface call. `take_fault`, `answer` and `log` expect the
 * lock to be held already, and since the mutex is not recursive, they must not call the public
 * methods.
 */
#include "platform/sim/accessibility_host.hpp"

#include "platform/accessibility.hpp"

#include <algorithm>
#include <utility>

namespace tandrel::platform::sim {
namespace {

// Two levels of absence: a null pointer means the name is not a text attribute at all, while a
// pointer to an empty optional means this node has no value for it. `answer` turns these into
// different errors. The pointer leads into `node`, so it must not outlive the lock.
const std::optional<std::string>* text_attribute(const AxNode& node, const std::string& attribute) {
    if (attribute == "AXRole") return &node.role;
    if (attribute == "AXValue") return &node.value;
    if (attribute == "AXTitle") return &node.title;
    if (attribute == "AXDescription") return &node.description;
    return nullptr;
}

}  // namespace

// `started_` reads `clock_`, which works because the header declares `clock_` first. The clock
// must not be null.
AccessibilityHost::AccessibilityHost(std::shared_ptr<runtime::Clock> clock)
    : clock_(std::move(clock)), started_(clock_->now()) {}

void AccessibilityHost::set_trusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
}

std::size_t AccessibilityHost::prompts_shown() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

std::uint64_t AccessibilityHost::add_window(std::int32_t pid, AxNode node) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_node_++;
    nodes_[id] = Stored{pid, std::move(node), {}};
    windows_[pid].push_back(id);
    return id;
}

// With an unknown parent the node is still stored and its id returned, but no child list leads to
// it.
std::uint64_t AccessibilityHost::add_node(std::int32_t pid, AxNode node, std::uint64_t parent) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_node_++;
    nodes_[id] = Stored{pid, std::move(node), {}};
    auto found = nodes_.find(parent);
    if (found != nodes_.end()) found->second.children.push_back(AxValue::of_element({pid, id}));
    return id;
}

// The edge carries the child's own pid, not the parent's, because `answer` rejects an element
// whose pid differs from the stored one.
void AccessibilityHost::add_edge(std::uint64_t parent, std::uint64_t child) {
    std::lock_guard lock(mutex_);
    auto from = nodes_.find(parent);
    auto to = nodes_.find(child);
    if (from == nodes_.end() || to == nodes_.end()) return;
    from->second.children.push_back(AxValue::of_element({to->second.pid, child}));
}

void AccessibilityHost::add_stray_child(std::uint64_t parent, AxValue value) {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(parent);
    if (found != nodes_.end()) found->second.children.push_back(std::move(value));
}

// `edit` runs with the lock held, so it must touch only the node it is given; calling this host
// from it would deadlock. Functions given to `at` have no such limit.
void AccessibilityHost::change(std::uint64_t node, const std::function<void(AxNode&)>& edit) {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(node);
    if (found != nodes_.end()) edit(found->second.node);
}

// Edges from other processes' nodes to the removed ones stay in place; reading such an element
// gives `invalid_ui_element`. Ids are not reused, so an old id cannot come to mean a new node.
void AccessibilityHost::close_windows(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    windows_.erase(pid);
    std::erase_if(nodes_, [pid](const auto& entry) { return entry.second.pid == pid; });
}

std::size_t AccessibilityHost::node_count() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::optional<bool> AccessibilityHost::enhanced(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    auto found = enhanced_.find(pid);
    if (found == enhanced_.end()) return std::nullopt;
    return found->second;
}

// Faults are searched in the order they were added, so an earlier match hides a later one until
// its count runs out.
void AccessibilityHost::fail_reads(std::string attribute, std::int32_t error, std::optional<std::uint64_t> node,
                                   std::size_t count) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{std::move(attribute), error, node, count, false});
}

void AccessibilityHost::fail_writes(std::string attribute, std::int32_t error, std::size_t count) {
    std::lock_guard lock(mutex_);
    faults_.push_back(Fault{std::move(attribute), error, std::nullopt, count, true});
}

void AccessibilityHost::fail_window_ids(std::int32_t error) {
    std::lock_guard lock(mutex_);
    window_id_error_ = error;
}

void AccessibilityHost::set_read_delay(runtime::Duration delay) {
    std::lock_guard lock(mutex_);
    read_delay_ = delay;
}

// The time counts from `started_`, not from this call: scheduling 3 s when the host is already 5 s
// old makes the change due at once, and it runs on the next interface call.
void AccessibilityHost::at(runtime::Duration after, std::function<void(AccessibilityHost&)> change) {
    std::lock_guard lock(mutex_);
    changes_.push_back(Change{started_ + after, next_change_++, std::move(change)});
}

std::vector<AxCall> AccessibilityHost::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t AccessibilityHost::reads_of(const std::string& attribute) const {
    std::lock_guard lock(mutex_);
    auto found = reads_.find(attribute);
    return found == reads_.end() ? 0 : found->second;
}

void AccessibilityHost::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    reads_.clear();
}

void AccessibilityHost::keep_calls(bool keep) {
    std::lock_guard lock(mutex_);
    keep_calls_ = keep;
}

// Due changes are moved out of `changes_` under the lock before any of them runs, so two threads
// cannot run the same one. At 2 s, with changes due at 3 s, 1 s and 1 s, the two at 1 s run in the
// order they were scheduled and the third stays. A change scheduled by a running change waits for
// the next interface call, even if it is already due.
void AccessibilityHost::apply_due() {
    std::vector<Change> due;
    {
        std::lock_guard lock(mutex_);
        if (changes_.empty()) return;
        const runtime::Instant now = clock_->now();
        auto split = std::stable_partition(changes_.begin(), changes_.end(),
                                           [now](const Change& c) { return c.due > now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(changes_.end()));
        changes_.erase(split, changes_.end());
    }
    // `std::sort` does not keep the order of equal times, so `order` settles ties.
    std::sort(due.begin(), due.end(),
              [](const Change& a, const Change& b) { return a.due != b.due ? a.due < b.due : a.order < b.order; });
    // Run with no lock held: a change calls this host's own methods.
    for (auto& change : due) change.run(*this);
}

// A count of 2 fails two matching calls: the first lowers it to 1, the second to 0, which removes
// the fault. A count that starts at 0 is never lowered. The error is copied first because erasing
// ends the life of `*it`.
std::optional<std::int32_t> AccessibilityHost::take_fault(bool write, const std::string& attribute,
                                                          std::uint64_t node) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->write != write || it->attribute != attribute) continue;
        if (it->node && *it->node != node) continue;
        const std::int32_t error = it->error;
        if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
        return error;
    }
    return std::nullopt;
}

// Failed reads are counted too. The count comes before the move, which may leave `attribute`
// empty.
void AccessibilityHost::log(AxOperation operation, AxElementKey element, std::string attribute, std::int32_t result) {
    if (operation == AxOperation::copy_attribute) ++reads_[attribute];
    if (keep_calls_) calls_.push_back(AxCall{operation, element, std::move(attribute), result, clock_->now()});
}

bool AccessibilityHost::is_process_trusted() {
    apply_due();
    std::lock_guard lock(mutex_);
    log(AxOperation::is_trusted, {}, {}, trusted_ ? 1 : 0);
    return trusted_;
}

bool AccessibilityHost::is_process_trusted_with_prompt(bool prompt) {
    apply_due();
    std::lock_guard lock(mutex_);
    if (prompt && !trusted_) ++prompts_;
    log(AxOperation::is_trusted_with_prompt, {}, prompt ? "prompt" : "", trusted_ ? 1 : 0);
    return trusted_;
}

// Writes `out` only on success. Node 0 stands for the application and is handled before `stored`
// is looked at, since no stored node has that id.
std::int32_t AccessibilityHost::answer(const Stored* stored, AxElementKey element, const std::string& attribute,
                                       AxValue& out) const {
    if (element.node == 0) {
        // The application element: only its windows and role are readable.
        if (attribute == "AXWindows") {
            std::vector<AxValue> windows;
            auto found = windows_.find(element.pid);
            if (found == windows_.end()) return ax::error::cannot_complete;
            for (auto id : found->second) windows.push_back(AxValue::of_element({element.pid, id}));
            out = AxValue::of_array(std::move(windows));
            return ax::error::success;
        }
        if (attribute == "AXRole") {
            if (!windows_.contains(element.pid)) return ax::error::cannot_complete;
            out = AxValue::of_string("AXApplication");
            return ax::error::success;
        }
        return ax::error::attribute_unsupported;
    }
    // A real node id paired with another process's pid is as invalid as an unknown id.
    if (stored == nullptr || stored->pid != element.pid) return ax::error::invalid_ui_element;
    if (attribute == "AXChildren") {
        out = AxValue::of_array(stored->children);
        return ax::error::success;
    }
    if (attribute == "AXDOMClassList") {
        if (!stored->node.classes) return ax::error::no_value;
        std::vector<AxValue> classes;
        for (const auto& name : *stored->node.classes) classes.push_back(AxValue::of_string(name));
        out = AxValue::of_array(std::move(classes));
        return ax::error::success;
    }
    if (const auto* text = text_attribute(stored->node, attribute)) {
        if (!*text) return ax::error::no_value;
        out = AxValue::of_string(**text);
        return ax::error::success;
    }
    return ax::error::attribute_unsupported;
}

// The checks go from trust to faults to the tree, so an untrusted read does not use up a fault's
// count. Trust is read after the delay, but `apply_due` ran before it: this call does not apply a
// change that falls due while it sleeps.
std::int32_t AccessibilityHost::copy_attribute(AxElementKey element, const std::string& attribute, AxValue& out) {
    apply_due();
    runtime::Duration delay{0};
    {
        std::lock_guard lock(mutex_);
        delay = read_delay_;
    }
    // The browser takes its time; the caller's thread waits for it, with nothing of this host locked.
    if (delay > runtime::Duration{0}) clock_->sleep_for(delay);

    std::lock_guard lock(mutex_);
    std::int32_t result = ax::error::success;
    if (!trusted_) {
        result = ax::error::api_disabled;
    } else if (auto fault = take_fault(false, attribute, element.node)) {
        result = *fault;
    } else {
        auto found = nodes_.find(element.node);
        result = answer(found == nodes_.end() ? nullptr : &found->second, element, attribute, out);
    }
    log(AxOperation::copy_attribute, element, attribute, result);
    return result;
}

// A planned fault wins even for an attribute that could not be written anyway. Otherwise the one
// write accepted is a boolean `AXEnhancedUserInterface` on node 0 of a process that has an entry
// in `windows_`.
std::int32_t AccessibilityHost::set_attribute(AxElementKey element, const std::string& attribute,
                                              const AxValue& value) {
    apply_due();
    std::lock_guard lock(mutex_);
    std::int32_t result = ax::error::success;
    if (!trusted_) {
        result = ax::error::api_disabled;
    } else if (auto fault = take_fault(true, attribute, element.node)) {
        result = *fault;
    } else if (element.node != 0 || attribute != "AXEnhancedUserInterface" || value.kind != AxValue::Kind::boolean) {
        result = ax::error::attribute_unsupported;
    } else if (!windows_.contains(element.pid)) {
        result = ax::error::cannot_complete;
    } else {
        enhanced_[element.pid] = value.truth;
    }
    log(AxOperation::set_attribute, element, attribute, result);
    return result;
}

// Trust plays no part here. A planned error comes first; an unknown node, a wrong pid and a node
// without a window id all give the same `failure`.
std::int32_t AccessibilityHost::window_id(AxElementKey element, std::uint32_t& out) {
    apply_due();
    std::lock_guard lock(mutex_);
    std::int32_t result = ax::error::success;
    auto found = nodes_.find(element.node);
    if (window_id_error_) {
        result = *window_id_error_;
    } else if (found == nodes_.end() || found->second.pid != element.pid || !found->second.node.window_id) {
        result = ax::error::failure;
    } else {
        out = *found->second.node.window_id;
    }
    log(AxOperation::window_id, element, {}, result);
    return result;
}

}  // namespace tandrel::platform::sim
