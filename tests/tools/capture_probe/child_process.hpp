#pragma once

// Runs a program as a child process from an argument vector (never through a shell) and collects what it
// printed, so the probe and the machine's audio tools can be checked as a person would run them.

#include <string>
#include <vector>

namespace tandrel::testing {

struct ChildRun {
    int exit_code = -1;  // -1 when the program could not be started or died of a signal
    std::string out;
    std::string err;
};

// argv[0] is looked up on PATH when it holds no slash.
ChildRun run_child(const std::vector<std::string>& argv);

bool on_path(const std::string& program);

}  // namespace tandrel::testing
