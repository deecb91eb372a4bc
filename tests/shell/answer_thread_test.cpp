#include "shell/answer_thread.hpp"

#include "diagnostics/capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::shell {
namespace {

TEST(AnswerThread, RunsAnswersInOrderOffTheCallingThreadAndGoesOnAfterOneThrows) {
    diagnostics::Capture capture;
    std::vector<std::string> ran;  // written only on the answer thread until `done` is set
    std::promise<void> done;
    const auto caller = std::this_thread::get_id();
    bool off_caller = true;
    {
        AnswerThread answers;
        ASSERT_TRUE(answers.post([&] {
            off_caller = std::this_thread::get_id() != caller;
            ran.push_back("first");
        }));
        ASSERT_TRUE(answers.post([] { throw std::runtime_error("no window to answer to"); }));
        ASSERT_TRUE(answers.post([&] { ran.push_back("third"); done.set_value(); }));
        done.get_future().wait();
        answers.stop();
        EXPECT_FALSE(answers.post([&] { ran.push_back("after the stop"); }));
    }
    EXPECT_TRUE(off_caller);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"a dialog's answer failed: no window to answer to"}));
}

TEST(AnswerThread, AnAnswerThatEndsItsOwnerStillLetsTheQueuedAnswersRun) {
    // An answer may end the application, whose backend owns the thread: the thread cannot wait for itself,
    // and what it still runs must not reach the owner that is gone.
    auto answers = std::make_unique<AnswerThread>();
    std::promise<void> gate;
    std::promise<std::string> last;
    ASSERT_TRUE(answers->post([&] {
        gate.get_future().wait();
        answers.reset();
    }));
    ASSERT_TRUE(answers->post([&] { last.set_value("the queued answer ran"); }));
    gate.set_value();
    auto result = last.get_future();
    EXPECT_EQ(result.get(), "the queued answer ran");
    EXPECT_EQ(answers, nullptr);
}

}  // namespace
}  // namespace tandrel::shell
