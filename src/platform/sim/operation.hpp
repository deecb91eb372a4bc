#pragma once

// The operations the simulated host answers, one per system call it stands for, and the record of one call.

#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::platform::sim {

enum class Operation {
    get_property_data_size,
    get_property_data,
    set_property_data,
    proc_pidinfo,
    responsible_pid,
    running_application_with_pid,
    running_applications_with_bundle_identifier,
    open_url,
    media_type_audio,
    authorization_status,
    request_access,
    screen_preflight,
    screen_request,
    dlopen,
    dlsym,
    tcc_preflight,
    tcc_request,
    // Screen capture (the object is the stream's id; the selector of an added output is its type).
    sc_shareable_content,
    sc_content_filter,
    sc_set_preserves_aspect_ratio,
    sc_set_capture_microphone,
    sc_stream_init,
    sc_add_stream_output,
    sc_start_capture,
    sc_update_content_filter,
    sc_update_configuration,
    sc_stop_capture,
    // CoreAudio hardware (the object is the tap or the device).
    create_process_tap,
    destroy_process_tap,
    create_aggregate_device,
    destroy_aggregate_device,
    create_io_proc,
    destroy_io_proc,
    device_start,
    device_stop,
};

// The name of the system call the operation stands for ("AudioObjectGetPropertyData").
std::string_view operation_name(Operation operation);

struct Call {
    Operation operation;
    std::uint32_t object = 0;    // object id or pid
    std::uint32_t selector = 0;  // property selector
    std::uint32_t scope = 0;
    std::int64_t result = 0;  // status, byte count, pid or boolean as the call answers
    std::string text;         // an address, path, symbol or bundle id
};

// CoreAudio's hardware calls: the ones a call observer hears of as they begin.
bool is_hardware_call(Operation operation);

}  // namespace tandrel::platform::sim
