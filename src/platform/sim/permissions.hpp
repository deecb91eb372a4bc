#pragma once

// The simulated host's consent interfaces: microphone authorisation, screen-recording access and the
// private consent framework (found or not, with or without each entry point), and how each request is
// answered: at once, twice, on demand, never, or by dropping its block.

#include "platform/block.hpp"
#include "platform/host_permissions.hpp"
#include "platform/sim/core.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace tandrel::platform::sim {

// How the host answers a permission request.
enum class Delivery {
    at_once,    // calls the block before the request returns
    twice,      // calls it with the answer and then again with the opposite
    on_demand,  // keeps it until deliver_answers()
    never,      // keeps it and never calls it
    dropped,    // releases it without calling it
};

struct Answer {
    bool grant = true;
    Delivery delivery = Delivery::at_once;
};

struct MicrophoneAccess {
    bool media_type_available = true;
    int status = 0;  // as authorizationStatusForMediaType: answers
    Answer answer = {};
};

struct ScreenAccess {
    bool granted = false;
    bool grant_on_request = false;
};

struct SystemAudioAccess {
    bool framework = true;  // the private consent framework can be opened
    bool preflight_entry = true;
    bool request_entry = true;
    int preflight = 2;  // 0 allowed, 1 refused, anything else undecided
    Answer answer = {};
};

class Permissions : public Area, public HostPermissions {
public:
    explicit Permissions(Core& core);

    // --- the world
    void set_microphone(MicrophoneAccess access);
    MicrophoneAccess microphone() const;
    void set_screen(ScreenAccess access);
    ScreenAccess screen() const;
    void set_system_audio(SystemAudioAccess access);
    SystemAudioAccess system_audio() const;
    // Calls the blocks kept by on_demand requests, on this thread; answers how many.
    std::size_t deliver_answers();
    std::size_t pending_answers() const;

    // --- the host's side of the platform calls
    bool media_type_audio_available() override;
    int authorization_status() override;
    void request_access(const GrantBlock& completion) override;
    bool screen_preflight() override;
    bool screen_request() override;
    bool dlopen(const std::string& path) override;
    bool dlsym(const std::string& name) override;
    int tcc_preflight(const std::string& service) override;
    void tcc_request(const std::string& service, const GrantBlock& completion) override;

    // --- for the other areas, with the lock held
    bool screen_granted_locked() const { return screen_.granted; }

private:
    enum class Asker { microphone, system_audio };
    struct PendingAnswer {
        Asker asker;
        GrantBlock block;
        bool grant;
    };
    // What a request does with its block once the lock is released.
    struct Reply {
        GrantBlock block;
        bool grant = false;
        int times = 0;
        void run() const;
    };

    void settle(Asker asker, bool grant);
    Reply take_request(Asker asker, const Answer& answer, const GrantBlock& completion);

    Core& core_;
    MicrophoneAccess microphone_;
    ScreenAccess screen_;
    SystemAudioAccess system_audio_;
    std::vector<PendingAnswer> pending_;
    std::vector<GrantBlock> kept_;
};

}  // namespace tandrel::platform::sim
