#pragma once

// One running instance per user: a Unix socket named from the application identifier. A second launch
// hands its arguments and working folder to the running instance and then ends. Both ends check that the
// peer runs under the same user (SO_PEERCRED), so no other account can receive or inject a launch. A lock
// on "{identifier}.lock" beside the socket makes the look for a running instance and the making of the
// socket one step, so of launches at the same moment exactly one becomes the running instance.

#include "common/result.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::shell {

struct Launch {
    std::vector<std::string> args;   // the program path first
    std::string cwd;
};

// Where the socket lives: "$XDG_RUNTIME_DIR/{identifier}.sock" when that folder is ours and private, else
// in a 0700 folder of ours under the system's temporary folder. `runtime_dir` replaces the environment.
Result<std::filesystem::path> single_instance_socket_path(const std::string& identifier,
                                                          const std::optional<std::filesystem::path>& runtime_dir);

class SingleInstance {
public:
    enum class Role {
        Primary,      // this process is the running instance and listens for later launches
        HandedOver,   // another instance took this launch: end with status 0 before any set-up
        Unguarded,    // neither reaching nor listening worked: start normally without a guard
    };

    // Tries to reach a running instance and hand it `launch`; otherwise starts listening.
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const Launch& launch,
                                                   const std::optional<std::filesystem::path>& runtime_dir);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    const std::filesystem::path& socket_path() const { return path_; }

    // Primary only: each later launch is handed to `on_launch` on the listener's thread.
    void start_listening(std::function<void(Launch)> on_launch);
    // Stops listening and removes the socket, so that a new process does not hand itself to this one.
    void remove_socket();

private:
    SingleInstance() = default;
    void listen_loop();

    Role role_ = Role::Unguarded;
    std::filesystem::path path_;
    int lock_fd_ = -1;   // the file beside the socket whose lock guards making and removing it
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::function<void(Launch)> on_launch_;
    std::thread listener_;
    std::atomic<bool> removed_{false};
};

}  // namespace tandrel::shell
