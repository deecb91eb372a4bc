/*
 * Checks where diagnostic lines go: to standard error by default, or into the newest living
 * Capture. Captures nest by scope, so each test reads a capture's lines before its block ends and
 * the previous destination takes over again.
 */
#include "diagnostics/capture.hpp"
#include "diagnostics/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tandrel::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(Diagnostics, writes_the_line_exactly_as_worded_to_standard_error) {
    ::testing::internal::CaptureStderr();
    // Without arguments the braces must come out as they stand; formatting this text would fail
    // for want of values.
    write("could not write {} as {}");
    write("could not write {}: {}", "/tmp/x", "no space left");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "could not write {} as {}\ncould not write /tmp/x: no space left\n");
}

TEST(Diagnostics, a_capture_takes_the_lines_instead_of_standard_error) {
    ::testing::internal::CaptureStderr();
    {
        Capture capture;
        write("first");
        // An empty message is still a line, so it appears as an empty element and as a bare
        // newline in the text.
        write("");
        EXPECT_THAT(capture.lines(), ElementsAre("first", ""));
        EXPECT_EQ(capture.text(), "first\n\n");
    }
    write("after");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after\n");
}

TEST(Diagnostics, the_newest_capture_receives_until_it_is_released) {
    Capture outer;
    write("one");
    {
        Capture inner;
        write("two");
        EXPECT_THAT(inner.lines(), ElementsAre("two"));
    }
    write("three");
    EXPECT_THAT(outer.lines(), ElementsAre("one", "three"));
}

TEST(Diagnostics, lines_from_many_threads_arrive_whole) {
    Capture capture;
    std::vector<std::string> expected;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 200; ++i) expected.push_back(fmt::format("writer {} line {}", t, i));
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) write("writer {} line {}", t, i);
        });
    }
    // Join first, so that all 800 lines are in before they are read. The threads interleave
    // freely, hence the comparison without order; a torn or mixed line would match no expected
    // one.
    for (std::thread& writer : writers) writer.join();
    EXPECT_THAT(capture.lines(), UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace tandrel::diagnostics
