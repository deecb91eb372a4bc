/*
 * Turns ScreenCaptureKit's block callbacks into blocking calls. The calling thread and the block
 * share a Waiter: the block delivers the answer and the caller sleeps until it is there. The block
 * also holds an Abandonment, whose destructor delivers an error, so a block released without a
 * call still wakes the caller. The first delivery wins, so that destructor changes nothing after a
 * normal answer.
 */
#include "capture/completion.hpp"

namespace tandrel::capture {
namespace {

template <typename T>
struct Waiter {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    T answer{};

    void deliver(T value) {
        std::lock_guard lock(mutex);
        if (done) return;  // a second call of the block changes nothing
        answer = std::move(value);
        done = true;
        answered.notify_all();
    }
    T wait() {
        std::unique_lock lock(mutex);
        // The predicate lets an answer delivered before the wait began through at once, and
        // absorbs spurious wake-ups.
        answered.wait(lock, [&] { return done; });
        return std::move(answer);
    }
};

// Lives inside the block; when the system releases the block without calling it, this says so.
template <typename T>
struct Abandonment {
    std::shared_ptr<Waiter<T>> waiter;
    T on_abandon;
    ~Abandonment() { waiter->deliver(std::move(on_abandon)); }
};

sck::Error no_answer() {
    return sck::Error{sck::Error::Kind::system, sck::stream_error_domain, sck::code::failed_to_start,
                      "ScreenCaptureKit gave no answer"};
}

}  // namespace

std::optional<sck::Error> await_completion(const std::function<void(const sck::CompletionBlock&)>& call) {
    using Answer = std::optional<sck::Error>;
    auto waiter = std::make_shared<Waiter<Answer>>();
    {
        auto abandonment = std::make_shared<Abandonment<Answer>>(waiter, no_answer());
        sck::CompletionBlock block([waiter, abandonment](const sck::Error* error) {
            waiter->deliver(error ? Answer{*error} : Answer{});
        });
        // From here only the block and its copies hold the Abandonment, so it dies with the last
        // of them.
        abandonment.reset();
        call(block);
    }
    // The local block is already gone; if it lived through the wait, an unanswered call would
    // never end.
    return waiter->wait();
}

ContentAnswer await_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only) {
    auto waiter = std::make_shared<Waiter<ContentAnswer>>();
    {
        auto abandonment =
            std::make_shared<Abandonment<ContentAnswer>>(waiter, ContentAnswer{{}, no_answer()});
        sck::ShareableContentBlock block(
            [waiter, abandonment](const sck::ShareableContent* content, const sck::Error* error) {
                ContentAnswer answer;
                if (content) answer.content = *content;
                if (error) answer.error = *error;
                // An answer with neither content nor error becomes an error.
                if (!content && !error) answer.error = no_answer();
                waiter->deliver(std::move(answer));
            });
        abandonment.reset();
        sck::get_shareable_content(exclude_desktop_windows, on_screen_windows_only, block);
    }
    return waiter->wait();
}

}  // namespace tandrel::capture
