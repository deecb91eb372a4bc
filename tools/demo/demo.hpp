#pragma once

// The whole demo: set-up, the recorded call, and the report on standard output. Answers the exit status:
// 0 only when every step worked, the service holds the file and the file decodes.

#include "options.hpp"

namespace tandrel::demo {

int run_demo(const Options& options);

}  // namespace tandrel::demo
