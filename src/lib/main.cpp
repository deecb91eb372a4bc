// tandrel: the desktop companion of the Tandrel service.

#include "lib/run.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return tandrel::lib::run(args);
}
