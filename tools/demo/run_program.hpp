#pragma once

// Runs one of the machine's tools (espeak-ng, sox, ffprobe, ffmpeg) with a fixed argument list, never
// through a shell, so no text of ours or a file's name can become a command.

#include "common/result.hpp"

#include <string>
#include <vector>

namespace tandrel::demo {

struct ProgramRun {
    int exit_code = 0;  // -1 when a signal ended it
    std::string out;
    std::string err;
};

// Whether what the program writes is also passed on to this process's standard output and error as it comes,
// so that a run that is ended from outside (a test's time limit) still shows how far it came.
enum class Echo { off, on };

// arguments[0] is the program, looked up on PATH. Fails only when it cannot be started.
Result<ProgramRun> run_program(const std::vector<std::string>& arguments, Echo echo = Echo::off);

// As run_program, but a non-zero exit fails too, with the tool's last error line.
Result<std::string> run_checked(const std::vector<std::string>& arguments);

}  // namespace tandrel::demo
