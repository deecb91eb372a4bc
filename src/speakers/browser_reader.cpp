/*
 * Turns a browser's accessibility tree into a roster of meeting participants. A read tries the
 * remembered container first and falls back to walking whole windows, which also renews that
 * container; both walks collect tiles by class, then read each tile's subtree for its name and
 * marks. One limit on time and stopping covers both walks. The cache, the enhanced process and the
 * warn-once flags persist between reads without a lock, so a reader belongs to one thread.
 */
#include "speakers/browser_reader.hpp"

#include "diagnostics/diagnostics.hpp"
#include "platform/accessibility.hpp"
#include "platform/appkit.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tandrel::speakers {
namespace {

namespace ax = ::tandrel::platform::ax;
namespace cf = ::tandrel::platform::cf;
namespace appkit = ::tandrel::platform::appkit;

using platform::Element;

bool has_any(const std::vector<std::string>& classes, std::string_view a, std::string_view b) {
    return std::any_of(classes.begin(), classes.end(), [&](const std::string& c) { return c == a || c == b; });
}

bool is_tile(const Element& element, const meet::Layout& layout) {
    return has_any(element.classes(), layout.tile, layout.own_tile);
}

// Depth first in document order: children pushed in reverse so the first is visited next.
template <typename Item>
void push_children(std::vector<Item>& stack, std::vector<Element> children, const auto& make) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(make(std::move(*it)));
}

}  // namespace

meet::Participant meet::read_tile(const Element& tile, const Layout& layout, const platform::ReadLimit& limit) {
    Participant participant;
    std::vector<Element> stack{tile};
    // The tile itself is visited first, so marks on it count too. The walk goes on after the name
    // is found because marks can sit deeper; past 400 nodes, what was gathered stands.
    for (std::size_t budget = platform::kTileBudget; budget > 0 && !stack.empty() && !limit.reached(); --budget) {
        Element element = std::move(stack.back());
        stack.pop_back();
        for (const auto& c : element.classes()) {
            if (c == layout.own_tile) participant.is_self = true;
            if (c == layout.speaking) participant.speaking = true;
        }
        if (!participant.name) {
            // A text that makes no name leaves the field empty, so the next text gets its turn.
            if (auto text = element.text()) participant.name = tile_name(*text);
        }
        push_children(stack, element.children(), [](Element e) { return e; });
    }
    return participant;
}

