#include "detection/system.hpp"

#include "platform/appkit.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_foundation.hpp"
#include "platform/process_info.hpp"

#include <algorithm>

namespace tandrel::detection::system {

namespace ca = platform::core_audio;
namespace cf = platform::cf;

namespace {

ca::PropertyAddress global_address(std::uint32_t selector) {
    return ca::PropertyAddress{selector, ca::scope::global, ca::main_element};
}

// A 4-byte property, or the status that refused it.
template <typename T>
Result<T> read_scalar(std::uint32_t object, std::uint32_t selector) {
    static_assert(sizeof(T) == 4);
    const auto address = global_address(selector);
    T value{};
    std::uint32_t size = sizeof value;
    const auto status = ca::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (status != ca::status::ok) {
        return fail("AudioObjectGetPropertyData {} failed with {}", platform::hex_code(selector), status);
    }
    return value;
}

// A string property as text; none when unreadable, null or empty. The reference is released here.
std::optional<std::string> read_text(std::uint32_t object, std::uint32_t selector) {
    const auto address = global_address(selector);
    cf::StringRef string = nullptr;
    std::uint32_t size = sizeof string;
    if (ca::AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &string) != ca::status::ok) {
        return std::nullopt;
    }
    cf::OwnedString owned{string};
    auto text = cf::string_text(owned.get());
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

Result<std::vector<std::uint32_t>> read_process_ids() {
    const auto address = global_address(ca::selector::process_object_list);
    std::uint32_t size = 0;
    auto status = ca::AudioObjectGetPropertyDataSize(ca::system_object, &address, 0, nullptr, &size);
    if (status != ca::status::ok) return fail("AudioObjectGetPropertyDataSize failed with {}", status);

    std::vector<std::uint32_t> ids(size / 4, 0);
    std::uint32_t returned = static_cast<std::uint32_t>(ids.size() * 4);
    status = ca::AudioObjectGetPropertyData(ca::system_object, &address, 0, nullptr, &returned, ids.data());
    if (status != ca::status::ok) return fail("AudioObjectGetPropertyData process list failed with {}", status);
    // The list may have shrunk between the two reads.
    ids.resize(std::min<std::size_t>(ids.size(), returned / 4));
    return ids;
}

Result<std::optional<apps::AudioProcess>> read_process(std::uint32_t object) {
    auto running = read_scalar<std::uint32_t>(object, ca::selector::process_is_running_input);
    if (!running) return std::move(running).error();
    if (*running == 0) return std::optional<apps::AudioProcess>{};
    auto pid = read_scalar<std::int32_t>(object, ca::selector::process_pid);
    if (!pid) return std::move(pid).error();
    return std::optional<apps::AudioProcess>{apps::AudioProcess{read_bundle_id(object), *pid}};
}

std::optional<std::string> read_bundle_id(std::uint32_t object) {
    return read_text(object, ca::selector::process_bundle_id);
}

Result<std::vector<apps::AudioProcess>> list_input_processes() {
    const auto own_pid = platform::process::current_pid();
    auto ids = read_process_ids();
    if (!ids) return std::move(ids).error();
    std::vector<apps::AudioProcess> processes;
    for (const auto object : *ids) {
        auto process = read_process(object);
        if (!process || !*process || (*process)->pid == own_pid) continue;
        processes.push_back(std::move(**process));
    }
    return processes;
}

std::optional<std::string> bundle_id_of_pid(std::int32_t pid) {
    auto application = platform::appkit::running_application_with_pid(pid);
    if (!application) return std::nullopt;
    return std::move(application->bundle_identifier);
}

bool is_app_running(const std::string& bundle_id) {
    return !platform::appkit::running_applications_with_bundle_identifier(bundle_id).empty();
}

std::optional<std::string> default_input_device_uid() {
    auto device = read_scalar<std::uint32_t>(ca::system_object, ca::selector::default_input_device);
    if (!device || *device == 0) return std::nullopt;
    return read_text(*device, ca::selector::device_uid);
}

std::optional<AudioProcessObject> read_process_object(std::uint32_t object) {
    auto pid = read_scalar<std::int32_t>(object, ca::selector::process_pid);
    if (!pid) return std::nullopt;
    return AudioProcessObject{read_bundle_id(object), *pid, object};
}

std::optional<apps::AudioProcess> parent_process(std::int32_t pid) {
    if (pid < 2) return std::nullopt;
    platform::process::BsdInfo info;
    const int written = platform::process::proc_pidinfo(pid, platform::process::pidinfo_bsd, 0, &info,
                                                        platform::process::bsd_info_size);
    if (written != platform::process::bsd_info_size) return std::nullopt;
    const auto parent = static_cast<std::int32_t>(info.parent_pid);
    if (parent < 2) return std::nullopt;
    return apps::AudioProcess{bundle_id_of_pid(parent), parent};
}

std::optional<apps::AudioProcess> responsible_process(std::int32_t pid) {
    if (pid < 2) return std::nullopt;
    const auto responsible = platform::process::responsibility_get_pid_responsible_for_pid(pid);
    if (responsible < 2 || responsible == pid) return std::nullopt;
    return apps::AudioProcess{bundle_id_of_pid(responsible), responsible};
}

}  // namespace tandrel::detection::system
