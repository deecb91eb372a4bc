// The recogniser of the realtime interface, started and ended the way the service does it: one per
// connection, on connections that come and go at the same moments (the two lanes of a recording).

#include "local_service/hearing.hpp"

#include "diagnostics/capture.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace tandrel::local_service
