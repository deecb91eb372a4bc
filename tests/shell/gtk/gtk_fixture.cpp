/*
 * Runs one real GTK application inside a test, on the test's own thread. The start function builds
 * and starts the application, and the helpers then use a borrowed backend pointer to find windows
 * and turn the main loop. Page reads and window snapshots answer through callbacks, so each helper
 * pumps the loop until its callback has run or a limit passes. All of it relies on one desktop
 * session shared by the process, which a global test environment must have started before the
 * first application is made.
 */
#include "gtk_fixture.hpp"

#include <gtk/gtk.h>

#include <fstream>
#include <thread>

namespace tandrel::shell::testing {
namespace {

// Empty until the environment's SetUp succeeds, and that emptiness is what makes tests skip. Being
// a function static, the session lives until the process exits.
std::optional<DesktopSession>& session() {
    static std::optional<DesktopSession> running;
    return running;
}

std::string& problem() {
    static std::string why;
    return why;
}

}  // namespace

bool desktop_available() { return session().has_value(); }
const std::string& desktop_problem() { return problem(); }

// With the program at /build/gtk/tests this gives /build/gtk/screenshots; if the link cannot be
// read, the working folder takes the program folder's place. A failed creation is not reported
// here.
std::filesystem::path artifact_dir() {
    // Beside the test program, which is built in its own test folder.
    std::error_code unknown;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", unknown);
    std::filesystem::path dir = (unknown ? std::filesystem::current_path() : program.parent_path()) / "screenshots";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

// Each failure is recorded as a test failure before the empty result, so callers need only check
// the optional.
std::optional<GtkApp> GtkApp::start(Context context, GtkParts parts) {
    auto backend = gtk::GtkBackend::create();
    if (!backend) {
        ADD_FAILURE() << backend.error().message;
        return std::nullopt;
    }
    GtkApp out;
    // Taken before the build call moves ownership away; the backend itself keeps its address.
    out.backend_ = backend->get();
    Builder builder;
    builder.args({"tandrel"})
        .runtime(std::make_shared<runtime::Runtime>(runtime::VirtualClock::create(), runtime::RuntimeOptions{1, 1}))
        .invoke_handler(std::move(parts.invoke))
        .setup(std::move(parts.setup));
    for (auto& [scheme, handler] : parts.schemes) builder.register_asynchronous_uri_scheme(scheme, std::move(handler));
    auto built = builder.build(std::move(context), std::move(*backend));
    if (!built) {
        ADD_FAILURE() << built.error().message;
        return std::nullopt;
    }
    out.app_.emplace(std::move(*built));
    auto started = out.app_->start(std::move(parts.hook));
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return std::nullopt;
    }
    // Returning moves the application out, but a moved-from optional stays engaged, so the local's
    // destructor still destroys a moved-from App.
    return out;
}

GtkApp::~GtkApp() {
    if (app_) app_.reset();
}

bool GtkApp::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    return backend_->pump_until(done, limit);
}

// Strings come back with their JSON quotes, so a title of abc reads as "abc" in quotes, not bare.
Result<std::string> GtkApp::read(const std::string& label, const std::string& expression) {
    auto target = window(label);
    if (!target) return fail("no window {}", label);
    std::optional<Result<std::string>> answer;
    target->evaluate(expression, [&answer](Result<std::string> value) { answer.emplace(std::move(value)); });
    if (!pump_until([&] { return answer.has_value(); }, std::chrono::seconds(30))) {
        return fail("the page of {} did not answer", label);
    }
    return std::move(*answer);
}

bool GtkApp::wait_for(const std::string& label, const std::string& expression, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // The double negation turns any truthy value into exactly true, and the parentheses keep
        // an expression such as a && b whole. A failed read counts as not yet true.
        auto value = read(label, "!!(" + expression + ")");
        if (value && *value == "true") return true;
        // Let the page and the web process move on before asking again.
        pump_until([] { return false; }, std::chrono::seconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The address must match exactly, so a load that ends at another address runs into the time limit.
bool GtkApp::wait_loaded(const std::string& label, const std::string& url) {
    return wait_for(label, "location.href === " + nlohmann::json(url).dump() +
                               " && document.readyState === 'complete' && window.__TANDREL__");
}

bool GtkApp::click(const std::string& label, const std::string& selector) {
    auto target = window(label);
    if (!target || !target->web_view()) return false;
    auto box = read(label, "(function () { var e = document.querySelector(" + nlohmann::json(selector).dump() +
                               "); if (!e) return null; var r = e.getBoundingClientRect();"
                               " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    if (!box) return false;
    auto point = nlohmann::json::parse(*box, nullptr, false);
    // Covers both a missing element, which reads as null, and text that does not parse, which
    // gives a discarded value instead of an exception.
    if (!point.is_array() || point.size() != 2) return false;
    GtkWidget* view = GTK_WIDGET(target->web_view());
    GdkWindow* surface = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    if (!surface || !seat) return false;
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the window, so the event needs one of its own.
        event->button.window = GDK_WINDOW(g_object_ref(surface));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        // Viewport coordinates serve as widget coordinates: a box at left 8, top 20, sized 200 by
        // 60, is clicked at 108, 50.
        event->button.x = point[0].get<double>();
        event->button.y = point[1].get<double>();
        event->button.button = 1;
        // The state describes the buttons just before the event, so only the release carries the
        // first button.
        if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_widget_event(view, event);
        gdk_event_free(event);
    }
    return true;
}

std::filesystem::path GtkApp::screenshot(const std::string& label, const std::string& name) {
    auto path = artifact_dir() / (name + ".png");
    auto target = window(label);
    // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void.
    EXPECT_TRUE(target) << "no window " << label;
    if (!target) return path;
    std::optional<Result<void>> saved;
    target->save_snapshot(path, [&saved](Result<void> outcome) { saved.emplace(std::move(outcome)); });
    EXPECT_TRUE(pump_until([&] { return saved.has_value(); }, std::chrono::seconds(30)));
    if (saved) {
        EXPECT_TRUE(saved->has_value()) << (saved->has_value() ? "" : saved->error().message);
    }
    EXPECT_GT(std::filesystem::file_size(path), 0u);
    return path;
}

std::filesystem::path GtkApp::screen(const std::string& name) {
    auto path = artifact_dir() / (name + ".png");
    auto saved = backend_->save_screen(path);
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message);
    return path;
}

}  // namespace tandrel::shell::testing

// The desktop starts once for the whole test program, before GTK opens a display.
class DesktopEnvironment : public ::testing::Environment {
public:
    // A failed start fails no test here: the reason stays in problem() for the skip message.
    void SetUp() override {
        auto started = tandrel::shell::testing::DesktopSession::start(tandrel::shell::testing::problem());
        if (started) tandrel::shell::testing::session().emplace(std::move(*started));
    }
};

namespace tandrel::shell::testing {
// GoogleTest takes ownership of the environment and runs its SetUp inside RUN_ALL_TESTS, so this
// must be called before that.
void install_desktop_environment() { ::testing::AddGlobalTestEnvironment(new DesktopEnvironment); }
}  // namespace tandrel::shell::testing
