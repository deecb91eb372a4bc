/*
 * Turns the body of a page's answer into a GInputStream. take_body picks the kind: bytes in memory
 * are handed to GLib's memory stream, while a BodyStream is wrapped in a small GObject class whose
 * read function fetches the next piece only when the current one is used up. The wrapper owns the
 * body until it ends, the stream is closed or the object is finalized.
 */
#include "shell/gtk/body_input_stream.hpp"

#include "diagnostics/diagnostics.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace tandrel::shell::gtk {
namespace {

// Held through a pointer because GObject allocates instances as raw zeroed memory and runs no C++
// constructors for them.
struct PieceReader {
    std::shared_ptr<BodyStream> body;
    std::string piece;
    std::size_t at = 0;
};

struct TandrelBodyInputStream {
    GInputStream parent_instance;
    PieceReader* reader;
};

struct TandrelBodyInputStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(TandrelBodyInputStream, tandrel_body_input_stream, G_TYPE_INPUT_STREAM)

PieceReader& reader_of(GInputStream* stream) { return *reinterpret_cast<TandrelBodyInputStream*>(stream)->reader; }

// The next piece of the body; an empty one ends it. A failing handler ends the body early: the reader sees
// fewer bytes than announced, as with a connection cut short.
std::string next_piece(BodyStream& body) {
    try {
        return body.next();
    } catch (const std::exception& e) {
        diagnostics::write("could not read the body of a page's answer: {}", e.what());
    } catch (...) {
        diagnostics::write("could not read the body of a page's answer");
    }
    return {};
}

// Returns the bytes copied, 0 at the end or -1 when cancelled. It may return fewer than asked: a
// piece of 10 bytes read 4 at a time gives 4, 4 and 2, and the next read fetches a new piece.
gssize read_body(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    PieceReader& reader = reader_of(stream);
    while (reader.at >= reader.piece.size()) {
        if (!reader.body) return 0;
        reader.piece = next_piece(*reader.body);
        reader.at = 0;
        if (reader.piece.empty()) {
            // Dropping the body makes later reads return 0 without asking the handler again.
            reader.body.reset();
            return 0;
        }
    }
    const gsize n = std::min<gsize>(count, reader.piece.size() - reader.at);
    std::memcpy(buffer, reader.piece.data() + reader.at, n);
    reader.at += n;
    return static_cast<gssize>(n);
}

gboolean close_body(GInputStream* stream, GCancellable*, GError**) {
    PieceReader& reader = reader_of(stream);
    reader.body.reset();
    reader.piece.clear();
    return TRUE;
}

// GLib closes a stream while disposing of it, before this runs, so the reader must last until
// here. The parent's finalize has to follow.
void finalize_body(GObject* object) {
    delete reinterpret_cast<TandrelBodyInputStream*>(object)->reader;
    G_OBJECT_CLASS(tandrel_body_input_stream_parent_class)->finalize(object);
}

void tandrel_body_input_stream_class_init(TandrelBodyInputStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize_body;
    G_INPUT_STREAM_CLASS(klass)->read_fn = read_body;
    G_INPUT_STREAM_CLASS(klass)->close_fn = close_body;
}

void tandrel_body_input_stream_init(TandrelBodyInputStream* self) { self->reader = new PieceReader; }

}  // namespace

ResponseBody take_body(UriResponse& response) {
    ResponseBody out;
    if (response.stream) {
        // The length is read before the stream is moved away.
        out.length = response.stream->length();
        auto* stream = static_cast<TandrelBodyInputStream*>(g_object_new(tandrel_body_input_stream_get_type(), nullptr));
        stream->reader->body = std::move(response.stream);
        out.stream = G_INPUT_STREAM(stream);
        return out;
    }
    // The string moves to the heap so its bytes need no copy; GBytes deletes it when the last
    // reference goes.
    auto* body = new std::string(std::move(response.body));
    out.length = body->size();
    GBytes* bytes =
        g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    out.stream = g_memory_input_stream_new_from_bytes(bytes);
    // The memory stream keeps its own reference.
    g_bytes_unref(bytes);
    return out;
}

}  // namespace tandrel::shell::gtk
