/*
 * Stands in for a desktop without drawing anything: windows, trays and dialogs are kept as plain
 * data that a caller can drive and read back. Work for the main thread goes through one queue
 * under loop_mutex_, emptied either by run_loop or by begin followed by pump. Window events, page
 * calls and tray clicks are posted to that queue, while fetch calls the sink directly and dialog
 * answers go through answers_. The sink has to be attached before queued calls run, or they do
 * nothing. mutex_ guards the windows, trays, dialogs and records. Once stop_loop or release_all
 * has set stopped_, post refuses further work.
 */
#include "shell/headless/headless_backend.hpp"

#include "shell/app.hpp"
#include "shell/data_home.hpp"
#include "diagnostics/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

namespace tandrel::shell::headless {
namespace {

// Call this only from inside a catch block: the bare throw raises the current exception again to
// learn its type, and with no exception in flight it would end the program.
void report(const char* what) {
    try {
        throw;
    } catch (const std::exception& e) {
        diagnostics::write("{} failed: {}", what, e.what());
    } catch (...) {
        diagnostics::write("{} failed", what);
    }
}

// The left and top edges belong to the area, the right and bottom edges do not, so monitors side
// by side never share a point. With x at 0 and a width of 2880, 2879 is inside and 2880 is not.
// The sums are made in 64 bits so a large position plus a size cannot overflow.
bool inside(const WorkArea& area, PhysicalPosition p) {
    return p.x >= area.position.x && p.x < area.position.x + static_cast<std::int64_t>(area.size.width) &&
           p.y >= area.position.y && p.y < area.position.y + static_cast<std::int64_t>(area.size.height);
}

}  // namespace

// The work area starts 50 pixels down and is 1750 high, so it ends at 1800, the bottom edge of the
// monitor.
Monitor Options::default_monitor() {
    return Monitor{"Built-in Display", {0, 0}, {2880, 1800}, {{0, 50}, {2880, 1750}}, 2.0};
}

// The record lists read records_kept from options_, not from the parameter, which has been moved
// from by then. This needs options_ to be declared ahead of them. The constructing thread counts
// as the main thread until begin or run_loop names another.
HeadlessBackend::HeadlessBackend(Options options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      events_(options_.records_kept),
      dialogs_(options_.records_kept),
      opened_(options_.records_kept) {
}

HeadlessBackend::~HeadlessBackend() { stop_services(); }

// The destructor calls this as well, so answers_ may be stopped twice.
void HeadlessBackend::stop_services() {
    answers_.stop();
}

// The pointer is not owned. Queued calls read it when they run, not when they are posted.
void HeadlessBackend::attach(BackendSink* sink) { sink_ = sink; }

// ---- the loop ----

void HeadlessBackend::run_loop(const std::function<void()>& on_ready) {
    {
        std::lock_guard lock(loop_mutex_);
        // Set before on_ready, so is_main_thread already holds for the thread that runs it.
        main_thread_ = std::this_thread::get_id();
    }
    // Called without the lock, so on_ready may post work; that work runs once the loop below
    // starts.
    if (on_ready) on_ready();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(loop_mutex_);
            loop_wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            // Checked ahead of the queue: after a stop, work still waiting is dropped and not run.
            if (stopped_) break;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        // An exception from one piece of work is written to the diagnostics and the loop goes on
        // with the next.
        try {
            work();
        } catch (...) {
            report("work on the main thread");
        }
    }
    // Declared before the lock so that it is destroyed after the lock is released. Destroying a
    // callable can post again, which would need loop_mutex_.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(loop_mutex_);
    dropped.swap(queue_);
}

// Makes the calling thread the main thread without entering a loop; the caller then runs the queue
// with pump or pump_until.
Result<void> HeadlessBackend::begin() {
    std::lock_guard lock(loop_mutex_);
    main_thread_ = std::this_thread::get_id();
    return ok();
}

// Ends the loop for good and discards what is waiting. Work already running finishes first, since
// run_loop looks at stopped_ only between pieces of work.
void HeadlessBackend::stop_loop() {
    std::deque<std::function<void()>> dropped;  // released outside the lock: they may post
    {
        std::lock_guard lock(loop_mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    loop_wake_.notify_all();
}

std::size_t HeadlessBackend::queued() const {
    std::lock_guard lock(loop_mutex_);
    return queue_.size();
}

bool HeadlessBackend::stopped() const {
    std::lock_guard lock(loop_mutex_);
    return stopped_;
}

bool HeadlessBackend::is_main_thread() const {
    std::lock_guard lock(loop_mutex_);
    return main_thread_ == std::this_thread::get_id();
}

// May be called from any thread. After a stop the work is refused, and it is destroyed only once
// the lock is released, because the parameter outlives the inner block.
Result<void> HeadlessBackend::post(std::function<void()> work) {
    {
        std::lock_guard lock(loop_mutex_);
        if (stopped_) return fail("the event loop has ended");
        queue_.push_back(std::move(work));
    }
    loop_wake_.notify_all();
    return ok();
}

// Runs work until the queue is empty, including work posted meanwhile, and returns how many pieces
// ran. With two queued and the first posting a third, the result is 3. Work that throws is counted
// too.
std::size_t HeadlessBackend::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(loop_mutex_);
            if (stopped_) {
                std::deque<std::function<void()>> dropped;
                dropped.swap(queue_);
                return ran;
            }
            if (queue_.empty()) return ran;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            work();
        } catch (...) {
            report("work on the main thread");
        }
        ++ran;
    }
}

