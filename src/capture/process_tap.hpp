#pragma once

// A process tap and the private aggregate device that carries it, with the input that reads it.
// Releasing it stops the input, destroys the aggregate device, then the tap.

#include "capture/device_input.hpp"
#include "platform/foundation.hpp"
#include "platform/tap_description.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::capture {

namespace ns = ::tandrel::platform::ns;

class ProcessTap {
public:
    ProcessTap(ca::AudioObjectID tap, std::shared_ptr<ca::TapDescription> description, bool exclusive,
               std::vector<std::uint32_t> processes);
    ProcessTap(ProcessTap&& other) noexcept;
    ProcessTap& operator=(ProcessTap&&) = delete;
    ~ProcessTap();

    std::optional<DeviceInput> input;
    bool exclusive = false;
    std::vector<std::uint32_t> processes;  // sorted, without repeats
    std::shared_ptr<ca::TapDescription> description;
    ca::AudioObjectID aggregate = 0;
    ca::AudioObjectID tap = 0;

private:
    bool owned_ = true;
};

// An array of unsigned numbers, in order.
ns::Ref numbers(const std::vector<std::uint32_t>& values);
// A dictionary with these keys, in order.
ns::Ref dictionary(std::vector<std::pair<std::string, ns::Ref>> entries);

}  // namespace tandrel::capture
