#pragma once

// A handler's answer as GLib reads it: a body stream (a whole recording, say) becomes a GInputStream that
// pulls its pieces one at a time as the reader asks, so a long file is never held in memory; a body in
// memory becomes a memory stream. GLib runs the reads of a stream without its own asynchronous reads on
// its worker threads, so a piece read from a file never holds up the main thread.

#include "shell/uri_scheme.hpp"

#include <cstdint>

typedef struct _GInputStream GInputStream;

namespace tandrel::shell::gtk {

struct ResponseBody {
    GInputStream* stream = nullptr;  // owned by the caller (g_object_unref)
    std::uint64_t length = 0;        // the body's whole length
};

// Takes the body out of `response`: its stream when it has one, else its bytes.
ResponseBody take_body(UriResponse& response);

}  // namespace tandrel::shell::gtk