// Runs the queue on the calling thread between checks of `done`. A limit of zero still pumps once
// and checks, so work already queued gets its chance. The limit is not enforced while a piece of
// work is running.
bool HeadlessBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return done();
        // `done` may turn true without any work being posted (another thread finishing), so look again soon.
        std::unique_lock lock(loop_mutex_);
        if (stopped_) {
            // `done` may call back into this backend, for instance queued, which takes
            // loop_mutex_.
            lock.unlock();
            return done();
        }
        // Wakes at once for posted work or a stop, otherwise after two milliseconds to check
        // `done` again.
        loop_wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopped_ || !queue_.empty(); });
    }
}

// ---- places ----

Result<std::filesystem::path> HeadlessBackend::data_home() const {
    if (options_.data_home) return *options_.data_home;
    return xdg_data_home();
}

Result<std::optional<Monitor>> HeadlessBackend::primary_monitor() const {
    std::lock_guard lock(mutex_);
    // Having no monitor is a success with an empty value, not an error. Otherwise the first in the
    // list is the primary one.
    if (options_.monitors.empty()) return std::optional<Monitor>{};
    return std::optional<Monitor>{options_.monitors.front()};
}

Result<std::vector<Monitor>> HeadlessBackend::available_monitors() const {
    std::lock_guard lock(mutex_);
    return options_.monitors;
}

// Tests the whole monitor, not just its work area. Where monitors overlap, the first in the list
// wins; a point outside them all gives nullopt.
std::optional<Monitor> HeadlessBackend::monitor_at(PhysicalPosition position) const {
    std::lock_guard lock(mutex_);
    for (const auto& monitor : options_.monitors) {
        if (inside(WorkArea{monitor.position, monitor.size}, position)) return monitor;
    }
    return std::nullopt;
}

void HeadlessBackend::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    options_.monitors = std::move(monitors);
}

// ---- windows ----

