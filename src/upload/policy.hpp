#pragma once

// The timing and retry values of one upload. The live recording's upload and the resume pass both use
// UploadPolicy::standard(); tests build their own.

#include <chrono>
#include <cstdint>
#include <variant>

namespace tandrel::upload::uploader {

using Duration = std::chrono::nanoseconds;

struct UploadPolicy {
    Duration heartbeat_every;   // period of the heartbeat
    Duration wake_every;        // period of the upload loop's tick
    Duration register_budget;   // Elapsed limit of the three registration requests
    Duration first_backoff;     // first retry delay, both loops
    Duration max_backoff;       // longest retry delay, both loops
    Duration live_audio_drain;  // how long finishing waits for the live-audio sender
    std::uint32_t part_attempts;   // Attempts limit of part uploads and of finalisation
    std::uint32_t chunk_attempts;  // attempts per live-audio chunk

    // 10 s, 60 s, 60 s, 1 s, 30 s, 60 s, 15, 6.
    static constexpr UploadPolicy standard() {
        using std::chrono::seconds;
        return UploadPolicy{seconds(10), seconds(60), seconds(60), seconds(1),
                            seconds(30), seconds(60), 15,          6};
    }

    friend bool operator==(const UploadPolicy&, const UploadPolicy&) = default;
};

// The limit of one retrying call. Both count only failures that come after the capture has finished.
struct Attempts {
    std::uint32_t count;
};
struct Elapsed {
    Duration budget;
};
using RetryLimit = std::variant<Attempts, Elapsed>;

}  // namespace tandrel::upload::uploader
