#include "permissions/platform.hpp"

#include "platform/core_foundation.hpp"

#include <memory>
#include <mutex>

namespace tandrel::permissions::platform {

namespace os = ::tandrel::platform;

std::atomic<bool> SCREEN_REQUESTED{false};

namespace {

constexpr const char* audio_capture_service = "kTCCServiceAudioCapture";

struct LoadedTcc {
    std::mutex mutex;
    bool loaded = false;  // guarded by mutex; the library handle is never closed
    std::optional<tcc::EntryPoints> entry_points;
};

LoadedTcc& loaded_tcc() {
    static LoadedTcc instance;
    return instance;
}

std::optional<tcc::EntryPoints> load_tcc() {
    void* library = os::loader::dlopen(os::tcc::framework_path, os::loader::bind_now);
    if (library == nullptr) return std::nullopt;
    void* preflight = os::loader::dlsym(library, "TCCAccessPreflight");
    void* request = os::loader::dlsym(library, "TCCAccessRequest");
    if (preflight == nullptr || request == nullptr) return std::nullopt;
    return tcc::EntryPoints{reinterpret_cast<os::tcc::PreflightFunction>(preflight),
                            reinterpret_cast<os::tcc::RequestFunction>(request)};
}

PermissionState microphone_state() {
    const auto media_type = os::avfoundation::media_type_audio();
    if (media_type == nullptr) return PermissionState::Denied;
    switch (os::avfoundation::authorization_status_for_media_type(media_type)) {
        case os::avfoundation::authorization::authorized: return PermissionState::Granted;
        case os::avfoundation::authorization::not_determined: return PermissionState::NotAsked;
        default: return PermissionState::Denied;  // restricted, denied, or a status we do not know
    }
}

PermissionState screen_state() {
    if (os::core_graphics::CGPreflightScreenCaptureAccess()) return PermissionState::Granted;
    return SCREEN_REQUESTED.load() ? PermissionState::Denied : PermissionState::NotAsked;
}

PermissionState system_audio_state() {
    const auto entry_points = tcc::TCC();
    if (!entry_points) return PermissionState::NotAsked;
    os::cf::OwnedString service{os::cf::create_string(audio_capture_service)};
    switch (entry_points->preflight(service.get(), nullptr)) {
        case 0: return PermissionState::Granted;
        case 1: return PermissionState::Denied;
        default: return PermissionState::NotAsked;
    }
}

// The sending end as the completion block keeps it: taken out by the first answer.
struct AnswerSlot {
    std::mutex mutex;
    std::optional<runtime::OneshotSender<bool>> sender;
};

}  // namespace

namespace tcc {

std::optional<EntryPoints> TCC() {
    auto& state = loaded_tcc();
    std::lock_guard lock(state.mutex);
    if (!state.loaded) {
        state.entry_points = load_tcc();
        state.loaded = true;
    }
    return state.entry_points;
}

}  // namespace tcc

States current() { return States{microphone_state(), screen_state(), system_audio_state()}; }

os::GrantBlock on_microphone_answer(runtime::OneshotSender<bool> sender) {
    auto slot = std::make_shared<AnswerSlot>();
    slot->sender.emplace(std::move(sender));
    return os::GrantBlock{[slot](bool granted) {
        std::optional<runtime::OneshotSender<bool>> taken;
        {
            std::lock_guard lock(slot->mutex);
            taken.swap(slot->sender);
        }
        if (taken) (void)taken->send(granted);  // a receiver that gave up is no fault
    }};
}

std::optional<runtime::OneshotReceiver<bool>> ask_microphone() {
    const auto media_type = os::avfoundation::media_type_audio();
    if (media_type == nullptr) return std::nullopt;
    auto [sender, receiver] = runtime::oneshot<bool>();
    os::avfoundation::request_access_for_media_type(media_type, on_microphone_answer(std::move(sender)));
    return std::move(receiver);
}

std::optional<runtime::OneshotReceiver<bool>> ask_system_audio() {
    const auto entry_points = tcc::TCC();
    if (!entry_points) return std::nullopt;
    auto [sender, receiver] = runtime::oneshot<bool>();
    os::cf::OwnedString service{os::cf::create_string(audio_capture_service)};
    entry_points->request(service.get(), nullptr, on_microphone_answer(std::move(sender)));
    return std::move(receiver);
}

runtime::Task<PermissionState> request(Permission permission) {
    // Declared outside any condition: g++ 12 mishandles the lifetime of a variable declared in an if
    // inside a coroutine across a co_await.
    std::optional<runtime::OneshotReceiver<bool>> answer;
    switch (permission) {
        case Permission::Screen:
            SCREEN_REQUESTED.store(true);
            (void)os::core_graphics::CGRequestScreenCaptureAccess();
            break;
        case Permission::Microphone: answer = ask_microphone(); break;
        case Permission::SystemAudio: answer = ask_system_audio(); break;
    }
    if (answer) {
        // Either answer, or the system letting go of the request, ends the wait.
        std::optional<bool> granted = co_await answer->recv();
        (void)granted;
    }
    // The answer itself is not trusted: the state as the system now reports it is.
    co_return current().of(permission);
}

void forget_process_state_for_tests() {
    SCREEN_REQUESTED.store(false);
    auto& state = loaded_tcc();
    std::lock_guard lock(state.mutex);
    state.loaded = false;
    state.entry_points.reset();
}

}  // namespace tandrel::permissions::platform