Result<std::shared_ptr<Window>> HeadlessBackend::create_window(WindowOptions options) {
    // Lets a chosen label fail on purpose, before anything is recorded.
    if (options_.refuse_windows.contains(options.label)) return fail("could not create the window {}", options.label);
    double scale = 1.0;
    PhysicalPosition position;
    {
        std::lock_guard lock(mutex_);
        if (windows_.contains(options.label)) return fail("a window labelled {} exists already", options.label);
        // With no monitors the window keeps a scale of 1.0 and the default position, and even a
        // requested position is not used.
        if (!options_.monitors.empty()) {
            const Monitor& primary = options_.monitors.front();
            scale = primary.scale_factor;
            position = primary.work_area.position;
            // A given position wins over centring, and centring needs a size to work from;
            // otherwise the window sits at the work area's corner.
            if (options.position) {
                position = *options.position;
            } else if (options.center && options.inner_size) {
                // The requested size is logical and the work area physical, so it is scaled first.
                // On the default monitor, 800 by 600 becomes 1600 by 1200, giving x = (2880 -
                // 1600) / 2 = 640 and y = 50 + (1750 - 1200) / 2 = 325.
                auto width = static_cast<std::int64_t>(std::lround(options.inner_size->width * scale));
                auto height = static_cast<std::int64_t>(std::lround(options.inner_size->height * scale));
                // Signed arithmetic lets a window wider than the work area start left of it: 3200
                // pixels on 2880 gives -160, where unsigned values would wrap.
                position.x = static_cast<std::int32_t>(primary.work_area.position.x +
                                                       (static_cast<std::int64_t>(primary.work_area.size.width) - width) / 2);
                position.y = static_cast<std::int32_t>(primary.work_area.position.y +
                                                       (static_cast<std::int64_t>(primary.work_area.size.height) - height) / 2);
            }
        }
    }
    // Worked out before the options are moved into the window. A hidden or unfocusable window does
    // not take the focus from another.
    bool focus = options.visible && options.focused && options.focusable;
    auto window = std::make_shared<HeadlessWindow>(*this, std::move(options), scale, position);
    {
        std::lock_guard lock(mutex_);
        windows_.emplace(window->label(), window);
        // This list keeps the label after remove_window has erased the window.
        created_.push_back(window->label());
    }
    // Done after the lock is released, because window_focused takes mutex_ itself.
    if (focus) window_focused(*window);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> HeadlessBackend::window(std::string_view label) const { return headless_window(label); }

std::shared_ptr<HeadlessWindow> HeadlessBackend::headless_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second;
}

// The copied pointers keep the windows alive and let the caller use them without holding mutex_.
std::vector<std::shared_ptr<Window>> HeadlessBackend::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Window>> out;
    for (const auto& [label, window] : windows_) out.push_back(window);
    return out;
}

std::vector<std::string> HeadlessBackend::created_windows() const {
    std::lock_guard lock(mutex_);
    return created_;
}

void HeadlessBackend::remove_window(const std::string& label) {
    // Declared before the lock, so if this is the last reference the window is destroyed after
    // mutex_ is released.
    std::shared_ptr<HeadlessWindow> dropped;
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end()) {
        dropped = found->second;
        windows_.erase(found);
    }
}

// Moves the focus from one window to another. The flags change at once, while the handlers hear of
// it later through the queue: going from a to b posts the loss for a, then the gain for b.
void HeadlessBackend::window_focused(HeadlessWindow& window) {
    std::shared_ptr<HeadlessWindow> previous;
    {
        std::lock_guard lock(mutex_);
        // Focusing the window that already has the focus posts no event.
        if (focused_ == window.label()) {
            window.set_focused_flag(true);
            return;
        }
        // focused_ may be empty or name a window that is gone; then no window is told of a loss.
        auto found = windows_.find(focused_);
        if (found != windows_.end()) previous = found->second;
        focused_ = window.label();
    }
    if (previous) {
        previous->set_focused_flag(false);
        (void)post_window_event(previous, WindowEvent::focused(false));
    }
    window.set_focused_flag(true);
    (void)post_window_event(window.shared_from_this(), WindowEvent::focused(true));
}

