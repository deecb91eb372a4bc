#include "lib/drive.hpp"

#include "common/json_parse.hpp"
#include "diagnostics/diagnostics.hpp"
#include "platform/sim/scenario.hpp"
#include "shell/headless/headless_backend.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace tandrel::lib {

namespace {

using nlohmann::ordered_json;

ordered_json answer(Result<ordered_json> value) {
    ordered_json out = ordered_json::object();
    out["ok"] = value.has_value();
    if (value) {
        out["value"] = std::move(*value);
    } else {
        out["error"] = value.error().message;
    }
    return out;
}

Result<std::vector<float>> read_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("could not read {}", path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

Result<std::string> text(const nlohmann::json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_string()) return fail("\"{}\" must be a text", key);
    return found->get<std::string>();
}

Result<double> number(const nlohmann::json& request, const char* key) {
    auto found = request.find(key);
    if (found == request.end() || !found->is_number()) return fail("\"{}\" must be a number", key);
    return found->get<double>();
}

class Driver {
public:
    Driver(shell::AppHandle app, shell::headless::HeadlessBackend& backend, std::shared_ptr<platform::sim::Host> host)
        : app_(std::move(app)), backend_(backend), host_(std::move(host)) {}

    Result<ordered_json> handle(const nlohmann::json& request) {
        auto op = text(request, "op");
        if (!op) return Failure{op.error()};
        if (*op == "invoke") return invoke(request);
        if (*op == "play") {
            auto file = text(request, "scenario");
            if (!file) return Failure{file.error()};
            auto scenario = platform::sim::read_scenario_file(*file);
            if (!scenario) return Failure{scenario.error()};
            host_->play(*scenario);
            return ordered_json(nullptr);
        }
        if (*op == "voice" || *op == "device_voice" || *op == "tone" || *op == "device_tone") return voice(*op, request);
        if (*op == "screen") {
            auto granted = request.find("granted");
            if (granted == request.end() || !granted->is_boolean()) return fail("\"granted\" must be true or false");
            host_->set_screen({.granted = granted->get<bool>()});
            return ordered_json(nullptr);
        }
        if (*op == "events") {
            auto window = text(request, "window");
            if (!window) return Failure{window.error()};
            auto headless = backend_.headless_window(*window);
            ordered_json events = ordered_json::array();
            if (headless) {
                for (const auto& e : headless->events()) events.push_back({{"event", e.event}, {"payload", e.payload}});
            }
            return events;
        }
        if (*op == "windows") {
            ordered_json windows = ordered_json::array();
            for (const auto& label : backend_.created_windows()) {
                auto headless = backend_.headless_window(label);
                if (!headless) continue;
                windows.push_back({{"label", label},
                                   {"visible", headless->is_visible().value_or(false)},
                                   {"focused", headless->is_focused().value_or(false)}});
            }
            return windows;
        }
        if (*op == "tray") {
            ordered_json labels = ordered_json::array();
            if (auto tray = backend_.headless_tray("main")) {
                for (const auto& item : tray->menu().items) {
                    if (item.kind == shell::MenuItem::Kind::Item) labels.push_back(item.text);
                }
            }
            return labels;
        }
        if (*op == "dialogs") {
            ordered_json dialogs = ordered_json::array();
            for (const auto& d : backend_.dialogs()) {
                dialogs.push_back({{"id", d.id}, {"title", d.dialog.title}, {"message", d.dialog.message},
                                   {"answered", d.answered}});
            }
            return dialogs;
        }
        if (*op == "answer_dialog") {
            auto id = number(request, "id");
            if (!id) return Failure{id.error()};
            auto confirmed = request.find("confirmed");
            if (confirmed == request.end() || !confirmed->is_boolean()) return fail("\"confirmed\" must be true or false");
            return ordered_json(backend_.answer_dialog(static_cast<std::size_t>(*id), confirmed->get<bool>()));
        }
        if (*op == "quit") {
            backend_.request_quit();
            return ordered_json(nullptr);
        }
        if (*op == "sleep") {
            host_->will_sleep();
            return ordered_json(nullptr);
        }
        if (*op == "power_off") {
            host_->will_power_off();
            return ordered_json(nullptr);
        }
        return fail("unknown op {}", *op);
    }

private:
    Result<ordered_json> invoke(const nlohmann::json& request) {
        auto window = text(request, "window");
        if (!window) return Failure{window.error()};
        auto command = text(request, "command");
        if (!command) return Failure{command.error()};
        nlohmann::json args = nlohmann::json::object();
        if (auto given = request.find("args"); given != request.end()) args = *given;
        auto answered = backend_.invoke(*window, *command, std::move(args)).get();
        if (!answered.ok) return fail("{}", answered.error);
        return std::move(answered.value);
    }

    Result<ordered_json> voice(const std::string& op, const nlohmann::json& request) {
        const bool device = op.starts_with("device_");
        std::optional<platform::sim::Voice> voice;
        if (op.ends_with("tone")) {
            auto frequency = number(request, "frequency");
            if (!frequency) return Failure{frequency.error()};
            voice = platform::sim::Voice::tone(*frequency);
        } else {
            auto file = text(request, "file");
            if (!file) return Failure{file.error()};
            auto samples = read_samples(*file);
            if (!samples) return Failure{samples.error()};
            voice = platform::sim::Voice::speech(std::move(*samples));
        }
        if (device) {
            auto uid = text(request, "uid");
            if (!uid) return Failure{uid.error()};
            host_->media().set_device_voice(*uid, std::move(*voice));
        } else {
            auto pid = number(request, "pid");
            if (!pid) return Failure{pid.error()};
            host_->media().set_voice(static_cast<std::int32_t>(*pid), std::move(*voice));
        }
        return ordered_json(nullptr);
    }

    shell::AppHandle app_;
    shell::headless::HeadlessBackend& backend_;
    std::shared_ptr<platform::sim::Host> host_;
};

}  // namespace

void drive(const shell::AppHandle& app, shell::Backend& backend, std::shared_ptr<platform::sim::Host> host) {
    auto* headless = dynamic_cast<shell::headless::HeadlessBackend*>(&backend);
    if (!headless) {
        diagnostics::write("the program is driven only on the headless shell");
        return;
    }
    auto driver = std::make_shared<Driver>(app, *headless, std::move(host));
    std::thread([driver, app] {
        // Requests wait for the set-up: the main thread runs work handed to it only once that is done.
        (void)app.run_on_main_thread_and_wait([] {});
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            Result<ordered_json> value = fail("a request is one JSON object");
            try {
                auto request = json::parse_strict(line);
                if (request && request->is_object()) value = driver->handle(nlohmann::json::parse(request->dump()));
                if (!request) value = Failure{request.error()};
            } catch (const std::exception& e) {
                value = fail("{}", e.what());
            }
            const std::string out = answer(std::move(value)).dump() + "\n";
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
    }).detach();
}

}  // namespace tandrel::lib
