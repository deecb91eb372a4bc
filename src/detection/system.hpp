#pragma once

// The small system queries of detection and capture: CoreAudio's process objects and default input
// device, running applications, and the parent and responsible process relations. All stateless and
// callable from any thread.

#include "common/result.hpp"
#include "detection/apps.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::detection::system {

// One CoreAudio process object, as the capture needs it for a process tap.
struct AudioProcessObject {
    std::optional<std::string> bundle_id;
    std::int32_t pid = 0;
    std::uint32_t object = 0;

    friend bool operator==(const AudioProcessObject&, const AudioProcessObject&) = default;
};

// The ids of the system's process object list ('prs#').
Result<std::vector<std::uint32_t>> read_process_ids();

// The process behind an object when it runs audio input now ('piri'), else none.
Result<std::optional<apps::AudioProcess>> read_process(std::uint32_t object);

// The object's 'pbid' text; none when unreadable, null or empty.
std::optional<std::string> read_bundle_id(std::uint32_t object);

// Every process that runs audio input now, in list order, without this program's own process.
Result<std::vector<apps::AudioProcess>> list_input_processes();

// The bundle identifier of the running application with that pid.
std::optional<std::string> bundle_id_of_pid(std::int32_t pid);

// Whether at least one application with that bundle identifier runs.
bool is_app_running(const std::string& bundle_id);

// The default input device's UID; none when there is none or it cannot be read.
std::optional<std::string> default_input_device_uid();

// The capture's form of read_process: pid and bundle identifier whether or not input runs.
std::optional<AudioProcessObject> read_process_object(std::uint32_t object);

// The process relations of apps::resolve_call_app.
std::optional<apps::AudioProcess> parent_process(std::int32_t pid);
std::optional<apps::AudioProcess> responsible_process(std::int32_t pid);

}  // namespace tandrel::detection::system