void HeadlessBackend::window_unfocused(HeadlessWindow& window) {
    {
        std::lock_guard lock(mutex_);
        // Another window may hold the focus by now, and its claim must stay.
        if (focused_ == window.label()) focused_.clear();
    }
    window.set_focused_flag(false);
    (void)post_window_event(window.shared_from_this(), WindowEvent::focused(false));
}

// The queued work shares ownership, so the window lives until its event is dispatched even if it
// is removed first.
Result<void> HeadlessBackend::post_window_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event) {
    return post([window = std::move(window), event = std::move(event)] { window->dispatch(event); });
}

// Success means only that the call was queued. If no sink is attached when it runs, it does
// nothing.
Result<void> HeadlessBackend::post_to_sink(std::function<void(BackendSink&)> call) {
    return post([this, call = std::move(call)] {
        if (sink_) call(*sink_);
    });
}

void HeadlessBackend::record_event(DeliveredEvent event) {
    std::lock_guard lock(mutex_);
    events_.push(std::move(event));
}

// ---- trays, dialogs, opener ----

Result<std::shared_ptr<TrayIcon>> HeadlessBackend::create_tray(TrayOptions options) {
    if (options_.refuse_trays.contains(options.id)) return fail("could not create the tray icon {}", options.id);
    auto tray = std::make_shared<HeadlessTray>(std::move(options));
    std::lock_guard lock(mutex_);
    // The insertion is also the duplicate check: a taken id leaves the existing tray in place and
    // the new one is discarded.
    if (!trays_.emplace(tray->id(), tray).second) return fail("a tray icon with the id {} exists already", tray->id());
    return std::shared_ptr<TrayIcon>(tray);
}

std::shared_ptr<TrayIcon> HeadlessBackend::tray(std::string_view id) const { return headless_tray(id); }

std::shared_ptr<HeadlessTray> HeadlessBackend::headless_tray(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto found = trays_.find(id);
    return found == trays_.end() ? nullptr : found->second;
}

// Returns without waiting for an answer. The id ties the record in dialogs_ to the stored callback
// until answer_dialog takes it.
Result<void> HeadlessBackend::show_message(MessageDialog dialog, DialogAnswer answer) {
    std::lock_guard lock(mutex_);
    const std::size_t id = next_dialog_++;
    dialogs_.push(ShownDialog{id, std::move(dialog), false});
    dialog_answers_.emplace(id, std::move(answer));
    return ok();
}

// Answers a waiting dialog at most once: the callback is erased before it is posted, so a second
// call with the same id returns false, as does an unknown id.
bool HeadlessBackend::answer_dialog(std::size_t id, bool confirmed) {
    DialogAnswer answer;
    {
        std::lock_guard lock(mutex_);
        auto pending = dialog_answers_.find(id);
        if (pending == dialog_answers_.end()) return false;
        answer = std::move(pending->second);
        dialog_answers_.erase(pending);
        for (auto& shown : dialogs_.records()) {
            if (shown.id == id) shown.answered = true;
        }
    }
    // False once the application has ended: the answer goes unheard.
    return answers_.post([answer = std::move(answer), confirmed] {
        if (answer) answer(confirmed);
    });
}

// Opens nothing and only records the request; a refused address leaves no record.
Result<void> HeadlessBackend::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (options_.refuse_open_url) return fail("could not open {}: no handler answers", url);
    opened_.push(Opened{Opened::Kind::Url, url});
    return ok();
}

Result<void> HeadlessBackend::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    opened_.push(Opened{Opened::Kind::Path, path.string()});
    return ok();
}

// Starts no process. The arguments are kept for restarted_with, and a later call replaces them.
void HeadlessBackend::restart(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    restarted_with_ = std::move(argv);
}

