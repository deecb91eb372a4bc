#pragma once

// WebKitGTK's media player reads only http(s) and blob addresses: a <video> element given an address of
// one of the shell's own schemes fails before asking for a byte. The relay serves those schemes again on a
// loopback port, under a random secret path, and a script in every page hands media elements the relay's
// address instead. Requests, ranges included, go to the same scheme handlers and are answered from any
// thread, as the schemes themselves are.

#include "common/result.hpp"

#include <functional>
#include <set>
#include <string>

typedef struct _SoupServer SoupServer;

namespace tandrel::shell {
class BackendSink;
}

namespace tandrel::shell::gtk {

class GtkBackend;

class MediaRelay {
public:
    // Main thread; listens on 127.0.0.1 at a free port.
    static Result<std::unique_ptr<MediaRelay>> start(GtkBackend& backend);
    ~MediaRelay();

    // "http://127.0.0.1:{port}/{secret}/{window}/": the relay's address for one window's pages.
    std::string base_for(const std::string& window) const;
    // The script that points media elements of these schemes at the relay.
    std::string page_script(const std::string& window, const std::set<std::string>& schemes) const;

    void serve(void* message, const std::string& path);

private:
    explicit MediaRelay(GtkBackend& backend) : backend_(backend) {}
    GtkBackend& backend_;
    SoupServer* server_ = nullptr;
    std::string secret_;
    unsigned port_ = 0;
};

}  // namespace tandrel::shell::gtk
