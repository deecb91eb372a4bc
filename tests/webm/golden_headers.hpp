#pragma once

// Hand-derived bytes of the stream front, element by element, shared by the writer's tests.

namespace tandrel::testing::golden {

inline constexpr const char* ebml_header =
    "1A 45 DF A3 9F"
    "  42 86 81 01   42 F7 81 01   42 F2 81 04   42 F3 81 08"
    "  42 82 84 77 65 62 6D"
    "  42 87 81 04   42 85 81 02";

inline constexpr const char* segment_header = "18 53 80 67 01 FF FF FF FF FF FF FF";

// "Tandrel Desktop" is 54 61 6E 64 72 65 6C 20 44 65 73 6B 74 6F 70.
inline constexpr const char* info =
    "15 49 A9 66 AB"
    "  2A D7 B1 83 0F 42 40"
    "  4D 80 8F 54 61 6E 64 72 65 6C 20 44 65 73 6B 74 6F 70"
    "  57 41 8F 54 61 6E 64 72 65 6C 20 44 65 73 6B 74 6F 70";

inline constexpr const char* video_entry_1920x1080 =
    "AE 9E"
    "  D7 81 01   73 C5 81 01   83 81 01   9C 81 00"
    "  86 85 56 5F 56 50 38"
    "  E0 88 B0 82 07 80 BA 82 04 38";

// Pre-skip 312, two channels, 48,000 Hz.
inline constexpr const char* audio_entry_312 =
    "AE C7"
    "  D7 81 02   73 C5 81 02   83 81 02   9C 81 00"
    "  86 86 41 5F 4F 50 55 53"
    "  63 A2 93 4F 70 75 73 48 65 61 64 01 02 38 01 80 BB 00 00 00 00 00"
    "  56 AA 83 63 2E A0"
    "  56 BB 84 04 C4 B4 00"
    "  E1 8D B5 88 40 E7 70 00 00 00 00 00 9F 81 02";

inline constexpr const char* tracks_audio_only_prefix = "16 54 AE 6B C9";
inline constexpr const char* tracks_video_audio_prefix = "16 54 AE 6B E9";

}  // namespace tandrel::testing::golden
