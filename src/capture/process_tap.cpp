/*
 * Keeps a process tap together with its aggregate device and input, and takes them down in
 * dependency order: first the reader, then the device, then the tap. Two helpers build the
 * Foundation arrays and dictionaries.
 */
#include "capture/process_tap.hpp"

namespace tandrel::capture {

ProcessTap::ProcessTap(ca::AudioObjectID tap_id, std::shared_ptr<ca::TapDescription> tap_description,
                       bool is_exclusive, std::vector<std::uint32_t> listed)
    : exclusive(is_exclusive), processes(std::move(listed)), description(std::move(tap_description)), tap(tap_id) {}

// The ids are plain numbers that remain in the source, so clearing its owned_ is what stops both
// objects from destroying the same tap.
ProcessTap::ProcessTap(ProcessTap&& other) noexcept
    : input(std::move(other.input)),
      exclusive(other.exclusive),
      processes(std::move(other.processes)),
      description(std::move(other.description)),
      aggregate(other.aggregate),
      tap(other.tap),
      owned_(std::exchange(other.owned_, false)) {
    // A moved-from optional stays engaged, so it is emptied explicitly.
    other.input.reset();
}

ProcessTap::~ProcessTap() {
    if (!owned_) return;
    input.reset();
    // An id of 0 means no aggregate device was set.
    if (aggregate != 0) ca::AudioHardwareDestroyAggregateDevice(aggregate);
    ca::AudioHardwareDestroyProcessTap(tap);
    description.reset();
}

ns::Ref numbers(const std::vector<std::uint32_t>& values) {
    ns::Array array;
    array.reserve(values.size());
    for (const auto value : values) array.push_back(ns::number_with_unsigned_int(value));
    return ns::array_with_objects(std::move(array));
}

ns::Ref dictionary(std::vector<std::pair<std::string, ns::Ref>> entries) {
    return ns::dictionary_with_objects(std::move(entries));
}

}  // namespace tandrel::capture
