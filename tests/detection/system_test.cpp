/*
 * Checks the queries that ask the system about audio processes, input devices and running
 * applications. The simulated host stands in for Core Audio and the process calls: a test adds
 * processes or devices, injects a fault where needed, and compares the answer. The listing and
 * read_process report failures as messages, while the lookups answer nullopt. That difference runs
 * through the cases and matters to callers.
 */
#include "detection/system.hpp"

#include "platform/core_audio.hpp"
#include "platform/live_objects.hpp"
#include "platform/sim/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tandrel::detection::system {
namespace {

namespace ca = platform::core_audio;
namespace sim = platform::sim;
using sim::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh simulated host, which is dropped before the check for leftover objects.
class SystemQueries : public ::testing::Test {
protected:
    void TearDown() override {
        host_.reset();
        EXPECT_THAT(platform::live_objects(), IsEmpty());
    }

    sim::Host& host() { return **host_; }

    std::optional<sim::ScopedHost> host_{std::in_place};
};

// Of the five processes and this program itself, 701 has no input running and this program is left
// out by its own pid. An empty bundle id, as for 703, is reported as none at all.
TEST_F(SystemQueries, ListInputProcessesKeepsOnlyOtherProcessesRunningInput) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().add_process({.pid = 701, .bundle_id = "com.apple.Safari"});
    host().add_process({.pid = 702, .bundle_id = std::nullopt, .application = false});
    host().add_process({.pid = 703, .bundle_id = ""});
    host().start_input(700);
    host().register_audio(701);  // an audio object, but no input
    host().start_input(host().own_pid());
    host().start_input(702);
    host().start_input(703);
    // One object that cannot be read is skipped without a word.
    host().fail_next(Operation::get_property_data, ca::status::bad_object, *host().process_object(700),
                     ca::selector::process_is_running_input);

    auto processes = list_input_processes();
    ASSERT_TRUE(processes) << processes.error().message;
    EXPECT_THAT(*processes, ElementsAre(apps::AudioProcess{std::nullopt, 702}, apps::AudioProcess{std::nullopt, 703}));

    // The fault was used up by the first listing, so 700 is back. One unreadable object therefore
    // costs its own entry, not the whole list.
    processes = list_input_processes();
    ASSERT_TRUE(processes);
    EXPECT_THAT(*processes, ElementsAre(apps::AudioProcess{"us.zoom.xos", 700}, apps::AudioProcess{std::nullopt, 702},
                                        apps::AudioProcess{std::nullopt, 703}));
}

// Reading the list takes two calls, and a failure of either fails the whole listing. For a single
// process the message gives the selector in hexadecimal and the status in decimal.
TEST_F(SystemQueries, ReadFailuresNameTheCallAndTheStatus) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().start_input(700);
    const auto object = *host().process_object(700);
    struct Case {
        Operation operation;
        std::uint32_t object;
        std::uint32_t selector;
        std::string expected;
    };
    const std::vector<Case> cases{
        {Operation::get_property_data_size, ca::system_object, ca::selector::process_object_list,
         "AudioObjectGetPropertyDataSize failed with -50"},
        {Operation::get_property_data, ca::system_object, ca::selector::process_object_list,
         "AudioObjectGetPropertyData process list failed with -50"},
    };
    for (const auto& c : cases) {
        // Applies to one matching call, so no fault is left over for the next case.
        host().fail_next(c.operation, -50, c.object, c.selector);
        auto listed = list_input_processes();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().message, c.expected);
    }

    host().fail_next(Operation::get_property_data, -50, object, ca::selector::process_is_running_input);
    auto read = read_process(object);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "AudioObjectGetPropertyData 0x70697269 failed with -50");
    // The input flag reads normally this time, because the earlier fault is spent, and the failure
    // now comes from the pid.
    host().fail_next(Operation::get_property_data, 1852797029, object, ca::selector::process_pid);
    read = read_process(object);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "AudioObjectGetPropertyData 0x70706964 failed with 1852797029");
}

TEST_F(SystemQueries, ProcessListReadsAsManyIdsAsBothSizesHold) {
    for (int pid = 800; pid < 803; ++pid) {
        host().add_process({.pid = pid, .bundle_id = "us.zoom.xos"});
        host().register_audio(pid);
    }
    auto ids = read_process_ids();
    ASSERT_TRUE(ids);
    EXPECT_THAT(*ids, ElementsAre(*host().process_object(800), *host().process_object(801), *host().process_object(802)));
    // The size, then the data, one after the other.
    const auto calls = host().calls();
    // An assertion rather than an expectation, since the lines below index into the list. Exactly
    // two calls also means that nothing is read about the single processes here.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, Operation::get_property_data_size);
    EXPECT_EQ(calls[1].operation, Operation::get_property_data);
    EXPECT_EQ(calls[1].selector, ca::selector::process_object_list);
    EXPECT_EQ(calls[1].scope, ca::scope::global);
}