namespace platform {

BrowserReader::BrowserReader(std::string bundle_id, std::uint32_t window_id)
    : BrowserReader(std::move(bundle_id), window_id, dump_path_from_environment(), runtime::current_clock()) {}

BrowserReader::BrowserReader(std::string bundle_id, std::uint32_t window_id,
                             std::optional<std::filesystem::path> dump_path, std::shared_ptr<runtime::Clock> clock)
    : bundle_id_(std::move(bundle_id)), window_id_(window_id), clock_(std::move(clock)) {
    if (dump_path) dump_.emplace(std::move(*dump_path));
}

std::optional<meet::Roster> BrowserReader::read(const meet::Layout& layout, const std::function<bool()>& stopped) {
    // The deadline is set once, so a failed quick read and the full read after it share the same
    // five seconds.
    const ReadLimit limit(clock_, clock_->now() + kReadTimeBudget, stopped);
    std::optional<meet::Roster> roster;
    // Quick reads do not renew the age: a container found at 10 s is still used at 14.9 s, but at
    // 15 s the windows are walked again. A tile appearing outside the container can stay unseen
    // until then.
    if (cache_ && clock_->now() - cache_->found < kContainerLifetime) roster = quick_read(layout, limit);
    if (!roster && !limit.cut()) {
        // Forget the failed or aged container first, so that it is not tried again if the full
        // read finds nothing.
        cache_.reset();
        roster = full_read(layout, limit);
    }
    // A reading cut short may have missed tiles or marks past the cut: it counts as a failed one.
    if (!limit.cut()) return roster;
    if (limit.timed_out() && !warned_slow_read_) {
        diagnostics::write("speakers: a page read took longer than {} s and was stopped", kReadTimeBudget.count());
        warned_slow_read_ = true;
    }
    return std::nullopt;
}

std::optional<meet::Roster> BrowserReader::read_tiles(const std::vector<Element>& tiles, const meet::Layout& layout,
                                                      const ReadLimit& limit) {
    meet::Roster roster;
    for (const auto& tile : tiles) {
        roster.participants.push_back(meet::read_tile(tile, layout, limit));
        // The tile just read may lack its name or speaking mark, and a partial roster would make
        // people look silent or gone, so all of it is dropped.
        if (limit.cut()) return std::nullopt;
    }
    return roster;
}

std::optional<meet::Roster> BrowserReader::quick_read(const meet::Layout& layout, const ReadLimit& limit) {
    std::vector<Element> tiles;
    std::vector<Element> stack{cache_->container};
    for (std::size_t budget = kQuickReadBudget; budget > 0 && !stack.empty() && !limit.reached(); --budget) {
        Element element = std::move(stack.back());
        stack.pop_back();
        if (is_tile(element, layout)) {
            tiles.push_back(std::move(element));
            // A tile's subtree is left to read_tile; descending here could list a nested match as
            // a second participant.
            continue;
        }
        push_children(stack, element.children(), [](Element e) { return e; });
    }
    // No tiles sends read on to the full walk, while running out of nodes alone keeps the tiles
    // found so far.
    if (tiles.empty() || limit.cut()) return std::nullopt;
    return read_tiles(tiles, layout, limit);
}

void BrowserReader::enhance(const Element& application, std::int32_t pid) {
    // Chromium-based browsers build the page's accessibility tree when asked through this
    // attribute. One request per process is enough; a restarted browser has a new pid and is asked
    // again.
    if (enhanced_pid_ == pid) return;
    static constexpr std::string_view kEnhanced = "AXEnhancedUserInterface";
    cf::OwnedString name(cf::CFStringCreateWithBytes(kEnhanced));
    const ax::AXError status = ax::AXUIElementSetAttributeValue(application.get(), name.get(), cf::kCFBooleanTrue());
    if (status != ax::error::success) {
        diagnostics::write("speakers: the browser did not take {}: AXError({})", kEnhanced, status);
    }
    // Recorded after a refusal too, so a browser that refuses is neither asked nor logged again at
    // each read.
    enhanced_pid_ = pid;
}

std::vector<Element> BrowserReader::chosen_windows(const std::vector<Element>& windows) {
    std::vector<Element> chosen;
    for (const auto& window : windows) {
        std::uint32_t id = 0;
        if (ax::AXUIElementGetWindow(window.get(), &id) == ax::error::success && id != 0 && id == window_id_) {
            chosen.push_back(window);
        }
    }
    if (!chosen.empty()) return chosen;
    if (!warned_missing_window_) {
        diagnostics::write("speakers: the recorded window {} is not among the browser's windows, reading the front one",
                           window_id_);
        warned_missing_window_ = true;
    }
    // The whole list goes back in its given order, and full_read stops at the first window with
    // tiles.
    return windows;
}

std::optional<meet::Roster> BrowserReader::full_read(const meet::Layout& layout, const ReadLimit& limit) {
    std::optional<std::int32_t> pid;
    for (const auto& app : appkit::running_applications_with_bundle_identifier(bundle_id_)) {
        if (app.process_identifier > 0) {
            pid = app.process_identifier;
            break;
        }
    }
    if (!pid) return std::nullopt;

    auto application = Element::from(Value::adopt(ax::AXUIElementCreateApplication(*pid)));
    if (!application) return std::nullopt;
    enhance(*application, *pid);

    const std::vector<Element> windows = element_list(*application, "AXWindows");
    if (dump_) {
        const auto since_epoch = clock_->utc_now().time_since_epoch();
        // A clock set before 1970 would give a negative time; it is written as 0.
        const auto wall_ms = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
        dump_->append(wall_ms, dump_lines(windows, kDumpMaxBytes, limit));
    }
    if (limit.cut()) return std::nullopt;

    std::optional<meet::Roster> roster;
    std::optional<Element> container;
    bool cut_short = false;
    for (const auto& window : chosen_windows(windows)) {
        struct Node {
            Element element;
            std::optional<std::size_t> parent;
        };
        std::vector<Node> table;
        std::vector<std::optional<std::size_t>> parents;
        std::vector<std::size_t> tiles;
        // Nodes are numbered as visited, and each keeps its parent's number. A window 0 holding a
        // grid 1 with two tiles gives parents {none, 0, 1, 1} and tiles {2, 3}, from which survey
        // can pick node 1 as the container.
        std::vector<Node> stack{{window, std::nullopt}};
        std::size_t budget = kWindowBudget;
        while (!stack.empty()) {
            if (limit.reached()) return std::nullopt;
            // The budget is per window, and running out is no failure: the tiles found so far are
            // still used.
            if (budget == 0) {
                cut_short = true;
                break;
            }
            --budget;
            Node node = std::move(stack.back());
            stack.pop_back();
            const std::size_t index = table.size();
            const bool tile = is_tile(node.element, layout);
            auto children = tile ? std::vector<Element>{} : node.element.children();
            parents.push_back(node.parent);
            table.push_back(std::move(node));
            if (tile) {
                tiles.push_back(index);
                continue;
            }
            push_children(stack, std::move(children), [index](Element e) { return Node{std::move(e), index}; });
        }
        if (tiles.empty()) continue;

        const auto deepest = meet::survey(parents, tiles);
        std::vector<Element> tile_elements;
        for (std::size_t index : tiles) tile_elements.push_back(table[index].element);
        roster = read_tiles(tile_elements, layout, limit);
        if (!roster) return std::nullopt;
        if (deepest) container = table[*deepest].element;
        break;
    }

    if (cut_short && !warned_stopped_walk_) {
        diagnostics::write("speakers: the page walk stopped at {} nodes, tiles past it are missed", kWindowBudget);
        warned_stopped_walk_ = true;
    }
    if (!roster) return std::nullopt;
    // Without a container the cache stays empty, as read cleared it, and the next read walks the
    // windows again. The age counts from the end of this walk, not its start.
    if (container) cache_ = Cached{std::move(*container), clock_->now()};
    return roster;
}

}  // namespace platform
}  // namespace tandrel::speakers
