/*
 * Checks a registry that keeps one shared object per type, keyed by the type named in the call. A
 * second object for a taken type is refused and the first stays, even when threads race to
 * register. An absent type is null from try_get but ends the process in get.
 */
#include "shell/state.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tandrel::shell {
namespace {

struct Counter {
    int value = 0;
};

struct Store {
    virtual ~Store() = default;
    virtual int id() const = 0;
};

struct KeychainStore : Store {
    int id() const override { return 7; }
};

TEST(StateRegistry, KeepsTheFirstObjectOfEachType) {
    StateRegistry states;
    EXPECT_TRUE(states.manage(std::make_shared<Counter>(Counter{1})));
    EXPECT_FALSE(states.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(states.get<Counter>()->value, 1);
    EXPECT_EQ(states.try_get<Store>(), nullptr);
}

TEST(StateRegistry, RegistersAnImplementationUnderItsInterface) {
    StateRegistry states;
    auto store = std::make_shared<KeychainStore>();
    ASSERT_TRUE(states.manage<Store>(store));
    EXPECT_EQ(states.get<Store>().get(), store.get());
    // The key is the interface given to manage, so the object's own class finds nothing.
    EXPECT_EQ(states.try_get<KeychainStore>(), nullptr);
}

TEST(StateRegistry, ConcurrentRegistrationsLeaveExactlyOneWinner) {
    StateRegistry states;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (states.manage(std::make_shared<Counter>(Counter{i}))) ++winners;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(StateRegistryDeathTest, LookupBeforeRegistrationStopsTheProcessNamingTheType) {
    StateRegistry states;
    // EXPECT_DEATH matches a regular expression against stderr, hence the escaped parentheses.
    EXPECT_DEATH(states.get<Counter>(), "state\\(\\) called before manage\\(\\) for tandrel::shell::\\(anonymous namespace\\)::Counter");
}

}  // namespace
}  // namespace tandrel::shell
