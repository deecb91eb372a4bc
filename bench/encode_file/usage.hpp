#pragma once

// What encode_file accepts, in both of its modes, as `--help` prints it and as a wrong command line is
// answered.

#include <cstdio>
#include <string_view>

namespace tandrel::bench {

// Every option of both modes, one line each.
void print_help(std::FILE* out);

// "encode_file: {problem}" and the two usage lines on stderr; answers the exit status 2.
int usage_error(std::string_view problem);

}  // namespace tandrel::bench
