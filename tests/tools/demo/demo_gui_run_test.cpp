// Runs `tandrel-demo --gui` on a virtual X server, as `scripts/demo --gui` does where there is no display, and
// checks that the run passed, that the recording was asked for by the prompt page's button, that the program
// updated itself after it, and that it kept its four pictures as images the machine's own tools read: the
// screen (prompt, tray menu, nub) at the server's size, the main window's page at a window's size.

#include "run_program.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tandrel::demo {
namespace {

TEST(DemoGuiRun, KeepsThePicturesOfThePromptTheMainWindowTheTrayMenuAndTheNub) {
    testing::TempDir dir;
    const auto keep = dir / "kept";
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Under the leak checker, the program on the desktop shell leaves the desktop libraries' caches alone.
    const std::string leaks = std::string{TANDREL_SOURCE_DIR_PATH} + "/tests/tools/demo/desktop_library_leaks.supp";
    ::setenv("LSAN_OPTIONS", ("suppressions=" + leaks).c_str(), 1);
    auto run = run_program({"xvfb-run", "-a", "-s", "-screen 0 1280x900x24 -nolisten tcp", TANDREL_DEMO_PROGRAM, "--gui",
                            "--seconds", "3", "--keep", keep.string()},
                           Echo::on);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_EQ(run->exit_code, 0) << run->out << run->err;
    EXPECT_NE(run->out.find("desktop shell; exit 0"), std::string::npos) << run->out;
    // The recording was asked for by the card's own button, clicked in the prompt's web view.
    EXPECT_NE(run->out.find("  record     pressed \"Record video\" in the prompt's web view\n"), std::string::npos) << run->out;
    // After the recording the program updated itself on the desktop shell too, and came back as the new version.
    EXPECT_NE(run->out.find("the new process runs "), std::string::npos) << run->out;

    struct Picture {
        const char* name;
        bool whole_screen;
    };
    for (const auto& picture : {Picture{"tandrel-prompt.png", true}, Picture{"tandrel-main-window.png", false},
                                Picture{"tandrel-tray-menu.png", true}, Picture{"tandrel-nub.png", true}}) {
        const auto file = keep / picture.name;
        auto probed = run_checked({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                   "csv=p=0", file.string()});
        ASSERT_TRUE(probed) << picture.name << ": " << probed.error().message;
        if (picture.whole_screen) {
            EXPECT_EQ(*probed, "png,1280,900\n") << picture.name;
        } else {
            EXPECT_TRUE(probed->starts_with("png,")) << picture.name << ": " << *probed;
            EXPECT_NE(*probed, "png,1280,900\n") << picture.name << " is the screen, not the window";
        }
    }
}

}  // namespace
}  // namespace tandrel::demo
