// Reads a meeting page of 49 tiles in a browser window of 20,000 accessibility elements on the simulated
// host: a full read (the whole window walked, up to its budget) and a cached read (only the grid that
// holds the tiles). The host answers every attribute read through the same stand-in calls the program
// makes on the real system, so the figures are the reader's own cost plus that of the calls.

#include "diagnostics/capture.hpp"
#include "platform/host_accessibility.hpp"
#include "platform/sim/accessibility_host.hpp"
#include "platform/sim/host.hpp"
#include "platform/sim/meet_page.hpp"
#include "runtime/clock.hpp"
#include "speakers/browser_reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace tandrel::speakers::platform {
namespace {

namespace sim = ::tandrel::platform::sim;

constexpr const char* kChrome = "com.google.Chrome";
constexpr std::int32_t kPid = 900;
constexpr std::size_t kTiles = 49;
constexpr std::size_t kElements = 20'000;

struct Page {
    Page() {
        host->add_process({.pid = kPid, .bundle_id = kChrome});
        ax->set_trusted(true);
        ax->keep_calls(false);
        std::vector<sim::MeetTile> tiles;
        for (std::size_t i = 0; i < kTiles; ++i) {
            tiles.push_back({.name = "Participant " + std::to_string(i + 1), .self = i == 0, .speaking = i == 7});
        }
        // The page's other parts before the grid and after it; the rest of the 20,000 after it.
        auto page = sim::MeetPage::build(*ax, kPid, {.window_id = 41, .filler_before = 6'000}, tiles);
        const std::size_t so_far = ax->node_count();
        sim::add_filler(*ax, kPid, page.window, kElements - so_far);
    }

    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();  // the cache never ages
    sim::ScopedHost host{clock};
    std::shared_ptr<sim::AccessibilityHost> ax = std::make_shared<sim::AccessibilityHost>(clock);
    ::tandrel::platform::AccessibilityInstallation installed{ax};
    diagnostics::Capture quiet;  // the walk's one-time warning
};

void BM_FullRead(benchmark::State& state) {
    Page page;
    for (auto _ : state) {
        BrowserReader reader(kChrome, 41, std::nullopt, page.clock);
        auto roster = reader.read(meet::MEET_LAYOUT);
        if (!roster || roster->participants.size() != kTiles) state.SkipWithError("the tiles were not found");
        benchmark::DoNotOptimize(roster);
    }
    state.counters["elements"] = static_cast<double>(page.ax->node_count());
}

void BM_CachedRead(benchmark::State& state) {
    Page page;
    BrowserReader reader(kChrome, 41, std::nullopt, page.clock);
    if (!reader.read(meet::MEET_LAYOUT)) state.SkipWithError("the first read found nothing");
    page.ax->clear_calls();
    for (auto _ : state) {
        auto roster = reader.read(meet::MEET_LAYOUT);
        if (!roster || roster->participants.size() != kTiles) state.SkipWithError("the tiles were not found");
        benchmark::DoNotOptimize(roster);
    }
    if (page.ax->reads_of("AXWindows") != 0) state.SkipWithError("a cached read walked the whole window");
    state.counters["elements"] = static_cast<double>(page.ax->node_count());
}

BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandrel::speakers::platform

BENCHMARK_MAIN();
