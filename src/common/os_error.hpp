#pragma once

// Errors from system calls, worded the way our diagnostics are: "no such file or directory".

#include "common/result.hpp"

namespace tandrel {

// The system's text for an errno value, with its first letter in lower case.
Error os_error(int errno_value);

}  // namespace tandrel
