/*
 * Runs a local HTTP server whose requests become scheme requests for the backend's sink. Starting
 * it fixes a secret and a port, from which the window's address and the page script are made. A
 * request is checked, paused and passed on with a responder; the answer is finished on the main
 * thread, where a self-deleting object streams the body. A shared flag tells a late answer that
 * the client has left, so that it only releases the message.
 */
#include "shell/gtk/media_relay.hpp"

#include "shell/gtk/body_input_stream.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/secret.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

namespace tandrel::shell::gtk {
namespace {

void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    static_cast<MediaRelay*>(data)->serve(message, path ? path : "");
}

// Whether the client is still there to read the answer.
struct Pending {
    std::atomic<bool> gone{false};
};

// One answer's body on its way to the client: a piece is read (off the main thread) only once the one
// before it has been written, so a slow reader holds at most one piece in memory.
class RelayedBody {
public:
    // Takes its own reference to the message but takes over the caller's reference to the body.
    // The object owns itself: once the message has finished or disconnected, `end` or `got`
    // deletes it.
    RelayedBody(SoupServerMessage* message, GInputStream* body)
        : message_(SOUP_SERVER_MESSAGE(g_object_ref(message))), body_(body) {
        // Otherwise the message would keep every piece already sent, and a long video would pile
        // up in memory.
        soup_message_body_set_accumulate(soup_server_message_get_response_body(message_), FALSE);
        g_signal_connect(message_, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                             static_cast<RelayedBody*>(self)->read_next();
                         }),
                         this);
        for (const char* signal : {"finished", "disconnected"}) {
            g_signal_connect(message_, signal, G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
                                 static_cast<RelayedBody*>(self)->end();
                             }),
                             this);
        }
        read_next();
    }

private:
    ~RelayedBody() {
        // Must come before the references go, since the message may outlive this object and its
        // signals would then call into freed memory.
        g_signal_handlers_disconnect_by_data(message_, this);
        g_object_unref(body_);
        g_object_unref(message_);
    }

    void read_next() {
        if (reading_ || ended_ || complete_) return;
        reading_ = true;
        g_input_stream_read_bytes_async(body_, kRelayPiece, G_PRIORITY_DEFAULT, nullptr,
                                        +[](GObject* stream, GAsyncResult* result, gpointer self) {
                                            static_cast<RelayedBody*>(self)->got(G_INPUT_STREAM(stream), result);
                                        },
                                        this);
    }

    void got(GInputStream* stream, GAsyncResult* result) {
        reading_ = false;
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, result, &error);
        if (error) g_error_free(error);
        // The client left during the read, when `end` could not delete an object the callback
        // still needed. Nothing may touch a member after the delete.
        if (ended_) {
            if (bytes) g_bytes_unref(bytes);
            delete this;
            return;
        }
        SoupMessageBody* body = soup_server_message_get_response_body(message_);
        if (bytes && g_bytes_get_size(bytes) > 0) {
            soup_message_body_append_bytes(body, bytes);
        } else {
            // The end, or a failed read: the client sees the body end (short of its length after a failure).
            complete_ = true;
            soup_message_body_complete(body);
        }
        if (bytes) g_bytes_unref(bytes);
        // libsoup stops writing when it has no chunk left, so a new piece and the completed end
        // both need this.
        soup_server_message_unpause(message_);
    }

    void end() {
        if (ended_) return;
        ended_ = true;
        if (!reading_) delete this;
    }

    // The most one read asks for: with full reads a 600 KiB body goes as 256, 256 and 88 KiB, then
    // an empty read marks the end.
    static constexpr gsize kRelayPiece = 256 * 1024;
    SoupServerMessage* message_;
    GInputStream* body_;
    bool reading_ = false;
    bool complete_ = false;
    bool ended_ = false;
};

void relay_body(SoupServerMessage* message, GInputStream* body) { new RelayedBody(message, body); }

}  // namespace

