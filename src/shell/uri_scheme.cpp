/*
 * Finds request headers by name and sees that a request gets one answer. Copies of a responder
 * share one Shared object, whose flag lets the first respond through to the sink; when the last
 * copy goes unused, the destructor sends a 500 along the same path.
 */
#include "shell/uri_scheme.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <exception>

namespace tandrel::shell {

const std::string* UriRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The size check comes first because std::equal reads as many characters of name as key
        // has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                   std::tolower(static_cast<unsigned char>(b)); })) {
            return &value;
        }
    }
    return nullptr;
}

struct UriResponder::Shared {
    Sink sink;
    std::atomic<bool> used{false};

    bool send(UriResponse response) {
        if (used.exchange(true)) return false;
        // Nothing may escape: the destructor also calls send, and a throw there would end the
        // process.
        try {
            if (sink) sink(std::move(response));
        } catch (const std::exception& e) {
            diagnostics::write("could not answer a page's request: {}", e.what());
        } catch (...) {
        }
        return true;
    }

    ~Shared() {
        // A handler that dropped its responder leaves the page waiting; answer it as a server error would.
        if (!used.load()) send(UriResponse{500, {}, {}, nullptr});
    }
};

UriResponder::UriResponder(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

bool UriResponder::respond(UriResponse response) const { return shared_->send(std::move(response)); }

}  // namespace tandrel::shell
