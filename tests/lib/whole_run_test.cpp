// A whole run of the program: `tandrel` as a child process on the simulated machine, signed in through the
// keychain, against the local service on the development builds' address, driven through its page
// commands (drive.hpp): the start-up's windows are there, a call is played, "Record video" is pressed on
// the prompt, the main window stops the recording, the upload is told as saved, the update task has looked
// for a release, the user quits. The service's file is the one the program kept for playback, byte for byte.
// And a start over a damaged session item, which leaves the program running, signed out.

#include "auth/private_keyring.hpp"
#include "auth/session_item.hpp"
#include "auth/system_token_store.hpp"
#include "local_service/local_service.hpp"
#include "testing/child_process.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint16_t kDevelopmentPort = 37767;  // where development builds find the service

// The program with its standard input and output as the driving line.
class Driven {
public:
    Driven(const std::vector<std::string>& argv, const std::filesystem::path& err) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Driven() {
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0 && to_ && from_; }

    // One request, its answer.
    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        char* text = nullptr;
        std::size_t size = 0;
        if (::getline(&text, &size, from_) < 0) {
            std::free(text);
            return json{{"ok", false}, {"error", "the program ended"}};
        }
        json answer = json::parse(text, nullptr, false);
        std::free(text);
        return answer;
    }
    json invoke(const std::string& window, const std::string& command, json args = json::object()) {
        return ask({{"op", "invoke"}, {"window", window}, {"command", command}, {"args", std::move(args)}});
    }

    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    std::optional<int> status_;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks until `done` holds for the answer's value, within `limit` of real time (the program runs on it).
template <typename Done>
std::optional<json> poll(Driven& program, const json& request, Done done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        json answer = program.ask(request);
        if (answer.value("ok", false) && done(answer["value"])) return answer["value"];
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

const char* kCall = R"({"steps": [
  {"at": 0, "add_device": {"uid": "Speakers", "name": "MacBook Speakers", "output": true}},
  {"at": 0, "add_device": {"uid": "BuiltInMic", "name": "MacBook Microphone", "input_channels": 1, "sample_rate": 48000}},
  {"at": 0, "default_output": "Speakers"},
  {"at": 0, "default_input": "BuiltInMic"},
  {"at": 0, "spawn": {"pid": 700, "bundle_id": "us.zoom.xos"}},
  {"at": 0, "open_window": {"window_id": 41, "owner_pid": 700, "title": "Zoom Meeting", "x": 100, "y": 80,
                            "width": 1280, "height": 720}},
  {"at": 0, "start_input": 700}]})";

// The program's runtime and data folders under `folder`, and no display: it runs on the simulated machine.
void use_own_folders_and_no_display(const std::filesystem::path& folder) {
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
}

// A session item that nests an unknown key a hundred thousand levels deep is damage like any other: the
// program starts, says the stored session is unreadable, shows the signed-out tray and goes on running.
TEST(WholeRun, AStoredSessionNestedTooDeepLeavesTheProgramRunningSignedOut) {
    tandrel::testing::TempDir folder;
    std::string why;
    auto keyring = tandrel::testing::PrivateKeyring::start(why);
    if (!keyring) GTEST_SKIP() << "no keyring here: " << why;
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    ASSERT_NO_FATAL_FAILURE(
        tandrel::testing::put_raw_session_item(R"({"accessToken":"a","refreshToken":"r","later":)" + deep + "}"));

    use_own_folders_and_no_display(folder.path());

    Driven program({TANDREL_PROGRAM, "--drive"}, folder / "tandrel.err");
    ASSERT_TRUE(program.started());
    auto signed_out = poll(program, {{"op", "tray"}}, [](const json& labels) {
        return labels.dump().find("\"Sign in\"") != std::string::npos;
    }, 60s);
    EXPECT_TRUE(signed_out.has_value()) << read_text(folder / "tandrel.err");
    EXPECT_NE(read_text(folder / "tandrel.err").find("stored session is unreadable: nesting deeper than 256 levels"),
              std::string::npos)
        << read_text(folder / "tandrel.err");
    EXPECT_TRUE(program.ask({{"op", "windows"}}).value("ok", false));

    ASSERT_TRUE(program.ask({{"op", "quit"}}).value("ok", false));
    EXPECT_EQ(program.wait(60s), std::optional<int>(0)) << read_text(folder / "tandrel.err");
}

