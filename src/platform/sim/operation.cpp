/*
 * Two stateless lookups over the operations: one gives the name of the system call an operation
 * stands for, the other tells whether it is a CoreAudio hardware call. A new operation needs a
 * case in the first to have a name, and one in the second only if observers are to hear of it as a
 * hardware call.
 */
#include "platform/sim/operation.hpp"

namespace tandrel::platform::sim {

// The views point at string literals, so they stay valid for the whole run and can be kept. C
// functions appear under their plain names and Objective-C methods as selectors with their colons.
// The switch has no default, which lets a compiler warn about an enumerator without a case.
std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::get_property_data_size: return "AudioObjectGetPropertyDataSize";
        case Operation::get_property_data: return "AudioObjectGetPropertyData";
        case Operation::set_property_data: return "AudioObjectSetPropertyData";
        case Operation::proc_pidinfo: return "proc_pidinfo";
        case Operation::responsible_pid: return "responsibility_get_pid_responsible_for_pid";
        case Operation::running_application_with_pid: return "runningApplicationWithProcessIdentifier:";
        case Operation::running_applications_with_bundle_identifier:
            return "runningApplicationsWithBundleIdentifier:";
        case Operation::open_url: return "openURL:";
        // A constant rather than a function: looking it up counts as an operation of its own,
        // since it can be unavailable.
        case Operation::media_type_audio: return "AVMediaTypeAudio";
        case Operation::authorization_status: return "authorizationStatusForMediaType:";
        case Operation::request_access: return "requestAccessForMediaType:completionHandler:";
        case Operation::screen_preflight: return "CGPreflightScreenCaptureAccess";
        case Operation::screen_request: return "CGRequestScreenCaptureAccess";
        case Operation::dlopen: return "dlopen";
        case Operation::dlsym: return "dlsym";
        case Operation::tcc_preflight: return "TCCAccessPreflight";
        case Operation::tcc_request: return "TCCAccessRequest";
        case Operation::sc_shareable_content:
            return "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:";
        // A label rather than a selector, as it does not say which initializer is meant.
        case Operation::sc_content_filter: return "SCContentFilter init";
        case Operation::sc_set_preserves_aspect_ratio: return "setPreservesAspectRatio:";
        case Operation::sc_set_capture_microphone: return "setCaptureMicrophone:";
        case Operation::sc_stream_init: return "initWithFilter:configuration:delegate:";
        case Operation::sc_add_stream_output: return "addStreamOutput:type:sampleHandlerQueue:error:";
        case Operation::sc_start_capture: return "startCaptureWithCompletionHandler:";
        case Operation::sc_update_content_filter: return "updateContentFilter:completionHandler:";
        case Operation::sc_update_configuration: return "updateConfiguration:completionHandler:";
        case Operation::sc_stop_capture: return "stopCaptureWithCompletionHandler:";
        case Operation::create_process_tap: return "AudioHardwareCreateProcessTap";
        case Operation::destroy_process_tap: return "AudioHardwareDestroyProcessTap";
        case Operation::create_aggregate_device: return "AudioHardwareCreateAggregateDevice";
        case Operation::destroy_aggregate_device: return "AudioHardwareDestroyAggregateDevice";
        case Operation::create_io_proc: return "AudioDeviceCreateIOProcID";
        case Operation::destroy_io_proc: return "AudioDeviceDestroyIOProcID";
        case Operation::device_start: return "AudioDeviceStart";
        case Operation::device_stop: return "AudioDeviceStop";
    }
    // Reached only by a value that is no enumerator, such as one cast from an integer.
    return "unknown";
}

bool is_hardware_call(Operation operation) {
    switch (operation) {
        case Operation::create_process_tap:
        case Operation::destroy_process_tap:
        case Operation::create_aggregate_device:
        case Operation::destroy_aggregate_device:
        case Operation::create_io_proc:
        case Operation::destroy_io_proc:
        case Operation::device_start:
        case Operation::device_stop: return true;
        // Reading and writing audio object properties lands here too, although those are CoreAudio
        // calls as well. A new operation also counts as no hardware call until it is listed above.
        default: return false;
    }
}

}  // namespace tandrel::platform::sim
