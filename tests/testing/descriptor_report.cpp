// descriptor_report: a program that writes the descriptors it holds when it starts to the file that
// TANDREL_TEST_DESCRIPTOR_REPORT names, and ends. Tests start it the ways the program starts others.

#include "testing/descriptors.hpp"

#include <cstdlib>

int main() {
    const auto descriptors = tandrel::testing::open_descriptors();
    const char* report = std::getenv(tandrel::testing::kDescriptorReportVariable);
    if (report == nullptr || *report == '\0') return 2;
    return tandrel::testing::write_descriptors(report, descriptors) ? 0 : 1;
}
