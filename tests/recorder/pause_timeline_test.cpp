/*
 * Checks where media land around pauses and how much recorded time is counted. Two clocks run side
 * by side: integer timestamps given to place() decide what is dropped and how far later media
 * shift, while runtime instants given to start_pause, resume and elapsed decide how much time is
 * left out. A pause's bounds are the highest timestamps placed before start_pause and before
 * resume, so the order of the place calls around them is part of each case.
 */
#include "recorder/pause_timeline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tandrel::recorder::pipeline {
namespace {

using namespace std::chrono_literals;
using Placement = PauseTimeline::Placement;

const runtime::Instant t0{std::chrono::seconds(1'000)};

struct PlaceCase {
    std::int64_t pts;
    Placement expected;
};

// Cases run in order on one timeline. While a pause is open a dropped timestamp can move the
// latest media time, so reordering a list can change what resume records afterwards.
void expect_placements(PauseTimeline& timeline, const std::vector<PlaceCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pts);
        EXPECT_EQ(timeline.place(c.pts), c.expected);
    }
}

TEST(PauseTimeline, APauseCutsItsMediaAndMovesLaterMediaBack) {
    PauseTimeline timeline(t0);
    EXPECT_EQ(timeline.place(10'000), Placement::shifted(0));
    ASSERT_TRUE(timeline.start_pause(t0 + 10s));
    // The last of these timestamps, 12,000, becomes the pause's end when resume is called; the
    // instants t0 + 10s and t0 + 12s play no part in the interval.
    for (std::int64_t pts = 10'020; pts <= 12'000; pts += 20) ASSERT_TRUE(timeline.place(pts).drop) << pts;
    ASSERT_TRUE(timeline.resume(t0 + 12s));
    ASSERT_EQ(timeline.closed_pauses(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{10'000, 12'000}}));

    // The interval excludes its start and includes its end: 10,000 < pts <= 12,000 is dropped,
    // even when it arrives after the resume. So 12,001 lands at 10,001, just behind the last kept
    // 10,000, without overlapping it.
    expect_placements(timeline, {
                                    {11'000, Placement::dropped()},
                                    {12'000, Placement::dropped()},    // the end itself lies in the pause
                                    {12'020, Placement::shifted(2'000)},  // lands at 10,020
                                    {9'990, Placement::shifted(0)},     // stamped before the pause
                                    {10'000, Placement::shifted(0)},    // the start itself passes
                                    {12'001, Placement::shifted(2'000)},
                                });
}

TEST(PauseTimeline, ShiftsAddUpOverSeveralPauses) {
    PauseTimeline timeline(t0);
    // Both instants are t0 because only the placed timestamps shape the interval. An ASSERT in
    // here leaves the lambda, not the test.
    auto pause_over = [&](std::int64_t from, std::int64_t to) {
        (void)timeline.place(from);
        ASSERT_TRUE(timeline.start_pause(t0));
        (void)timeline.place(to);
        ASSERT_TRUE(timeline.resume(t0));
    };
    pause_over(1'000, 1'500);
    // This pause adds 1,250 to the first one's 500. Its start, 3,000, still passes with the
    // earlier shift and lands at 2,500; 4,251 less 1,750 lands at 2,501, directly after it.
    pause_over(3'000, 4'250);
    expect_placements(timeline, {
                                    {900, Placement::shifted(0)},
                                    {1'200, Placement::dropped()},
                                    {2'000, Placement::shifted(500)},
                                    {3'000, Placement::shifted(500)},
                                    {4'000, Placement::dropped()},
                                    {4'251, Placement::shifted(1'750)},
                                    {90'000, Placement::shifted(1'750)},
                                });
}

TEST(PauseTimeline, WhileOpenEverythingNewerThanItsStartIsDroppedAndOlderMediaPass) {
    PauseTimeline timeline(t0);
    (void)timeline.place(5'000);
    ASSERT_TRUE(timeline.start_pause(t0));
    EXPECT_TRUE(timeline.paused());
    // 4,000 is placed last, yet the closed pause ends at 5,001: the latest media time is a
    // maximum, not the most recent argument.
    expect_placements(timeline, {
                                    {5'001, Placement::dropped()},
                                    {5'000, Placement::shifted(0)},
                                    {4'000, Placement::shifted(0)},
                                });
    // Dropped media still advance the latest media time, so the closed pause reaches them.
    ASSERT_TRUE(timeline.resume(t0));
    EXPECT_EQ(timeline.closed_pauses().back(), (std::pair<std::int64_t, std::int64_t>{5'000, 5'001}));
}

TEST(PauseTimeline, RefusalsChangeNothing) {
    PauseTimeline timeline(t0);
    EXPECT_FALSE(timeline.start_pause(t0)) << "no media has been placed yet";
    EXPECT_FALSE(timeline.paused());
    EXPECT_FALSE(timeline.resume(t0 + 1s));
    EXPECT_EQ(timeline.elapsed(t0 + 2s), 2s) << "a refused resume excludes nothing";

    (void)timeline.place(100);
    ASSERT_TRUE(timeline.start_pause(t0 + 2s));
    EXPECT_FALSE(timeline.start_pause(t0 + 3s)) << "already paused";
    EXPECT_TRUE(timeline.resume(t0 + 4s));
    EXPECT_FALSE(timeline.resume(t0 + 5s));
    // Six seconds less the pause from 2 s to 4 s. Had the refused start at 3 s moved the
    // beginning, this would be 5 s; had the refused resume at 5 s moved the end, it would be 3 s.
    EXPECT_EQ(timeline.elapsed(t0 + 6s), 4s);
}

TEST(PauseTimeline, APauseWithoutNewMediaLeavesNoIntervalButStillCountsAsPausedTime) {
    PauseTimeline timeline(t0);
    (void)timeline.place(2'000);
    ASSERT_TRUE(timeline.start_pause(t0 + 2s));
    // The latest timestamp is still 2,000, so the interval would run from 2,000 to 2,000 and is
    // not kept. The five seconds on the other clock are excluded all the same: 8 s - 5 s = 3 s.
    ASSERT_TRUE(timeline.resume(t0 + 7s));
    EXPECT_TRUE(timeline.closed_pauses().empty());
    EXPECT_EQ(timeline.place(2'020), Placement::shifted(0));
    EXPECT_EQ(timeline.elapsed(t0 + 8s), 3s);
}

TEST(PauseTimeline, ElapsedTimeHoldsStillDuringAPauseAndNeverGoesNegative) {
    PauseTimeline timeline(t0);
    (void)timeline.place(0);
    EXPECT_EQ(timeline.elapsed(t0 + 3s), 3s);
    ASSERT_TRUE(timeline.start_pause(t0 + 3s));
    for (auto at : {3s, 4s, 60s}) EXPECT_EQ(timeline.elapsed(t0 + at), 3s) << at.count();
    ASSERT_TRUE(timeline.resume(t0 + 60s));
    // The 57 s pause is subtracted from 60 s, so the count goes on from 3 s without a jump at the
    // resume.
    EXPECT_EQ(timeline.elapsed(t0 + 60s), 3s);
    EXPECT_EQ(timeline.elapsed(t0 + 61s), 4s);
    // Instants before the creation or the pause's start count as no time at all.
    EXPECT_EQ(timeline.elapsed(t0 - 5s), 0s);
    PauseTimeline other(t0);
    (void)other.place(0);
    ASSERT_TRUE(other.start_pause(t0 + 5s));
    EXPECT_EQ(other.elapsed(t0 + 1s), 1s);
    // The resume lies 3 s before the start at 5 s. Subtracting that negative length as it stands
    // would raise the elapsed time at 10 s to 13 s, so it has to count as zero.
    ASSERT_TRUE(other.resume(t0 + 2s));
    EXPECT_EQ(other.elapsed(t0 + 10s), 10s) << "a resume before its pause began excluded nothing";
}

TEST(PauseTimeline, ExtremeTimesNeitherWrapNorCrash) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    PauseTimeline timeline(t0);
    (void)timeline.place(lo);
    ASSERT_TRUE(timeline.start_pause(t0));
    EXPECT_TRUE(timeline.place(hi - 1).drop);
    ASSERT_TRUE(timeline.resume(t0));
    // The pause runs from lo to hi - 1, a length of 2^64 - 2 that a signed 64-bit shift cannot
    // hold. Stopping at hi - 1 leaves hi as the one timestamp beyond the end.
    const Placement last = timeline.place(hi);
    EXPECT_FALSE(last.drop);
    EXPECT_EQ(last.shift, hi) << "a shift beyond the 64-bit range saturates";
}

}  // namespace
}  // namespace tandrel::recorder::pipeline
