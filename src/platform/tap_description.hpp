#pragma once

// CATapDescription: what a process tap records. A stereo mixdown of listed processes, or a global tap that
// leaves the listed processes out; private taps are visible to this process only. The description keeps
// its UUID for life; the tap property 'tdsc' takes the description by reference (an 8-byte pointer).

#include "platform/foundation.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tandrel::platform::core_audio {

class TapDescription {
public:
    // Both take an array of process object numbers.
    static std::shared_ptr<TapDescription> init_stereo_mixdown_of_processes(const ns::Ref& processes);
    static std::shared_ptr<TapDescription> init_stereo_global_tap_but_exclude_processes(const ns::Ref& processes);

    ~TapDescription();
    TapDescription(const TapDescription&) = delete;
    TapDescription& operator=(const TapDescription&) = delete;

    void set_private(bool value);
    void set_name(std::string name);
    void set_exclusive(bool value);
    void set_processes(const ns::Ref& processes);

    bool is_private() const;
    std::string name() const;
    // Exclusive: every process but the listed ones.
    bool is_exclusive() const;
    std::vector<std::uint32_t> processes() const;
    // UUID.UUIDString
    const std::string& uuid_string() const { return uuid_; }

private:
    TapDescription(bool exclusive, std::vector<std::uint32_t> processes);

    const std::string uuid_;
    mutable std::mutex mutex_;
    bool private_ = false;
    bool exclusive_ = false;
    std::string name_;
    std::vector<std::uint32_t> processes_;
};

}  // namespace tandrel::platform::core_audio
