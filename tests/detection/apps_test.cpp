/*
 * Checks how an audio process is traced to a row of the call application table. A small in-memory
 * process tree supplies the parent and responsible relations that resolve_call_app is given, so no
 * real process is consulted. The cases go from a direct match on the bundle id, through the walk
 * up the parents and its limits, to WebKit helpers, where the responsible process is asked first.
 */
#include "detection/apps.hpp"

#include "platform/sim/host.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tandrel::detection::apps {
namespace {

namespace sim = platform::sim;

// A process tree for the relations: pid -> (bundle id, parent pid, responsible pid).
struct Node {
    // nullptr: a process without a bundle identifier.
    Node(const char* id = nullptr, std::int32_t parent_pid = 1, std::optional<std::int32_t> responsible_pid = std::nullopt)
        : bundle_id(id), parent(parent_pid), responsible(responsible_pid) {}
    // Not owned: the tests pass string literals, which outlive the tree.
    const char* bundle_id;
    std::int32_t parent;
    std::optional<std::int32_t> responsible;
};

// Holds the nodes and hands out the two relations as callables. Both capture this, so the tree
// must outlive them and must not be moved while they are in use.
class Tree {
public:
    explicit Tree(std::map<std::int32_t, Node> nodes) : nodes_(std::move(nodes)) {}

    ProcessRelation parent() const {
        return [this](std::int32_t pid) -> std::optional<AudioProcess> {
            // Counted before the lookup, so a question that finds no parent counts too. It is
            // mutable because the relation comes from a const method.
            ++parent_calls;
            auto it = nodes_.find(pid);
            // Pid 1 is launchd and ends the walk, so a parent below 2 is reported as none.
            if (it == nodes_.end() || it->second.parent < 2) return std::nullopt;
            return described(it->second.parent);
        };
    }
    ProcessRelation responsible() const {
        return [this](std::int32_t pid) -> std::optional<AudioProcess> {
            auto it = nodes_.find(pid);
            if (it == nodes_.end() || !it->second.responsible) return std::nullopt;
            return described(*it->second.responsible);
        };
    }
    AudioProcess process(std::int32_t pid) const { return described(pid); }

