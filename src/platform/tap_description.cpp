/*
 * Holds the settings of a process tap: a list of process numbers and a flag telling whether those
 * are the ones to record or the ones to leave out. The two factories differ only in that flag.
 * Setters and getters share a mutex, so each call is whole in itself, but reading the flag and
 * then the list is two steps, and another thread may change either in between.
 */
#include "platform/tap_description.hpp"

#include "platform/live_objects.hpp"

namespace tandrel::platform::core_audio {
namespace {

// Built on first use, so it is ready whatever order the program's statics are initialised in.
LiveCounter& live_descriptions() {
    static LiveCounter counter{"tap description"};
    return counter;
}

// Entries that are not unsigned numbers are left out, as the system ignores what it cannot read.
std::vector<std::uint32_t> process_numbers(const ns::Ref& processes) {
    std::vector<std::uint32_t> ids;
    // Anything but an array gives an empty list, which for a global tap means that nothing is
    // excluded.
    if (const auto* array = ns::as_array(processes)) {
        for (const auto& entry : *array) {
            // Booleans also come back from as_number, hence the extra test: an array of 5, true
            // and 9 gives 5 and 9, in that order.
            if (const auto* number = ns::as_number(entry); number != nullptr && !number->is_bool) {
                ids.push_back(static_cast<std::uint32_t>(number->value));
            }
        }
    }
    return ids;
}

}  // namespace

TapDescription::TapDescription(bool exclusive, std::vector<std::uint32_t> processes)
    : uuid_(ns::new_uuid_string()), exclusive_(exclusive), processes_(std::move(processes)) {
    live_descriptions().created();
}

TapDescription::~TapDescription() { live_descriptions().released(); }

std::shared_ptr<TapDescription> TapDescription::init_stereo_mixdown_of_processes(const ns::Ref& processes) {
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<TapDescription>(new TapDescription(false, process_numbers(processes)));
}

std::shared_ptr<TapDescription> TapDescription::init_stereo_global_tap_but_exclude_processes(
    const ns::Ref& processes) {
    return std::shared_ptr<TapDescription>(new TapDescription(true, process_numbers(processes)));
}

void TapDescription::set_private(bool value) {
    std::lock_guard lock(mutex_);
    private_ = value;
}

void TapDescription::set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void TapDescription::set_exclusive(bool value) {
    std::lock_guard lock(mutex_);
    exclusive_ = value;
}

void TapDescription::set_processes(const ns::Ref& processes) {
    // Converted before the lock is taken, so the mutex is held only for the move.
    auto ids = process_numbers(processes);
    std::lock_guard lock(mutex_);
    processes_ = std::move(ids);
}

bool TapDescription::is_private() const {
    std::lock_guard lock(mutex_);
    return private_;
}

std::string TapDescription::name() const {
    std::lock_guard lock(mutex_);
    // A copy, because a reference would be read after the lock is gone.
    return name_;
}

bool TapDescription::is_exclusive() const {
    std::lock_guard lock(mutex_);
    return exclusive_;
}

std::vector<std::uint32_t> TapDescription::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

}  // namespace tandrel::platform::core_audio
