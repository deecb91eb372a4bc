// The retry loops on virtual time: the waits between attempts, what is retried, and the rule that
// failures count only once the capture has finished.

#include "upload/outcome.hpp"
#include "upload/retry.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tandrel::upload {
namespace {

using auth::api::ApiError;
using auth::api::ApiResult;
using namespace std::chrono_literals;
using uploader::Attempts;
using uploader::Elapsed;
using records::FileProgress;
using uploader::UploadOutcome;
using uploader::UploadPolicy;
using Seconds = std::vector<double>;

// Runs one retry loop on a virtual clock and records when each attempt was made.
class RetryClock : public ::testing::Test {
protected:
    // `answer(n)` gives the outcome of attempt n (from 0); it may also change the progress.
    using Answer = std::function<ApiResult<int>(int attempt)>;

    // The time is noted before the answer is asked for, so the size after the push, less one, is
    // the number of this attempt: the first call makes the size 1 and asks for `answer(0)`.
    // Clearing `attempts` therefore restarts the numbering too. The coroutine holds just a
    // reference to `answer`; the closure that starts it owns the copy and has to outlive it.
    runtime::Task<ApiResult<int>> attempt(const Answer& answer) {
        attempts.push_back(std::chrono::duration<double>(clock->now() - start).count());
        co_return answer(static_cast<int>(attempts.size()) - 1);
    }

    // The loop gets `progress_rx` as well as the limit, which is how a test decides through
    // `capture_finished` when failures begin to use up that limit.
    ApiResult<int> run_retrying(uploader::RetryLimit limit, Answer answer) {
        auto task = rt.spawn(uploader::retrying<int>(policy, limit, progress_rx, [this, answer] {
            return attempt(answer);
        }));
        return finish(task);
    }

    // This loop is given no progress channel, so its tries count from the first failure whether or
    // not the capture has finished.
    ApiResult<int> run_with_retries(std::uint32_t tries, Answer answer) {
        auto task = rt.spawn(protocol::with_retries<int>(policy.first_backoff, policy.max_backoff, tries,
                                                         [this, answer] { return attempt(answer); }));
        return finish(task);
    }

    ApiResult<int> finish(runtime::JoinHandle<ApiResult<int>>& task) {
        // One jump has to cover the longest schedule tested here, whose last attempt is at 601 s.
        // The jump must come before the join, because nothing else moves the clock and a loop
        // waiting for its next attempt would not end. It also leaves the clock an hour further on,
        // so a test that runs a second loop has to reset `start`.
        clock->advance(std::chrono::hours(1));
        EXPECT_TRUE(task.is_finished());
        auto joined = task.join_blocking();
        EXPECT_TRUE(joined);
        // A failed join becomes an ordinary error, so the calling test fails on its own checks
        // instead of dereferencing an empty result.
        return joined ? *joined : ApiResult<int>(ApiError::network("the loop did not end"));
    }

    // May be called before a loop starts or from inside an answer while it runs; in the second
    // case the failure returned by that same answer already counts.
    void capture_finished() { progress_tx.send(records::FileProgress{1000, std::nullopt, true}); }

    // The order of these members matters: `rt` and `start` are initialised from `clock`, so it has
    // to be declared before them.
    std::shared_ptr<runtime::VirtualClock> clock = runtime::VirtualClock::create();
    runtime::Runtime rt{clock};
    runtime::Instant start = clock->now();
    UploadPolicy policy = UploadPolicy::standard();
    runtime::WatchSender<records::FileProgress> progress_tx;
    runtime::WatchReceiver<records::FileProgress> progress_rx;
    Seconds attempts;

