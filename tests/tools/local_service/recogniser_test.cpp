// The recogniser of the realtime interface, started and ended the way the service does it: one per
// connection, on connections that come and go at the same moments (the two lanes of a recording), and ended
// on the service's one thread, which must not wait for a decoder.

#include "local_service/hearing.hpp"

#include "diagnostics/capture.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::local_service {
namespace {

// A model folder of the recogniser's layout that loads quickly: the installed acoustic model, the installed
// language model of phones and a dictionary of a few words.
std::string small_model(const std::filesystem::path& folder) {
    const std::filesystem::path installed{kRecogniserModel};
    std::filesystem::create_directory_symlink(installed / "en-us", folder / "en-us");
    std::filesystem::create_symlink(installed / "en-us-phone.lm.bin", folder / "en-us.lm.bin");
    std::ofstream(folder / "cmudict-en-us.dict") << "good G UH D\nmorning M AO R N IH NG\nthe DH AH\n";
    return folder.string();
}

struct StartCase {
    const char* name;
    bool loads;  // false: a folder without a model, so every decoder fails to start
    int rounds;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class RecognisersAtOnce : public ::testing::TestWithParam<StartCase> {};

// Decoders that start and end at once, from several threads, round after round, all end: the speech library's
// start and end touch state of the whole process (its log file among it). One that cannot load its model says
// so and hears nothing.
TEST_P(RecognisersAtOnce, AllEnd) {
    constexpr int kThreads = 4;
    const auto& c = GetParam();
    tandrel::testing::TempDir folder;
    const std::string model = c.loads ? small_model(folder.path()) : folder.path().string();
    diagnostics::Capture capture;
    std::barrier together(kThreads);
    std::atomic<int> heard{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const std::vector<std::int16_t> silence(1600, 0);
            for (int round = 0; round < c.rounds; ++round) {
                together.arrive_and_wait();
                auto hearing = recognising_hearing([&heard](std::string) { ++heard; }, model);
                hearing->audio(silence);
                hearing->commit();
                hearing.reset();
                join_ending_recognisers();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(heard.load(), 0);
    const auto lines = capture.lines();
    if (c.loads) {
        EXPECT_TRUE(lines.empty()) << capture.text();
    } else {
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * c.rounds)) << capture.text();
        for (const auto& line : lines) {
            EXPECT_EQ(line, "local service: the speech recogniser could not load its model from " + model);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recogniser, RecognisersAtOnce,
                         ::testing::Values(StartCase{"decoders that start", true, 8},
                                           StartCase{"decoders that cannot load a model", false, 50}),
                         [](const auto& info) { return std::string{info.param.loads ? "Loading" : "NotLoading"}; });

// A connection that ends while its decoder is still loading ends at once: the service's one thread ends it.
// No decoder can start while the test holds the speech library, so the worker is provably still loading
// when the end returns.
TEST(Recogniser, EndWaitsForNoLoadingDecoder) {
    tandrel::testing::TempDir folder;
    const std::string model = small_model(folder.path());
    std::atomic<int> heard{0};
    auto held = hold_recognisers();
    auto hearing = recognising_hearing([&heard](std::string) { ++heard; }, model);
    hearing->audio(std::vector<std::int16_t>(1600, 0));
    hearing->commit();
    std::promise<void> ended;
    auto end_returned = ended.get_future();
    std::thread ending([&] {
        hearing.reset();
        ended.set_value();
    });
    // The bound only turns an end that waits for the load into a failure instead of a hang.
    const bool returned = end_returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    held.unlock();
    ending.join();
    join_ending_recognisers();
    EXPECT_TRUE(returned) << "the end waited for the decoder to load";
    EXPECT_EQ(heard.load(), 0);
}

}  // namespace
}  // namespace tandrel::local_service