    mutable int parent_calls = 0;

private:
    // A pid missing from the tree still yields a process, just without a bundle id. That lets a
    // node name a responsible process that is no node itself, as the test with this program's own
    // pid does.
    AudioProcess described(std::int32_t pid) const {
        auto it = nodes_.find(pid);
        if (it == nodes_.end() || it->second.bundle_id == nullptr) return AudioProcess{std::nullopt, pid};
        return AudioProcess{std::string(it->second.bundle_id), pid};
    }
    std::map<std::int32_t, Node> nodes_;
};

std::string resolved(const Tree& tree, const AudioProcess& process) {
    const auto* row = resolve_call_app(process, tree.parent(), tree.responsible());
    return row ? std::string(row->name) : "none";
}

TEST(CallAppById, MatchesExactlyOnly) {
    ASSERT_NE(call_app_by_id("us.zoom.xos"), nullptr);
    EXPECT_EQ(call_app_by_id("us.zoom.xos")->name, "Zoom");
    EXPECT_EQ(call_app_by_id("US.ZOOM.XOS"), nullptr);
    EXPECT_EQ(call_app_by_id("us.zoom.xos "), nullptr);
    EXPECT_EQ(call_app_by_id("us.zoom.CptHost"), nullptr);  // aliases are not rows
    EXPECT_EQ(call_app_by_id("tandrel.screen"), nullptr);
    // Pins the size of the table, so adding or removing a row must be matched here.
    EXPECT_EQ(CALL_APPS.size(), 24u);
}

// Pid 3000 is not in the tree, so both relations answer nullopt and the bundle id alone decides.
// For "com.google.Chrome.beta.helper" the prefix "com.google.Chrome." fits as well, yet the more
// specific Beta row has to win.
TEST(ResolveCallApp, MatchesByIdPrefixAndAlias) {
    sim::ScopedHost host;
    const Tree tree{{{2000, {"com.google.Chrome", 1}}}};
    struct Case {
        const char* bundle_id;
        const char* name;
    };
    const Case cases[] = {
        {"us.zoom.xos", "Zoom"},
        {"us.zoom.CptHost", "Zoom"},
        {"us.zoom.ZoomHybridConf", "Zoom"},
        {"com.apple.avconferenced", "FaceTime"},
        {"com.google.Chrome.helper.renderer", "Google Chrome"},
        {"com.google.Chrome.beta.helper", "Google Chrome Beta"},
        {"us.zoom.xos.helper", "Zoom"},
        {"com.microsoft.teams2x", "none"},
        {"com.google.Chromeium", "none"},  // no "." after the prefix, and its parent is launchd
        {"US.ZOOM.XOS", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolved(tree, {c.bundle_id, 3000}), c.name) << c.bundle_id;
}

// An ancestor is examined when the process has no bundle id, as with 11, and also when its id
// matches no row, as with 21.
TEST(ResolveCallApp, WalksUpThroughParents) {
    sim::ScopedHost host;
    const Tree tree{{
        {10, {"com.microsoft.teams2", 1}},
        {11, {nullptr, 10}},
        {20, {"com.google.Chrome", 1}},
        {21, {"com.google.Chromeium", 20}},
        {30, {"org.example.shell", 1}},
        {31, {nullptr, 30}},
    }};
    EXPECT_EQ(resolved(tree, tree.process(11)), "Microsoft Teams");
    EXPECT_EQ(resolved(tree, tree.process(21)), "Google Chrome");  // goes on with the parent
    EXPECT_EQ(resolved(tree, tree.process(31)), "none");           // reaches launchd
}

TEST(ResolveCallApp, ExaminesAtMostEightAncestors) {
    sim::ScopedHost host;
    // A chain 100 <- 101 <- ... <- 100+depth whose top is Zoom; the walk starts at the bottom.
    auto chain = [](int depth) {
        std::map<std::int32_t, Node> nodes;
        // Indexing the map first builds a default Node, which is why all of the constructor's
        // arguments have defaults.
        nodes[100] = {"us.zoom.xos", 1};
        for (int i = 1; i <= depth; ++i) nodes[100 + i] = {nullptr, 100 + i - 1};
        return Tree{nodes};
    };
    const auto eight = chain(8);
    // From 108 up to 100 there are eight parents, the last of them Zoom. From 109 it would be the
    // ninth, one past the limit.
    EXPECT_EQ(resolved(eight, eight.process(108)), "Zoom");
    const auto nine = chain(9);
    EXPECT_EQ(resolved(nine, nine.process(109)), "none");
}

TEST(ResolveCallApp, EndsALoopingChain) {
    sim::ScopedHost host;
    const Tree tree{{{40, {nullptr, 41}}, {41, {nullptr, 42}}, {42, {nullptr, 40}}}};
    EXPECT_EQ(resolved(tree, tree.process(40)), "none");
    // The walk asks for the parents of 40, 41 and 42, then meets 40 again and stops. Running on to
    // the limit of eight would make more calls.
    EXPECT_EQ(tree.parent_calls, 3);
}

// The tree separates the sources by precedence: 51 follows its responsible process although its
// parent is launchd, 54 has none and takes its parent, and 53 has neither and falls back to the
// alias. For 55 the responsible process 56 has no id, so the walk continues to its parent 50.
TEST(ResolveCallApp, WebKitHelpersSpeakForTheirResponsibleProcess) {
    sim::ScopedHost host;
    const auto own = host->own_pid();
    const Tree tree{{
        {50, {"com.apple.Safari", 1}},
        {51, {"com.apple.WebKit.WebContent", 1, 50}},
        {52, {"com.apple.WebKit.WebContent", 1, own}},
        {53, {"com.apple.WebKit.GPU", 1}},
        {54, {"com.apple.WebKit.WebContent", 20}},
        {20, {"com.google.Chrome", 1}},
        {55, {"com.apple.WebKit.WebContent", 1, 56}},
        {56, {nullptr, 50}},  // a responsible process without a bundle id walks up from itself
    }};
    EXPECT_EQ(resolved(tree, tree.process(51)), "Safari");
    EXPECT_EQ(resolved(tree, tree.process(52)), "none");  // this program's own web view
    EXPECT_EQ(resolved(tree, tree.process(53)), "Safari");  // no responsible: the alias applies
    EXPECT_EQ(resolved(tree, tree.process(54)), "Google Chrome");  // no responsible: its parent
    EXPECT_EQ(resolved(tree, tree.process(55)), "Safari");
}

}  // namespace
}  // namespace tandrel::detection::apps
