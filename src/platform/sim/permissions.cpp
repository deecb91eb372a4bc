/*
 * Answers the permission calls for microphone, screen and system audio from state that the setters
 * choose. Each platform call goes through the core's operate, where a lambda reads or changes that
 * state and notes the result in the call's record. A request has two halves: take_request decides
 * what happens while the state is locked, and the reply it returns calls the completion
 * afterwards. Answers meant for later wait in pending_ until deliver_answers hands them out.
 */
#include "platform/sim/permissions.hpp"

#include "platform/privacy.hpp"

namespace tandrel::platform::sim {
namespace {

constexpr const char* audio_capture_service = "kTCCServiceAudioCapture";

}  // namespace

Permissions::Permissions(Core& core) : core_(core) { core_.join(*this); }

// --- the world

void Permissions::set_microphone(MicrophoneAccess access) {
    std::lock_guard lock(core_.mutex());
    microphone_ = access;
}

MicrophoneAccess Permissions::microphone() const {
    std::lock_guard lock(core_.mutex());
    return microphone_;
}

void Permissions::set_screen(ScreenAccess access) {
    std::lock_guard lock(core_.mutex());
    screen_ = access;
}

ScreenAccess Permissions::screen() const {
    std::lock_guard lock(core_.mutex());
    return screen_;
}

void Permissions::set_system_audio(SystemAudioAccess access) {
    std::lock_guard lock(core_.mutex());
    system_audio_ = access;
}

SystemAudioAccess Permissions::system_audio() const {
    std::lock_guard lock(core_.mutex());
    return system_audio_;
}

// Takes the whole queue in one swap, so a request made from within a block waits for the next call
// instead of joining this round.
std::size_t Permissions::deliver_answers() {
    std::vector<PendingAnswer> due;
    {
        std::lock_guard lock(core_.mutex());
        due.swap(pending_);
        // Every decision is recorded before the first block runs, so a block that asks for the
        // status finds it up to date.
        for (const auto& answer : due) settle(answer.asker, answer.grant);
    }
    // Called without the lock, so a block may call back into this class.
    for (const auto& answer : due) answer.block(answer.grant);
    return due.size();
}

std::size_t Permissions::pending_answers() const {
    std::lock_guard lock(core_.mutex());
    return pending_.size();
}

// --- requests

// Records the user's decision where the system keeps it.
void Permissions::settle(Asker asker, bool grant) {
    if (asker == Asker::microphone) {
        microphone_.status = grant ? avfoundation::authorization::authorized : avfoundation::authorization::denied;
    } else {
        // Here 0 is granted and 1 refused, which is what the next tcc_preflight answers for audio
        // capture.
        system_audio_.preflight = grant ? 0 : 1;
    }
}

void Permissions::Reply::run() const {
    if (times >= 1) block(grant);
    // The second call contradicts the first, while the recorded state keeps the first answer.
    if (times >= 2) block(!grant);
}

// The caller must hold the core's lock, as this changes the shared state and both lists. The
// returned reply has to be run after the lock is released; with zero times it calls nothing.
Permissions::Reply Permissions::take_request(Asker asker, const Answer& answer, const GrantBlock& completion) {
    Reply reply{completion, answer.grant, 0};
    switch (answer.delivery) {
        case Delivery::at_once:
            settle(asker, answer.grant);
            reply.times = 1;
            break;
        case Delivery::twice:
            settle(asker, answer.grant);
            reply.times = 2;
            break;
        // The recorded state stays as it was until the answer is delivered.
        case Delivery::on_demand: pending_.push_back(PendingAnswer{asker, completion, answer.grant}); break;
        // Kept but not called, so the completion stays alive like one whose answer is still
        // outstanding.
        case Delivery::never: kept_.push_back(completion); break;
        // Nothing is stored, so the completion is neither called nor held on to here.
        case Delivery::dropped: break;
    }
    return reply;
}

// --- the host's side of the platform calls

bool Permissions::media_type_audio_available() {
    return core_.operate(Call{Operation::media_type_audio, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        call.result = microphone_.media_type_available;
        return microphone_.media_type_available;
    });
}

int Permissions::authorization_status() {
    return core_.operate(Call{Operation::authorization_status, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        call.result = microphone_.status;
        return microphone_.status;
    });
}

void Permissions::request_access(const GrantBlock& completion) {
    const Reply reply = core_.operate(Call{Operation::request_access, 0, 0, 0, 0, {}}, [&](Lock&, Call&) {
        return take_request(Asker::microphone, microphone_.answer, completion);
    });
    // Runs on the requesting thread before this returns, so with an immediate answer the
    // completion is called inside the request.
    reply.run();
}

bool Permissions::screen_preflight() {
    return core_.operate(Call{Operation::screen_preflight, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        call.result = screen_.granted;
        return screen_.granted;
    });
}

bool Permissions::screen_request() {
    return core_.operate(Call{Operation::screen_request, 0, 0, 0, 0, {}}, [&](Lock&, Call& call) {
        // A grant lasts, so later preflights answer true as well. Without grant_on_request the
        // request changes nothing and reports the present state.
        if (screen_.grant_on_request) screen_.granted = true;
        call.result = screen_.granted;
        return screen_.granted;
    });
}

bool Permissions::dlopen(const std::string& path) {
    return core_.operate(Call{Operation::dlopen, 0, 0, 0, 0, path}, [&](Lock&, Call& call) {
        // Both the framework's presence and the exact path count, so any other library is reported
        // as not found.
        const bool found = system_audio_.framework && path == tcc::framework_path;
        call.result = found;
        return found;
    });
}

bool Permissions::dlsym(const std::string& name) {
    return core_.operate(Call{Operation::dlsym, 0, 0, 0, 0, name}, [&](Lock&, Call& call) {
        const auto& access = system_audio_;
        // Either entry point can be missing on its own, and without the framework neither is
        // found.
        const bool found = access.framework && ((name == "TCCAccessPreflight" && access.preflight_entry) ||
                                                (name == "TCCAccessRequest" && access.request_entry));
        call.result = found;
        return found;
    });
}

int Permissions::tcc_preflight(const std::string& service) {
    return core_.operate(Call{Operation::tcc_preflight, 0, 0, 0, 0, service}, [&](Lock&, Call& call) {
        // Any service other than audio capture gets 2, which is neither of the values a decision
        // records.
        const int answer = service == audio_capture_service ? system_audio_.preflight : 2;
        call.result = answer;
        return answer;
    });
}

void Permissions::tcc_request(const std::string& service, const GrantBlock& completion) {
    const Reply reply = core_.operate(Call{Operation::tcc_request, 0, 0, 0, 0, service}, [&](Lock&, Call&) {
        // Works on a copy, so refusing another service leaves the configured answer unchanged.
        Answer answer = system_audio_.answer;
        if (service != audio_capture_service) answer.grant = false;
        return take_request(Asker::system_audio, answer, completion);
    });
    reply.run();
}

}  // namespace tandrel::platform::sim