void HeadlessBackend::release_all() {
    // The contents are swapped into these locals under the lock and destroyed after it is
    // released, when the function returns.
    std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<HeadlessTray>, std::less<>> trays;
    std::map<std::size_t, DialogAnswer> answers;
    {
        std::lock_guard lock(mutex_);
        windows.swap(windows_);
        trays.swap(trays_);
        answers.swap(dialog_answers_);
        // Dialogs still waiting are marked answered although their callbacks are dropped without
        // being called.
        for (auto& dialog : dialogs_.records()) dialog.answered = true;
    }
    // Others may still hold a window, so its callbacks are cleared and it is marked closed instead
    // of relying on its destruction.
    for (auto& [label, window] : windows) {
        std::lock_guard lock(window->mutex_);
        window->handlers_.clear();
        window->options_.on_navigation = nullptr;
        window->options_.on_new_window = nullptr;
        window->closed_ = true;
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(loop_mutex_);
        stopped_ = true;
        dropped.swap(queue_);
    }
    loop_wake_.notify_all();
}

// ---- driving ----

std::future<PageAnswer> HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                                nlohmann::json args, std::optional<PageOrigin> origin) {
    // Shared because a promise can only be moved, while the callback that captures it may have to
    // be copied.
    auto promise = std::make_shared<std::promise<PageAnswer>>();
    auto future = promise->get_future();
    auto window = headless_window(label);
    if (!window) {
        // An unknown label gets a failed answer at once, so a caller waiting on the future is not
        // left hanging.
        promise->set_value(PageAnswer{false, nullptr, fmt::format("no window labelled {}", label)});
        return future;
    }
    PageCall call{command, std::move(args), label, origin.value_or(window->origin()),
                  Resolver(command, [promise](PageAnswer answer) { promise->set_value(std::move(answer)); })};
    // When the loop has ended, the dropped call tells the page it was not answered.
    (void)post_to_sink([call = std::move(call)](BackendSink& sink) mutable { sink.page_call(std::move(call)); });
    // The call is only queued at this point. A caller that runs the queue itself has to pump
    // before waiting on the future, or it waits for work it is holding up.
    return future;
}

// Brings the window's focus or position up to date before posting, so a handler that asks sees the
// new state. An unknown label is ignored.
void HeadlessBackend::fire_window_event(const std::string& label, WindowEvent event) {
    auto window = headless_window(label);
    if (!window) return;
    if (event.kind() == WindowEventKind::Focused) {
        if (event.is_focused()) {
            {
                std::lock_guard lock(mutex_);
                focused_ = label;
            }
            window->set_focused_flag(true);
        } else {
            window_unfocused(*window);
            // window_unfocused has posted the event already; going on would deliver it twice.
            return;
        }
    }
    if (event.kind() == WindowEventKind::Moved) {
        std::lock_guard lock(window->mutex_);
        window->position_ = event.position();
    }
    (void)post_window_event(std::move(window), std::move(event));
}

// False both for an unknown label and when the window does not follow the navigation.
bool HeadlessBackend::navigate_page(const std::string& label, const std::string& url) {
    auto window = headless_window(label);
    return window && window->follow_page_navigation(url);
}

std::optional<NewWindowResponse> HeadlessBackend::open_new_window(const std::string& label, const std::string& url,
                                                                  const std::string& features) {
    auto window = headless_window(label);
    if (!window) return std::nullopt;
    return window->page_opens_window(url, features);
}

// True means the click was queued, not that a handler has run. Disabled items, other kinds of
// entry and empty ids are turned down first, using the menu as it is now.
bool HeadlessBackend::click_menu_item(const std::string& tray_id, const std::string& item_id) {
    auto tray = headless_tray(tray_id);
    if (!tray || item_id.empty()) return false;
    auto menu = tray->menu();
    bool clickable = std::any_of(menu.items.begin(), menu.items.end(), [&](const MenuItem& item) {
        return item.kind == MenuItem::Kind::Item && item.enabled && item.id == item_id;
    });
    if (!clickable) return false;
    return post_to_sink([tray, item_id](BackendSink& sink) {
               // The captured tray stays alive until this runs, and a tray without a handler
               // simply ignores the click.
               if (tray->menu_handler()) tray->menu_handler()(sink.app(), item_id);
           })
        .has_value();
}

