#pragma once

// The simulated host's accessibility side: whether this program is trusted (and the prompts it asked
// for), and the accessibility trees of applications: per process an application element whose
// "AXWindows" are the roots of trees of nodes. A node's children are edges, so a tree may hold cycles and
// an element may appear under several parents. Tests shape the trees, plan failing or slow attribute
// reads, and schedule changes on the host's clock (virtual in tests):
//
//   auto ax = std::make_shared<sim::AccessibilityHost>(clock);
//   platform::AccessibilityInstallation installed{ax};
//   auto window = ax->add_window(900, {.role = "AXWindow", .window_id = 41});
//   auto text = ax->add_node(900, {.role = "AXStaticText", .value = "Ann"}, window);
//   ax->at(std::chrono::seconds(3), [](sim::AccessibilityHost& h) { h.set_trusted(true); });
//
// Changes scheduled with `at` take effect on the first call into this host at or after their time. A read
// delay makes every attribute read wait that long on the host's clock before it answers, on the caller's
// thread, as a browser that is slow to answer does. Every call is logged with its time.

#include "platform/host_accessibility.hpp"
#include "runtime/clock.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

struct AxNode {
    std::optional<std::string> role{};  // "AXRole"
    std::optional<std::string> value{};  // "AXValue"
    std::optional<std::string> title{};  // "AXTitle"
    std::optional<std::string> description{};  // "AXDescription"
    std::optional<std::vector<std::string>> classes{};  // "AXDOMClassList"
    std::optional<std::uint32_t> window_id{};  // what the private window-id call answers for it
};

enum class AxOperation { is_trusted, is_trusted_with_prompt, copy_attribute, set_attribute, window_id };

struct AxCall {
    AxOperation operation;
    AxElementKey element;
    std::string attribute;
    std::int32_t result = 0;
    runtime::Instant at;
};

class AccessibilityHost final : public HostAccessibility {
public:
    explicit AccessibilityHost(std::shared_ptr<runtime::Clock> clock = runtime::real_clock());

    const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }
    // The instant `at` counts from.
    runtime::Instant created_at() const { return started_; }

    // Trust; a prompt asked for while untrusted is counted (the user answers later, with set_trusted).
    void set_trusted(bool trusted);
    std::size_t prompts_shown() const;

    // Trees. Node ids are unique across processes and never 0 (0 is the application element).
    std::uint64_t add_window(std::int32_t pid, AxNode node);
    // Appended as the parent's last child.
    std::uint64_t add_node(std::int32_t pid, AxNode node, std::uint64_t parent);
    // One more child edge (an element shown twice, or an ancestor: a cycle).
    void add_edge(std::uint64_t parent, std::uint64_t child);
    // A value in the parent's "AXChildren" that is not an element.
    void add_stray_child(std::uint64_t parent, AxValue value);
    void change(std::uint64_t node, const std::function<void(AxNode&)>& edit);
    // The process's windows go away (its "AXWindows" becomes empty); reads of its nodes then fail.
    void close_windows(std::int32_t pid);
    std::size_t node_count() const;

    // The application's "AXEnhancedUserInterface" as last set.
    std::optional<bool> enhanced(std::int32_t pid) const;

    // Faults: reads (or writes) of the attribute, optionally of one node only, answer the error; a count
    // of 0 means every time.
    void fail_reads(std::string attribute, std::int32_t error, std::optional<std::uint64_t> node = {},
                    std::size_t count = 0);
    void fail_writes(std::string attribute, std::int32_t error, std::size_t count = 0);
    void fail_window_ids(std::int32_t error);
    void set_read_delay(runtime::Duration delay);

    // A change that takes effect `after` the host's creation.
    void at(runtime::Duration after, std::function<void(AccessibilityHost&)> change);

    std::vector<AxCall> calls() const;
    std::size_t reads_of(const std::string& attribute) const;
    void clear_calls();
    // Whether calls are logged (on by default; the benchmarks turn it off). Reads are counted either way.
    void keep_calls(bool keep);

    // HostAccessibility
    bool is_process_trusted() override;
    bool is_process_trusted_with_prompt(bool prompt) override;
    std::int32_t copy_attribute(AxElementKey element, const std::string& attribute, AxValue& out) override;
    std::int32_t set_attribute(AxElementKey element, const std::string& attribute, const AxValue& value) override;
    std::int32_t window_id(AxElementKey element, std::uint32_t& out) override;

private:
    struct Stored {
        std::int32_t pid = 0;
        AxNode node;
        std::vector<AxValue> children;  // elements and strays, in order
    };
    struct Fault {
        std::string attribute;
        std::int32_t error = 0;
        std::optional<std::uint64_t> node{};
        std::size_t remaining = 0;  // 0: every time
        bool write = false;
    };
    struct Change {
        runtime::Instant due;
        std::uint64_t order = 0;
        std::function<void(AccessibilityHost&)> run;
    };

    void apply_due();
    std::optional<std::int32_t> take_fault(bool write, const std::string& attribute, std::uint64_t node);
    std::int32_t answer(const Stored* stored, AxElementKey element, const std::string& attribute, AxValue& out) const;
    void log(AxOperation operation, AxElementKey element, std::string attribute, std::int32_t result);

    const std::shared_ptr<runtime::Clock> clock_;
    const runtime::Instant started_;
    mutable std::mutex mutex_;
    bool trusted_ = false;
    std::size_t prompts_ = 0;
    std::uint64_t next_node_ = 1;
    std::map<std::uint64_t, Stored> nodes_;
    std::map<std::int32_t, std::vector<std::uint64_t>> windows_;
    std::map<std::int32_t, bool> enhanced_;
    std::vector<Fault> faults_;
    std::optional<std::int32_t> window_id_error_{};
    runtime::Duration read_delay_{0};
    std::vector<Change> changes_;
    std::uint64_t next_change_ = 0;
    bool keep_calls_ = true;
    std::vector<AxCall> calls_;
    std::map<std::string, std::size_t> reads_;
};

}  // namespace tandrel::platform::sim
