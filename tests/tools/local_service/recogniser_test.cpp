// The recogniser of the realtime interface, started and ended the way the service does it: one per
// connection, on connections that come and go at the same moments (the two lanes of a recording).

#include "local_service/hearing.hpp"

#include "diagnostics/capture.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::local_service {
namespace {

struct StartCase {
    const char* name;
    bool model_present;  // false: a folder without a model, so every decoder fails to start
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
    tandrel::testing::TempDir empty;
    const std::string model = c.model_present ? std::string{kRecogniserModel} : empty.path().string();
    diagnostics::Capture capture;
    std::barrier together(kThreads);
    std::atomic<int> heard{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < c.rounds; ++round) {
                together.arrive_and_wait();
                auto hearing = recognising_hearing([&heard](std::string) { ++heard; }, model);
                const std::vector<std::int16_t> silence(1600, 0);
                hearing->audio(silence);
                hearing->commit();
                hearing.reset();
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(heard.load(), 0);
    const auto lines = capture.lines();
    if (c.model_present) {
        EXPECT_TRUE(lines.empty()) << capture.text();
    } else {
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * c.rounds)) << capture.text();
        for (const auto& line : lines) {
            EXPECT_EQ(line, "local service: the speech recogniser could not load its model from " + model);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Recogniser, RecognisersAtOnce,
                         ::testing::Values(StartCase{"the model", true, 2}, StartCase{"no model", false, 200}),
                         [](const auto& info) { return std::string{info.param.model_present ? "Model" : "NoModel"}; });

}  // namespace
}  // namespace tandrel::local_service
