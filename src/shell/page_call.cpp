/*
 * Brings the answer to a page call to its sink at most once, and reads named arguments with
 * uniformly worded errors. Copies of a Resolver share one Shared, and resolve, reject and the
 * destructor of Shared all go through Shared::answer, where an atomic flag picks the winner.
 */
#include "shell/page_call.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>

namespace tandrel::shell {

struct Resolver::Shared {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    bool answer(PageAnswer value) {
        // The exchange sets the flag and reads its old value in one step, so of two threads
        // answering together just one goes on to the sink.
        if (answered.exchange(true)) return false;
        // The sink hands the answer to the page; its failure must not escape into the handler's thread.
        try {
            if (sink) sink(std::move(value));
        } catch (const std::exception& e) {
            diagnostics::write("could not answer {}: {}", command, e.what());
        } catch (...) {
        }
        // True even if the sink threw or is empty: the call is used up and a later answer is still
        // ignored.
        return true;
    }

    ~Shared() {
        // Dropped without an answer: the page's promise would otherwise wait for ever.
        if (!answered.load()) answer(PageAnswer{false, nullptr, fmt::format("Command {} was not answered", command)});
    }
};

Resolver::Resolver(std::string command, Sink sink) : shared_(std::make_shared<Shared>()) {
    shared_->command = std::move(command);
    shared_->sink = std::move(sink);
}

bool Resolver::resolve(nlohmann::ordered_json value) const { return shared_->answer(PageAnswer{true, std::move(value), {}}); }

bool Resolver::reject(std::string message) const {
    return shared_->answer(PageAnswer{false, nullptr, std::move(message)});
}

bool Resolver::answered() const { return shared_->answered.load(); }

Error invalid_arg(const PageCall& call, std::string_view key, std::string_view reason) {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason)};
}

Result<nlohmann::json> required_arg(const PageCall& call, std::string_view key) {
    if (!call.args.is_object()) return invalid_arg(call, key, "the arguments are not an object");
    auto found = call.args.find(key);
    if (found == call.args.end()) {
        return invalid_arg(call, key, fmt::format("command {} missing required key {}", call.command, key));
    }
    // Comes after the lookup, so a key that is absent is reported as missing rather than
    // unreadable.
    if (call.unreadable_args.contains(key)) return invalid_arg(call, key, "the text holds a lone surrogate");
    return *found;
}

}  // namespace tandrel::shell
