#pragma once

// Runs one of the real media tools (ffmpeg, ffprobe, mkvinfo) as a child process from an argument
// vector, never through a shell, and collects what it printed.

#include <string>
#include <vector>

namespace tandrel::testing {

struct ToolRun {
    int exit_code = -1;  // -1 when the tool could not be started or was killed by a signal
    std::string out;
    std::string err;
};

ToolRun run_tool(const std::vector<std::string>& argv);

// Whether the named program is on PATH; tests that need it are skipped without it.
bool have_tool(const std::string& name);

}  // namespace tandrel::testing
