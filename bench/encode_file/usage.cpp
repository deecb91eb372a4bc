/*
 * Keeps the help text in two constants, the synopsis and the option list, and prints them in two
 * combinations. Full help writes both to a stream the caller picks; a wrong command line gets its
 * problem and the synopsis alone on stderr, so the message isn't buried under the option list.
 */
#include "usage.hpp"

namespace tandrel::bench {
namespace {

constexpr const char* kUsage =
    "usage: encode_file [--video FILE --size WxH --fps N] [--audio FILE] --out FILE.webm [--chunks DIR]\n"
    "       encode_file --pipeline [--video FILE --size WxH --fps N] [--app FILE] [--mic FILE] [--block-ms N]\n"
    "                   [--paced] [--mic-out FILE] --out FILE.webm\n";

// Opens with a newline because it is printed straight after the synopsis, which ends its own last
// line; together they leave one blank line between.
constexpr const char* kOptions =
    "\n"
    "Encodes raw media with the recording's own encoders and WebM writer and prints one JSON line (media,\n"
    "wall and CPU seconds, real-time factor).\n"
    "\n"
    "  --video FILE     raw I420 frames (planar Y, U, V per frame)\n"
    "  --size WxH       the frames' width and height in pixels (with --video)\n"
    "  --fps N          the frames per second (with --video)\n"
    "  --audio FILE     f32le interleaved stereo at 48,000 Hz\n"
    "  --out FILE.webm  the file to write (required)\n"
    "  --chunks DIR     also write the live-audio chunks into DIR\n"
    "  --pipeline       feed the inputs through the recording's whole pipeline instead (echo cancelling,\n"
    "                   mixing, encoding, muxing); the JSON line adds dropped frames and peak memory\n"
    "  --app FILE       the call's audio, f32le 48 kHz stereo (with --pipeline)\n"
    "  --mic FILE       the microphone, f32le 48 kHz stereo (with --pipeline)\n"
    "  --block-ms N     the length of the audio blocks fed at a time, default 10 (with --pipeline)\n"
    "  --paced          feed at real speed rather than as fast as possible (with --pipeline)\n"
    "  --mic-out FILE   write the microphone after echo cancelling, f32le (with --pipeline)\n"
    "  --help           print this text\n";

}  // namespace

void print_help(std::FILE* out) {
    std::fputs(kUsage, out);
    std::fputs(kOptions, out);
}

int usage_error(std::string_view problem) {
    // A string_view need not end in a null byte, so the precision limits the read to its length;
    // printf takes that as an int, hence the cast.
    std::fprintf(stderr, "encode_file: %.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace tandrel::bench
