// Who owns a recording's upload, and the gate that keeps resume passes apart.

#include "upload/active.hpp"
#include "upload/pass_gate.hpp"

#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tandrel::upload {
namespace {

using active::ActiveUploads;
using active::ClaimGuard;
using namespace std::chrono_literals;

const Uuid kFirst = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kSecond = Uuid::parse("22222222-2222-4222-8222-222222222222").value();

TEST(Claims, OneOwnerPerRecordingUntilItsGuardGoes) {
    ActiveUploads uploads;
    EXPECT_TRUE(uploads.is_empty());
    auto first = uploads.try_claim(kFirst);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->client_start_id(), kFirst);
    EXPECT_FALSE(uploads.try_claim(kFirst));  // owned: no second guard, nothing changes
    auto other = uploads.try_claim(kSecond);  // another recording is independent
    EXPECT_TRUE(other);

    // Moving the guard moves the ownership; only the last holder releases.
    std::optional<ClaimGuard> moved(std::move(*first));
    first.reset();
    EXPECT_TRUE(uploads.is_claimed(kFirst));
    moved.reset();
    EXPECT_FALSE(uploads.is_claimed(kFirst));
    EXPECT_TRUE(uploads.try_claim(kFirst));  // released again right away: a temporary guard

    other.reset();
    EXPECT_TRUE(uploads.is_empty());
}

TEST(Claims, AGuardMayOutliveTheSetItCameFrom) {
    // The guard keeps the claimed set alive; one that pointed into the released set would touch freed
    // memory here (AddressSanitizer ends the test).
    auto uploads = std::make_unique<ActiveUploads>();
    auto guard = uploads->try_claim(kFirst);
    ASSERT_TRUE(guard);
    uploads.reset();
    EXPECT_EQ(guard->client_start_id(), kFirst);
    ActiveUploads other;
    auto replaced = other.try_claim(kSecond);
    ASSERT_TRUE(replaced);
    *replaced = std::move(*guard);  // releases kSecond in `other`, takes over the guard of the gone set
    EXPECT_FALSE(other.is_claimed(kSecond));
    EXPECT_EQ(replaced->client_start_id(), kFirst);
    guard.reset();
    replaced.reset();
    EXPECT_TRUE(other.is_empty());
}

TEST(Claims, ATaskThatFailsOrIsAbortedStillReleasesItsClaim) {
    runtime::Runtime rt;
    ActiveUploads uploads;

    auto failing = rt.spawn([](ActiveUploads& set) -> runtime::Task<void> {
        auto claim = set.try_claim(kFirst);
        if (claim) throw std::runtime_error("the upload broke");
        co_return;
    }(uploads));
    auto failed = rt.block_on(failing.join());
    EXPECT_FALSE(failed);
    EXPECT_FALSE(uploads.is_claimed(kFirst));

    std::atomic<bool> claimed{false};
    auto stuck = rt.spawn([](ActiveUploads& set, std::atomic<bool>& flag) -> runtime::Task<void> {
        auto claim = set.try_claim(kSecond);
        flag = true;
        co_await runtime::sleep(std::chrono::hours(24));
    }(uploads, claimed));
    ASSERT_TRUE(runtime::wait_until([&] { return claimed.load(); }));
    EXPECT_TRUE(uploads.is_claimed(kSecond));
    stuck.abort();
    auto aborted = rt.block_on(stuck.join());
    EXPECT_FALSE(aborted);
    EXPECT_TRUE(uploads.is_empty());
}

TEST(Claims, ClaimantsRacingForOneIdHaveOneWinner) {
    for (int round = 0; round < 20; ++round) {
        ActiveUploads uploads;
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::vector<std::optional<ClaimGuard>> guards(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < guards.size(); ++i) {
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                guards[i] = uploads.try_claim(kFirst);
                if (guards[i]) ++winners;
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        guards.clear();
        EXPECT_TRUE(uploads.is_empty());
    }
}

TEST(PassGate, ASecondPassFindsTheGateTakenUntilTheFirstEnds) {
    runner::PassGate gate;
    EXPECT_TRUE(gate.is_free());
    {
        auto running = gate.try_enter();
        ASSERT_TRUE(running);
        EXPECT_FALSE(gate.try_enter());
        EXPECT_FALSE(gate.is_free());
    }
    EXPECT_TRUE(gate.is_free());
    EXPECT_TRUE(gate.try_enter());
}

}  // namespace
}  // namespace tandrel::upload