TEST(WholeRun, ADetectedCallRecordedThroughThePageCommandsReachesTheServiceWhole) {
    if (std::string_view(TANDREL_BUILT_API_BASE_URL) != "http://127.0.0.1:37767/api") {
        GTEST_SKIP() << "this build talks to " << TANDREL_BUILT_API_BASE_URL << ", not to the local service";
    }
    if (std::string_view(TANDREL_BUILT_UPDATE_ENDPOINT) != "http://127.0.0.1:37767/desktop/latest.json") {
        GTEST_SKIP() << "this build looks for updates at " << TANDREL_BUILT_UPDATE_ENDPOINT << ", not at the local service";
    }
    tandrel::testing::TempDir folder;
    std::string why;
    auto keyring = tandrel::testing::PrivateKeyring::start(why);
    if (!keyring) GTEST_SKIP() << "no keyring here: " << why;

    tandrel::local_service::ServiceOptions options;
    options.port = kDevelopmentPort;
    std::optional<tandrel::local_service::LocalService> service;
    try {
        service.emplace(options);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "the development port is taken: " << e.what();
    }
    const auto session = service->create_session();
    tandrel::auth::tokens::SystemTokenStore keychain;
    ASSERT_TRUE(keychain.save({session.access_token, session.refresh_token}).has_value());

    use_own_folders_and_no_display(folder.path());
    { std::ofstream(folder / "call.json") << kCall; }

    Driven program({TANDREL_PROGRAM, "--drive"}, folder / "tandrel.err");
    ASSERT_TRUE(program.started());
    auto ok = [&](const json& answer) { return answer.value("ok", false); };
    const auto launched = std::chrono::steady_clock::now();
    // The start-up made the two panels and then the main window, shown in front.
    auto windows = program.ask({{"op", "windows"}});
    EXPECT_EQ(windows.value("value", json()),
              json::parse(R"([{"label": "prompt", "visible": false, "focused": false},
                              {"label": "nub", "visible": false, "focused": false},
                              {"label": "main", "visible": true, "focused": true}])")) << windows.dump();
    ASSERT_TRUE(ok(program.ask({{"op", "play"}, {"scenario", (folder / "call.json").string()}})));
    ASSERT_TRUE(ok(program.ask({{"op", "screen"}, {"granted", true}})));
    ASSERT_TRUE(ok(program.ask({{"op", "tone"}, {"pid", 700}, {"frequency", 440}})));
    ASSERT_TRUE(ok(program.ask({{"op", "device_tone"}, {"uid", "BuiltInMic"}, {"frequency", 1000}})));

    // Detection offers the call in the tray; "Record video" on the prompt.
    auto offered = poll(program, {{"op", "tray"}}, [](const json& labels) { return labels.dump().find("Zoom") != std::string::npos; }, 30s);
    EXPECT_TRUE(offered.has_value()) << read_text(folder / "tandrel.err");
    auto pressed = program.invoke("prompt", "prompt_record", {{"appId", "us.zoom.xos"}, {"kind", "video"}});
    ASSERT_TRUE(ok(pressed)) << pressed.dump();

    // The main window sees the recording; after four seconds of it, stops it.
    auto live = poll(program, {{"op", "invoke"}, {"window", "main"}, {"command", "desktop_recording"}, {"args", json::object()}},
                     [](const json& status) { return status.is_object() && status.value("elapsedMs", 0) >= 4000; }, 60s);
    ASSERT_TRUE(live.has_value()) << read_text(folder / "tandrel.err");
    const std::string capture_id = (*live)["captureId"];
    auto stopped = program.invoke("main", "desktop_control_recording", {{"captureId", capture_id}, {"action", "stop"}});
    EXPECT_EQ(stopped, (json{{"ok", true}, {"value", true}}));

    // The upload's outcome, as the prompt tells it.
    auto told = poll(program, {{"op", "events"}, {"window", "prompt"}},
                     [](const json& events) { return events.dump().find("\"saved\"") != std::string::npos; }, 90s);
    EXPECT_TRUE(told.has_value()) << read_text(folder / "tandrel.err");
    auto playback = program.invoke("main", "desktop_playback");

    // The update task asks for the manifest 20 s after the start (nothing is published: no update).
    while (service->count(tandrel::local_service::Route::UpdateManifest) == 0 &&
           std::chrono::steady_clock::now() < launched + 60s) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(service->count(tandrel::local_service::Route::UpdateManifest), 1u);

    ASSERT_TRUE(ok(program.ask({{"op", "quit"}})));
    EXPECT_EQ(program.wait(60s), std::optional<int>(0)) << read_text(folder / "tandrel.err");

    const auto kept = folder / "data" / "com.tandrel.desktop" / "playback" / (capture_id + ".webm");
    auto local = tandrel::testing::run_child({"sha256sum", kept.string()});
    ASSERT_EQ(local.exit_code, 0) << local.err;
    auto recordings = service->recordings();
    ASSERT_EQ(recordings.size(), 1u);
    EXPECT_TRUE(recordings[0].finalized);
    EXPECT_EQ(local.out.substr(0, 64), recordings[0].sha256);
    EXPECT_EQ(playback.value("value", json()).value("captureId", ""), capture_id);
    EXPECT_TRUE(service->violations().empty());
}

}  // namespace
