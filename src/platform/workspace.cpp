/*
 * Delivers named notifications to the blocks registered for them. The observers live in one
 * process-wide table, not in the NotificationCenter object, so every instance adds to and posts
 * from the same list. Posting collects the matching blocks under the lock and runs them after
 * releasing it.
 */
#include "platform/workspace.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tandrel::platform::appkit {

namespace {

struct Observer {
    std::string name;
    // Shared, so that a post under way keeps the block alive even if its observer is removed
    // meanwhile.
    std::shared_ptr<std::function<void()>> block;
};

struct Observers {
    std::mutex mutex;
    ObserverToken next = 1;
    std::map<ObserverToken, Observer> by_token;  // tokens grow: in the order added
};

Observers& observers() {
    static Observers* all = new Observers();  // outlives every static that might post at exit
    return *all;
}

}  // namespace

ObserverToken NotificationCenter::add_observer(std::string name, std::function<void()> block) {
    auto& all = observers();
    std::lock_guard lock(all.mutex);
    const ObserverToken token = all.next++;
    all.by_token.emplace(token, Observer{std::move(name), std::make_shared<std::function<void()>>(std::move(block))});
    return token;
}

void NotificationCenter::remove_observer(ObserverToken token) {
    // Locals are destroyed in reverse order, so this must stay declared ahead of the lock to be
    // released after it.
    std::shared_ptr<std::function<void()>> dropped;  // released outside the lock: it may hold anything
    auto& all = observers();
    std::lock_guard lock(all.mutex);
    auto found = all.by_token.find(token);
    if (found == all.by_token.end()) return;
    dropped = std::move(found->second.block);
    all.by_token.erase(found);
}

void NotificationCenter::post(std::string_view name) {
    // A snapshot: a block removed after this point still runs in this post, and one added by a
    // running block waits for the next post.
    std::vector<std::shared_ptr<std::function<void()>>> due;
    {
        auto& all = observers();
        std::lock_guard lock(all.mutex);
        for (const auto& [token, observer] : all.by_token) {
            if (observer.name == name) due.push_back(observer.block);
        }
    }
    for (const auto& block : due) {
        // Calling an empty std::function throws, so an observer added without a block is passed
        // over.
        if (*block) (*block)();
    }
}

NotificationCenter& workspace_notification_center() {
    static NotificationCenter center;
    return center;
}

}  // namespace tandrel::platform::appkit