bool HeadlessBackend::click_tray_icon(const std::string& tray_id, TrayIconEvent event) {
    auto tray = headless_tray(tray_id);
    if (!tray) return false;
    return post_to_sink([tray, event](BackendSink& sink) {
               if (tray->icon_handler()) tray->icon_handler()(sink.app(), event);
           })
        .has_value();
}

void HeadlessBackend::request_reopen() {
    (void)post_to_sink([this](BackendSink& sink) {
        // Worked out when the queued call runs, so it reflects windows shown or hidden since the
        // request. A window that cannot tell counts as hidden.
        bool visible = false;
        for (const auto& window : windows()) visible = visible || window->is_visible().value_or(false);
        sink.reopen(visible);
    });
}

// Only passes the request to the sink; the loop keeps running until something stops it.
void HeadlessBackend::request_quit() {
    (void)post_to_sink([](BackendSink& sink) { sink.exit_requested(); });
}

std::future<UriResponse> HeadlessBackend::fetch(const std::string& scheme, UriRequest request) {
    auto promise = std::make_shared<std::promise<UriResponse>>();
    auto future = promise->get_future();
    // Unlike a page call, the request is handed over on the calling thread without the queue. With
    // no sink, the future is ready at once with status 500.
    if (!sink_) {
        promise->set_value(UriResponse{500, {}, {}, nullptr});
        return future;
    }
    sink_->uri_request(scheme, std::move(request),
                       UriResponder([promise](UriResponse response) { promise->set_value(std::move(response)); }));
    return future;
}

// ---- records ----

std::vector<DeliveredEvent> HeadlessBackend::events() const {
    std::lock_guard lock(mutex_);
    return events_.items();
}

std::vector<ShownDialog> HeadlessBackend::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_.items();
}

std::vector<Opened> HeadlessBackend::opened() const {
    std::lock_guard lock(mutex_);
    return opened_.items();
}

std::optional<std::vector<std::string>> HeadlessBackend::restarted_with() const {
    std::lock_guard lock(mutex_);
    return restarted_with_;
}

// ---- tray ----

HeadlessTray::HeadlessTray(TrayOptions options)
    : id_(options.id),
      on_menu_(std::move(options.on_menu_event)),
      on_icon_(std::move(options.on_icon_event)),
      menu_(std::move(options.menu)),
      tooltip_(std::move(options.tooltip)),
      icon_(std::move(options.icon)),
      template_(options.icon_as_template) {}

// A refusal leaves the old menu and the count untouched. The count covers successful calls here,
// not the menu given at construction.
Result<void> HeadlessTray::set_menu(Menu menu) {
    std::lock_guard lock(mutex_);
    if (refuse_) return fail("could not set the menu of the tray icon {}", id_);
    menu_ = std::move(menu);
    ++changes_;
    return ok();
}

Result<void> HeadlessTray::set_tooltip(std::string tooltip) {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(tooltip);
    return ok();
}

Result<void> HeadlessTray::set_icon(std::optional<Image> icon) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
    return ok();
}

Result<void> HeadlessTray::set_icon_as_template(bool as_template) {
    std::lock_guard lock(mutex_);
    template_ = as_template;
    return ok();
}

Result<void> HeadlessTray::set_visible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
    return ok();
}

// Returns a copy, so click_menu_item can search it without holding the tray's lock.
Menu HeadlessTray::menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
}

std::string HeadlessTray::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

std::optional<Image> HeadlessTray::icon() const {
    std::lock_guard lock(mutex_);
    return icon_;
}

bool HeadlessTray::icon_as_template() const {
    std::lock_guard lock(mutex_);
    return template_;
}

std::size_t HeadlessTray::menu_changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

// Affects set_menu alone, until it is called again with false; the tooltip, icon and visibility
// can still be changed.
void HeadlessTray::refuse_menus(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace tandrel::shell::headless
