#pragma once

// Custom URI schemes answered asynchronously: the handler gets the request and a responder that may be used
// once, later, from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct UriRequest {
    std::string method = "GET";
    std::string url;      // the whole address
    std::string path;     // "/0b6a...": decoded, starting with "/"
    std::string query;    // without the "?"
    Headers headers;
    std::string window;   // label of the window whose page asked

    // The first header of that name, compared case-insensitively.
    const std::string* header(std::string_view name) const;
};

// A body too large to hold in memory, handed over piece by piece.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next piece; an empty piece ends the body. An error ends it too (the answer is then cut short).
    virtual std::string next() = 0;
    // The body's total length, as announced in its headers.
    virtual std::uint64_t length() const = 0;
};

struct UriResponse {
    int status = 200;
    Headers headers;
    std::string body;
    // When present, the body is this stream instead of `body`.
    std::shared_ptr<BodyStream> stream;
};

class UriResponder {
public:
    using Sink = std::function<void(UriResponse)>;
    explicit UriResponder(Sink sink);

    // Sends the answer; false when this responder was used already.
    bool respond(UriResponse response) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

class AppHandle;
using UriSchemeHandler = std::function<void(const AppHandle&, UriRequest, UriResponder)>;

}  // namespace tandrel::shell