// The object has no input running. read_process then succeeds with an empty value, which is
// different from failing, while read_process_object describes the process regardless. An unknown
// object gives nullopt instead of an error.
TEST_F(SystemQueries, ProcessObjectsReadWithoutLookingAtInput) {
    host().add_process({.pid = 900, .bundle_id = "us.zoom.CptHost", .application = false});
    const auto object = host().register_audio(900);
    // The id comes from the audio object, so it is found although the process is not an
    // application.
    EXPECT_EQ(read_process_object(object), (AudioProcessObject{"us.zoom.CptHost", 900, object}));
    EXPECT_EQ(read_process(object).value(), std::nullopt);
    EXPECT_EQ(read_process_object(12345), std::nullopt);
    EXPECT_EQ(read_bundle_id(12345), std::nullopt);
}

TEST_F(SystemQueries, DefaultInputDeviceUid) {
    // No device has been added yet, so there is no default to name.
    EXPECT_EQ(default_input_device_uid(), std::nullopt);
    host().add_device({.uid = "BuiltInMic", .name = "Microphone", .input_streams = {sim::float_stereo_format(48000, 1)}});
    host().add_device({.uid = "", .name = "Nameless", .input_streams = {sim::float_stereo_format()}});
    host().set_default_input("BuiltInMic");
    EXPECT_EQ(default_input_device_uid(), "BuiltInMic");
    // A failed read looks the same to the caller as having no device: no message is passed on.
    host().fail_next(Operation::get_property_data, -50, *host().device_id("BuiltInMic"), ca::selector::device_uid);
    EXPECT_EQ(default_input_device_uid(), std::nullopt);
    host().set_default_input("");
    EXPECT_EQ(default_input_device_uid(), std::nullopt);  // an empty UID is none
}

// Pids form the chain 62 to 61 to 60 to launchd. A parent that is no application is still
// returned, but without its bundle id, so a caller can go on walking from its pid.
TEST_F(SystemQueries, ProcessRelationsNeedRealProcessesAboveLaunchd) {
    host().add_process({.pid = 60, .parent = 1, .bundle_id = "com.apple.Safari"});
    host().add_process({.pid = 61, .parent = 60, .responsible = 60, .bundle_id = "com.apple.WebKit.WebContent",
                        .application = false});
    host().add_process({.pid = 62, .parent = 61, .responsible = 62});
    EXPECT_EQ(parent_process(61), (apps::AudioProcess{"com.apple.Safari", 60}));
    EXPECT_EQ(parent_process(62), (apps::AudioProcess{std::nullopt, 61}));  // not an application
    EXPECT_EQ(parent_process(60), std::nullopt);                            // its parent is launchd
    EXPECT_EQ(parent_process(1), std::nullopt);
    EXPECT_EQ(parent_process(0), std::nullopt);
    // A pid that was never added has no parent to report.
    EXPECT_EQ(parent_process(4444), std::nullopt);
    EXPECT_EQ(responsible_process(61), (apps::AudioProcess{"com.apple.Safari", 60}));
    EXPECT_EQ(responsible_process(62), std::nullopt);  // responsible for itself
    EXPECT_EQ(responsible_process(1), std::nullopt);
    // A short BSD record is no answer.
    host().fail_next(Operation::proc_pidinfo, 20, 61);
    EXPECT_EQ(parent_process(61), std::nullopt);
}

// Both lookups go by running applications, so 71 is not found although it has a bundle id.
TEST_F(SystemQueries, RunningApplications) {
    host().add_process({.pid = 70, .bundle_id = "us.zoom.xos"});
    host().add_process({.pid = 71, .bundle_id = "us.zoom.CptHost", .application = false});
    EXPECT_TRUE(is_app_running("us.zoom.xos"));
    EXPECT_FALSE(is_app_running("us.zoom.CptHost"));
    EXPECT_EQ(bundle_id_of_pid(70), "us.zoom.xos");
    EXPECT_EQ(bundle_id_of_pid(71), std::nullopt);
    host().remove_process(70);
    // The answer changes as soon as the process is gone, so it must not be remembered from the
    // earlier call.
    EXPECT_FALSE(is_app_running("us.zoom.xos"));
}

}  // namespace
}  // namespace tandrel::detection::system