// An early return drops `relay`, whose destructor closes the server again, so a failed start
// leaves nothing listening.
Result<std::unique_ptr<MediaRelay>> MediaRelay::start(GtkBackend& backend) {
    auto relay = std::unique_ptr<MediaRelay>(new MediaRelay(backend));
    relay->secret_ = random_secret();
    relay->server_ = soup_server_new("server-header", "tandrel", nullptr);
    soup_server_add_handler(relay->server_, nullptr, on_request, relay.get(), nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(relay->server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::string why = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("could not start the media relay: {}", why);
    }
    GSList* uris = soup_server_get_uris(relay->server_);
    if (uris) relay->port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (relay->port_ == 0) return fail("could not start the media relay: no port");
    return relay;
}

MediaRelay::~MediaRelay() {
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::string MediaRelay::base_for(const std::string& window) const {
    gchar* escaped = g_uri_escape_string(window.c_str(), nullptr, FALSE);
    std::string out = fmt::format("http://127.0.0.1:{}/{}/{}/", port_, secret_, escaped);
    g_free(escaped);
    return out;
}

std::string MediaRelay::page_script(const std::string& window, const std::set<std::string>& schemes) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& scheme : schemes) list.push_back(scheme);
    return fmt::format(R"JS((function () {{
  "use strict";
  var base = {};
  var schemes = {};
  function relay(url) {{
    var m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/localhost\/(.*)$/.exec(String(url));
    if (!m || schemes.indexOf(m[1].toLowerCase()) < 0) return url;
    return base + m[1].toLowerCase() + "/" + m[2];
  }}
  function isMedia(el) {{ return el instanceof HTMLMediaElement || el instanceof HTMLSourceElement; }}
  [HTMLMediaElement.prototype, HTMLSourceElement.prototype].forEach(function (proto) {{
    var d = Object.getOwnPropertyDescriptor(proto, "src");
    if (!d || !d.set) return;
    Object.defineProperty(proto, "src", {{
      configurable: true, enumerable: d.enumerable, get: d.get,
      set: function (v) {{ d.set.call(this, relay(v)); }}
    }});
  }});
  var setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {{
    if (isMedia(this) && String(name).toLowerCase() === "src") value = relay(value);
    return setAttribute.call(this, name, value);
  }};
  function fix(el) {{
    if (!isMedia(el)) return;
    var v = el.getAttribute("src");
    if (v && relay(v) !== v) setAttribute.call(el, "src", relay(v));
  }}
  new MutationObserver(function (records) {{
    records.forEach(function (r) {{
      if (r.type === "attributes") fix(r.target);
      Array.prototype.forEach.call(r.addedNodes || [], function (n) {{
        if (n.nodeType !== 1) return;
        fix(n);
        if (n.querySelectorAll) Array.prototype.forEach.call(n.querySelectorAll("video,audio,source"), fix);
      }});
    }});
  }}).observe(document, {{ subtree: true, childList: true, attributes: true, attributeFilter: ["src"] }});
}})();
)JS",
                       nlohmann::json(base_for(window)).dump(), list.dump());
}

void MediaRelay::serve(void* raw, const std::string& path) {
    auto* message = static_cast<SoupServerMessage*>(raw);
    // "/{secret}/{window}/{scheme}/{rest}"
    std::vector<std::string> parts;
    // Starts after the leading slash. "/s/main/app/v/a.mp4" gives the parts "s", "main" and "app"
    // and leaves `at` at 12, where "v/a.mp4" begins; a path with too few slashes gives fewer than
    // three parts.
    std::size_t at = 1;
    for (int i = 0; i < 3 && at <= path.size(); ++i) {
        auto slash = path.find('/', at);
        if (slash == std::string::npos) break;
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    BackendSink* sink = backend_.sink();
    // The count comes first because later tests index into `parts`. A wrong secret gets the same
    // 404 as an unknown scheme, so the answer does not tell which failed.
    if (parts.size() != 3 || !same_secret(parts[0], secret_) || !sink || !backend_.serves_scheme(parts[2])) {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    const char* method = soup_server_message_get_method(message);
    if (g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0) {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        return;
    }
    UriRequest request;
    request.method = method;
    std::string rest = path.substr(at);
    gchar* window = g_uri_unescape_string(parts[1].c_str(), nullptr);
    request.window = window ? window : "";
    g_free(window);
    gchar* decoded = g_uri_unescape_string(rest.c_str(), nullptr);
    request.path = "/" + std::string(decoded ? decoded : rest.c_str());
    g_free(decoded);
    GUri* uri = soup_server_message_get_uri(message);
    if (const char* query = uri ? g_uri_get_query(uri) : nullptr) request.query = query;
    request.url = fmt::format("{}://localhost/{}{}{}", parts[2], rest, request.query.empty() ? "" : "?", request.query);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) request.headers.emplace_back(name, value);

    auto pending = std::make_shared<Pending>();
    // This reference keeps the message alive until `finish` drops it, and the pause keeps libsoup
    // from answering as soon as this handler returns.
    g_object_ref(message);
    soup_server_message_pause(message);
    g_signal_connect_data(message, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                              static_cast<std::shared_ptr<Pending>*>(data)->get()->gone = true;
                          }),
                          new std::shared_ptr<Pending>(pending),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
                          GConnectFlags{});
    bool head = request.method == "HEAD";
    // The responder captures the queue and not `this`, because an answer may come after the relay
    // and the backend are gone.
    std::shared_ptr<MainQueue> queue = backend_.queue();
    UriResponder responder([queue, message, pending, head](UriResponse response) {
        auto finish = [message, pending, head, response = std::move(response)]() mutable {
            if (!pending->gone) {
                soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
                SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
                for (const auto& [key, val] : response.headers) soup_message_headers_append(headers, key.c_str(), val.c_str());
                ResponseBody body = take_body(response);
                // Set before the HEAD case, so HEAD reports the length a GET would have while its
                // stream is released unread.
                soup_message_headers_set_content_length(headers, static_cast<goffset>(body.length));
                if (head) {
                    g_object_unref(body.stream);
                    soup_server_message_unpause(message);
                } else {
                    relay_body(message, body.stream);
                }
            }
            g_object_unref(message);
        };
        // The message is answered on the main thread alone, so other threads queue the work. Once
        // the queue has ended, even the main thread goes through `post`, which refuses.
        if (queue->is_main_thread() && !queue->ended()) {
            finish();
        } else {
            (void)queue->post(std::move(finish));
        }
    });
    // Comes last, since the handler may answer before this call returns, and the pause and the
    // flag must be in place by then.
    sink->uri_request(parts[2], std::move(request), std::move(responder));
}

}  // namespace tandrel::shell::gtk
