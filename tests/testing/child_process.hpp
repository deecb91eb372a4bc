#pragma once

// Runs a program as a child process from an argument vector (never through a shell), hands it its
// standard input, and collects what it printed: the real media tools (ffmpeg, ffprobe, mkvinfo, sox), our
// own programs (the capture probe, encode_file) and the crash tests' uploading child.

#include <string>
#include <vector>

namespace tandrel::testing {

struct ChildRun {
    int exit_code = -1;  // -1 when the program could not be started or died of a signal
    int signal = 0;      // the signal it died of, 0 when it exited
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH when it holds no slash. `input` is written to the child's standard input,
// which is then closed (so the child reads end of file after it).
ChildRun run_child(const std::vector<std::string>& argv, const std::string& input = {});

// Whether the named program is on PATH; tests that need it are skipped without it.
bool on_path(const std::string& program);

}  // namespace tandrel::testing
