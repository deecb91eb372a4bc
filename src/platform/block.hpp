#pragma once

// Completion blocks: a callable that the system keeps and calls later, on a thread of its own, once, twice
// or never. Copies share one body, which lives (and is counted) until the last copy is gone.

#include <functional>
#include <memory>
#include <utility>

namespace tandrel::platform {

class LiveCounter;
LiveCounter& live_blocks();
void count_block(bool created);

template <typename... Args>
class Block {
public:
    Block() = default;
    template <typename F>
    explicit Block(F body) : body_(std::make_shared<Body>(std::move(body))) {}

    void operator()(Args... args) const {
        if (body_) body_->call(std::forward<Args>(args)...);
    }
    explicit operator bool() const { return body_ != nullptr; }

private:
    struct Body {
        explicit Body(std::function<void(Args...)> f) : call(std::move(f)) { count_block(true); }
        ~Body() { count_block(false); }
        Body(const Body&) = delete;
        Body& operator=(const Body&) = delete;
        std::function<void(Args...)> call;
    };
    std::shared_ptr<Body> body_;
};

// The block type of every permission request: it receives whether access was granted.
using GrantBlock = Block<bool>;

}  // namespace tandrel::platform
