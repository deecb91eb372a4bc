// The test program of the GTK backend: starts its private desktop once, then runs the tests. Started again
// by a restart with a descriptor report asked for, it writes the descriptors it got and ends at once.

#include "testing/descriptors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandrel::shell::testing {
void install_desktop_environment();
}

// GTK, fontconfig and WebKit keep process-wide caches until exit; the leak checker is told to leave them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango\n"
           "leak:libcairo.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libayatana\n"
           "leak:libdbusmenu\n"
           "leak:libgdk_pixbuf\n"
           "leak:libatk\n"
           "leak:libX11.so\n"
           "leak:libepoxy\n"
           "leak:libharfbuzz\n";
}

int main(int argc, char** argv) {
    if (const char* report = std::getenv(tandrel::testing::kDescriptorReportVariable); report && *report) {
        return tandrel::testing::write_descriptors(report, tandrel::testing::open_descriptors()) ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    tandrel::shell::testing::install_desktop_environment();
    return RUN_ALL_TESTS();
}
