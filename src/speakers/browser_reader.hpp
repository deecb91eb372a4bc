#pragma once

// Reads a Google Meet page shown in a browser through the Accessibility interface: the participant tiles,
// each with its name, whether it is the user's own and whether it shows the speaking indicator.
//
// A full read walks the browser's windows (the recorded one when it is among them) and remembers the
// deepest element holding every tile, the grid container; for five seconds after that, reads walk only the
// container. Lives on the speaker watcher's thread; holds no lock. Accessibility calls block that thread
// while the browser answers.

#include "runtime/clock.hpp"
#include "speakers/element.hpp"
#include "speakers/meet.hpp"
#include "speakers/page_dump.hpp"
#include "speakers/read_limit.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tandrel::speakers::platform {

// Node budgets of the walks.
inline constexpr std::size_t kQuickReadBudget = 3'000;
inline constexpr std::size_t kWindowBudget = 12'000;
inline constexpr std::size_t kTileBudget = 400;
// How long a found container is walked instead of the whole window.
inline constexpr std::chrono::seconds kContainerLifetime{5};
// How long one reading of the page may take: a browser that answers this slowly fails the reading.
inline constexpr std::chrono::seconds kReadTimeBudget{5};

class BrowserReader {
public:
    // The dump path comes from TANDREL_DESKTOP_SPEAKERS_DUMP, read once here. Times are the calling
    // context's clock.
    BrowserReader(std::string bundle_id, std::uint32_t window_id);
    // The same with the dump path given (none: no dump) and the clock given.
    BrowserReader(std::string bundle_id, std::uint32_t window_id, std::optional<std::filesystem::path> dump_path,
                  std::shared_ptr<runtime::Clock> clock);

    // One reading of the page; none when the browser does not run, has no readable window or no tiles,
    // or when the reading ends early (`stopped` answers true, or the time budget is used up).
    std::optional<meet::Roster> read(const meet::Layout& layout, const std::function<bool()>& stopped = {});

private:
    struct Cached {
        Element container;
        runtime::Instant found;
    };

    std::optional<meet::Roster> quick_read(const meet::Layout& layout, const ReadLimit& limit);
    std::optional<meet::Roster> full_read(const meet::Layout& layout, const ReadLimit& limit);
    std::optional<meet::Roster> read_tiles(const std::vector<Element>& tiles, const meet::Layout& layout,
                                           const ReadLimit& limit);
    void enhance(const Element& application, std::int32_t pid);
    std::vector<Element> chosen_windows(const std::vector<Element>& windows);

    std::string bundle_id_;
    std::uint32_t window_id_;
    std::shared_ptr<runtime::Clock> clock_;
    std::optional<DumpFile> dump_;
    std::optional<std::int32_t> enhanced_pid_;
    std::optional<Cached> cache_;
    bool warned_stopped_walk_ = false;
    bool warned_missing_window_ = false;
    bool warned_slow_read_ = false;
};

}  // namespace tandrel::speakers::platform

namespace tandrel::speakers::meet {

// The tile's name (its first static text that makes one), and whether any element within the first
// kTileBudget visited carries the own-tile or the speaking class. The walk ends early at the limit.
Participant read_tile(const platform::Element& tile, const Layout& layout, const platform::ReadLimit& limit = {});

}  // namespace tandrel::speakers::meet