    void SetUp() override {
        // The default progress stands for a capture still going on, so failures do not count in a
        // test until it calls `capture_finished`.
        auto [tx, rx] = runtime::watch(records::FileProgress{});
        progress_tx = std::move(tx);
        progress_rx = std::move(rx);
    }
};

ApiError service_unavailable() { return ApiError::http(503, std::nullopt, "busy"); }

TEST_F(RetryClock, WaitsDoubleFromOneSecondUpToThirty) {
    auto result = run_retrying(Attempts{15}, [](int n) -> ApiResult<int> {
        if (n < 7) return service_unavailable();
        return 42;
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 42);
    // The waits are 1, 2, 4, 8 and 16 s; the next would be 32 s and is cut to 30 s, as is the one
    // after it. Their running sums give the times, and the eighth attempt, number 7, succeeds at
    // 91 s.
    EXPECT_EQ(attempts, (Seconds{0, 1, 3, 7, 15, 31, 61, 91}));
}

TEST_F(RetryClock, ATenMinuteOutageDuringTheCaptureIsWaitedOut) {
    auto result = run_retrying(Attempts{15}, [this](int) -> ApiResult<int> {
        // The outage ends by the clock and not by a count of attempts. The 24 failures it causes
        // go well past the limit of 15 and still do not end the loop, because the capture has not
        // finished.
        if (clock->now() - start < 600s) return ApiError::network("could not connect to 127.0.0.1:1");
        return 1;
    });
    ASSERT_TRUE(result) << result.error().text();
    // 0, 1, 3, 7, 15, 31, then every 30 s: the first attempt at or past 600 s is at 601 s.
    EXPECT_EQ(attempts.size(), 25u);
    EXPECT_EQ(attempts.back(), 601);
}

TEST_F(RetryClock, AfterTheCaptureAPartGivesUpAtItsFifteenthFailure) {
    capture_finished();
    auto result = run_retrying(Attempts{policy.part_attempts},
                               [](int) -> ApiResult<int> { return ApiError::network("reset"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "network error: reset");
    // Fifteen attempts have fourteen waits between them: five doubling ones reach 31 s, then nine
    // of 30 s reach 301 s. The fifteenth failure is returned as it is, with the text of the last
    // error.
    EXPECT_EQ(attempts, (Seconds{0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181, 211, 241, 271, 301}));
    EXPECT_EQ(uploader::outcome_for(result.error()), UploadOutcome::interrupted("network error: reset"));
}

TEST_F(RetryClock, OnlyFailuresAfterTheFinishCountAndTheDelayCarriesOn) {
    auto result = run_retrying(Attempts{3}, [this](int n) -> ApiResult<int> {
        // The finish is sent before this answer returns its failure, so attempt 3, at 7 s, is
        // counted as the first, the one at 15 s as the second and the one at 31 s as the third,
        // which ends the loop. The waits after the finish are 8 and 16 s; a delay that started
        // afresh would have given 1 and 2 s.
        if (n == 3) capture_finished();  // the fourth failure is the first one counted
        return service_unavailable();
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(attempts, (Seconds{0, 1, 3, 7, 15, 31}));
}

TEST_F(RetryClock, ARegistrationGivesUpAtTheFirstFailureSixtySecondsAfterTheFirstCounted) {
    capture_finished();
    auto result = run_retrying(Elapsed{policy.register_budget},
                               [](int) -> ApiResult<int> { return service_unavailable(); });
    ASSERT_FALSE(result);
    // The budget is measured from the first counted failure, here at 0 s, and is looked at when an
    // attempt fails. At 31 s there is still time left, so the 30 s wait is taken in full and the
    // failure at 61 s is the first one past 60 s.
    EXPECT_EQ(attempts, (Seconds{0, 1, 3, 7, 15, 31, 61}));
}

TEST_F(RetryClock, ErrorsThatAreNotWorthRepeatingEndTheLoopAtOnce) {
    for (const ApiError& error : {ApiError::signed_out(), ApiError::http(400, "insecure_upload_url", "refused"),
                                  ApiError::http(401, std::nullopt, "expired"),
                                  ApiError::http(404, "MULTIPART_GONE", "gone"),
                                  ApiError::http(409, std::nullopt, "conflict")}) {
        attempts.clear();
        // The previous run moved the clock on by an hour, so the origin is taken again; otherwise
        // the first attempt would be recorded at 3600 and not at 0.
        start = clock->now();
        // The capture is unfinished here, so the limit of 15 cannot be what ends the loop; a
        // single attempt shows that the kind of error did.
        auto result = run_retrying(Attempts{15}, [&](int) -> ApiResult<int> { return error; });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(attempts, (Seconds{0})) << error.text();
    }
}

TEST_F(RetryClock, BestEffortDeliveriesTryAFixedNumberOfTimes) {
    auto refused = run_with_retries(policy.chunk_attempts,
                                    [](int) -> ApiResult<int> { return service_unavailable(); });
    ASSERT_FALSE(refused);
    // Six tries have five waits, 1 + 2 + 4 + 8 + 16 = 31 s, and they run out although no finish
    // was ever sent.
    EXPECT_EQ(attempts, (Seconds{0, 1, 3, 7, 15, 31}));

    attempts.clear();
    start = clock->now();
    auto bad = run_with_retries(policy.chunk_attempts,
                                [](int) -> ApiResult<int> { return ApiError::http(400, std::nullopt, ""); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(attempts, (Seconds{0}));

    attempts.clear();
    start = clock->now();
    // Two refusals with 429 are waited out after 1 and 2 s, and the third try succeeds at 3 s with
    // tries to spare.
    auto third = run_with_retries(policy.chunk_attempts, [](int n) -> ApiResult<int> {
        if (n < 2) return ApiError::http(429, std::nullopt, "slow down");
        return 3;
    });
    ASSERT_TRUE(third);
    EXPECT_EQ(attempts, (Seconds{0, 1, 3}));
}

TEST(RetryRules, WhichErrorsAreRetriedAndWhatTheyMeanForTheUpload) {
    struct Case {
        ApiError error;
        bool retried;
        std::variant<uploader::Lost, UploadOutcome::Kind> meaning;
    };
    using Kind = UploadOutcome::Kind;
    // Whether to repeat a call and what its failure means are separate questions: a 409 is not
    // repeated yet leaves the upload interrupted, and a 500 with UPLOAD_NOT_INITIALIZED is
    // repeated yet means the upload is lost. The error code can also decide where the status does
    // not, as the two 404 rows show. The rows 499, 500, 599 and 600 pin both ends of the retried
    // server range.
    const std::vector<Case> cases{
        {ApiError::signed_out(), false, Kind::Interrupted},
        {ApiError::network("timed out"), true, Kind::Interrupted},
        {ApiError::http(400, "insecure_upload_url", "refused"), false, Kind::Failed},
        {ApiError::http(401, std::nullopt, "expired"), false, Kind::Interrupted},
        {ApiError::http(403, std::nullopt, "forbidden"), false, Kind::Failed},
        {ApiError::http(404, std::nullopt, "missing"), false, Kind::Failed},
        {ApiError::http(404, "MULTIPART_GONE", "gone"), false, uploader::Lost{}},
        {ApiError::http(500, "UPLOAD_NOT_INITIALIZED", "lost"), true, uploader::Lost{}},
        {ApiError::http(408, std::nullopt, "timeout"), true, Kind::Interrupted},
        {ApiError::http(409, std::nullopt, "conflict"), false, Kind::Interrupted},
        {ApiError::http(422, std::nullopt, "bad"), false, Kind::Failed},
        {ApiError::http(429, std::nullopt, "slow"), true, Kind::Interrupted},
        {ApiError::http(499, std::nullopt, "closed"), false, Kind::Failed},
        {ApiError::http(500, std::nullopt, "boom"), true, Kind::Interrupted},
        {ApiError::http(599, std::nullopt, "edge"), true, Kind::Interrupted},
        {ApiError::http(600, std::nullopt, "odd"), false, Kind::Failed},
        {ApiError::http(200, std::nullopt, "unexpected response shape: x"), false, Kind::Failed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_retryable(c.error), c.retried) << c.error.text();
        const uploader::CallFailure meaning = uploader::call_failed(c.error);
        if (std::holds_alternative<uploader::Lost>(c.meaning)) {
            // `Lost` has no kind or reason to compare, and going on to the `std::get` calls below
            // would throw for it.
            EXPECT_TRUE(std::holds_alternative<uploader::Lost>(meaning)) << c.error.text();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<UploadOutcome>(meaning)) << c.error.text();
        const UploadOutcome& outcome = std::get<UploadOutcome>(meaning);
        EXPECT_EQ(outcome.kind(), std::get<UploadOutcome::Kind>(c.meaning)) << c.error.text();
        EXPECT_EQ(outcome.reason(), c.error.text());
    }
}

TEST(RetryRules, TheStandardPolicy) {
    // Being `constexpr`, this also requires that the policy can be built at compile time. The
    // schedules expected in the tests above are worked out from these values, so a change here
    // shifts them too.
    constexpr UploadPolicy standard = UploadPolicy::standard();
    EXPECT_EQ(standard.heartbeat_every, 10s);
    EXPECT_EQ(standard.wake_every, 60s);
    EXPECT_EQ(standard.register_budget, 60s);
    EXPECT_EQ(standard.first_backoff, 1s);
    EXPECT_EQ(standard.max_backoff, 30s);
    EXPECT_EQ(standard.live_audio_drain, 60s);
    EXPECT_EQ(standard.part_attempts, 15u);
    EXPECT_EQ(standard.chunk_attempts, 6u);
}

TEST(Outcomes, DebugFormNamesTheVariantAndEscapesItsText) {
    EXPECT_EQ(UploadOutcome::finalized("m-1").debug_text(), R"(Finalized { meeting_id: "m-1" })");
    EXPECT_EQ(UploadOutcome::too_short().debug_text(), "TooShort");
    EXPECT_EQ(UploadOutcome::interrupted("network error: \"x\"\n").debug_text(),
              R"(Interrupted { reason: "network error: \"x\"\n" })");
    EXPECT_EQ(UploadOutcome::failed("a\\b\x01").debug_text(), R"(Failed { reason: "a\\b\u{1}" })");
}

}  // namespace
}  // namespace tandrel::upload
