/*
 * Checks the rules by which the simulated host answers platform calls: audio object properties,
 * process information, permission prompts, library loading and opening addresses. Tests register
 * processes, devices or faults on the host and then call the platform functions as ordinary code
 * would, comparing statuses, sizes and logged calls. A host is installed for a scope, and the
 * fixture counts live objects once it is gone, so a reference left unreleased fails the test.
 */
#include "platform/appkit.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_foundation.hpp"
#include "platform/live_objects.hpp"
#include "platform/privacy.hpp"
#include "platform/process_info.hpp"
#include "platform/sim/host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace tandrel::platform {
namespace {

namespace ca = core_audio;
using sim::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

ca::PropertyAddress global(std::uint32_t selector) { return {selector, ca::scope::global, ca::main_element}; }

// TearDown runs after the test body's locals are gone and drops the host first, so objects still
// counted are ones nobody released.
class HostTest : public ::testing::Test {
protected:
    void TearDown() override {
        host_.reset();
        EXPECT_THAT(live_objects(), IsEmpty());
    }
    sim::Host& host() { return **host_; }
    std::optional<sim::ScopedHost> host_{std::in_place};
};

TEST_F(HostTest, PropertyReadsFollowTheirSizeRules) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().add_process({.pid = 701});
    const auto zoom = host().register_audio(700);
    const auto other = host().register_audio(701);

    struct Case {
        const char* name;
        ca::AudioObjectID object;
        ca::PropertyAddress address;
        std::uint32_t room;
        ca::OSStatus status;
        std::uint32_t size_after;
    };
    // The two registered processes make a list of two 4-byte ids, 8 bytes. A list is cut to whole
    // ids, so 7 bytes of room yield 4 with status ok, and 16 yield 8. A scalar is refused instead
    // when the room is short, and the failing rows leave the size as it was passed.
    const std::vector<Case> cases{
        {"whole list", ca::system_object, global(ca::selector::process_object_list), 8, ca::status::ok, 8},
        {"a list into less room", ca::system_object, global(ca::selector::process_object_list), 7, ca::status::ok, 4},
        {"a list into more room", ca::system_object, global(ca::selector::process_object_list), 16, ca::status::ok, 8},
        {"a scalar", zoom, global(ca::selector::process_pid), 4, ca::status::ok, 4},
        {"a scalar into too little room", zoom, global(ca::selector::process_pid), 3, ca::status::bad_property_size, 3},
        {"no such object", 4242, global(ca::selector::process_pid), 4, ca::status::bad_object, 4},
        {"no such property", zoom, global(ca::selector::device_uid), 8, ca::status::unknown_property, 8},
        {"a scope the property lacks", zoom, {ca::selector::process_pid, ca::scope::input, 0}, 4,
         ca::status::unknown_property, 4},
        {"another element", zoom, {ca::selector::process_pid, ca::scope::global, 1}, 4, ca::status::unknown_property, 4},
    };
    for (const auto& c : cases) {
        // Four words are 16 bytes, the largest room a row claims; a bigger room needs a bigger
        // array.
        std::array<std::uint32_t, 4> out{};
        std::uint32_t size = c.room;
        EXPECT_EQ(ca::AudioObjectGetPropertyData(c.object, &c.address, 0, nullptr, &size, out.data()), c.status) << c.name;
        EXPECT_EQ(size, c.size_after) << c.name;
    }
    std::array<std::uint32_t, 2> ids{};
    std::uint32_t size = sizeof ids;
    const auto list = global(ca::selector::process_object_list);
    ASSERT_EQ(ca::AudioObjectGetPropertyData(ca::system_object, &list, 0, nullptr, &size, ids.data()), ca::status::ok);
    EXPECT_THAT(ids, ElementsAre(zoom, other));
}

TEST_F(HostTest, StringReadsHandTheReaderAReference) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    host().add_process({.pid = 701});
    const auto address = global(ca::selector::process_bundle_id);

    cf::StringRef string = nullptr;
    std::uint32_t size = sizeof string;
    ASSERT_EQ(ca::AudioObjectGetPropertyData(host().register_audio(700), &address, 0, nullptr, &size, &string), 0);
    EXPECT_EQ(cf::string_text(string), "us.zoom.xos");
    // The read handed over a reference that the caller owns; it counts as live until the release.
    EXPECT_EQ(live_objects(), (std::map<std::string, std::int64_t>{{"string", 1}}));
    cf::release(string);
    EXPECT_THAT(live_objects(), IsEmpty());

    // A process without an identifier gives a null reference, which is nothing to release.
    ASSERT_EQ(ca::AudioObjectGetPropertyData(host().register_audio(701), &address, 0, nullptr, &size, &string), 0);
    // The variable still held the released reference, so null here shows that the read overwrote
    // it.
    EXPECT_EQ(string, nullptr);
}

TEST_F(HostTest, TheFaultPlanMatchesOperationObjectAndSelector) {
    host().add_process({.pid = 700, .bundle_id = "us.zoom.xos"});
    const auto zoom = host().register_audio(700);
    // This fault is spent by one matching call, while the one below holds until clear_faults.
    host().fail_next(Operation::get_property_data, -50, zoom, ca::selector::process_pid);
    host().fail_every(Operation::get_property_data_size, -1, ca::system_object);

    // The three readers differ in operation or selector, which is what the faults are matched on;
    // read_running shares object and operation with read_pid and still passes.
    auto read_pid = [&] {
        std::int32_t pid = 0;
        std::uint32_t size = sizeof pid;
        const auto address = global(ca::selector::process_pid);
        return ca::AudioObjectGetPropertyData(zoom, &address, 0, nullptr, &size, &pid);
    };
    auto list_size = [&] {
        std::uint32_t size = 0;
        const auto address = global(ca::selector::process_object_list);
        return ca::AudioObjectGetPropertyDataSize(ca::system_object, &address, 0, nullptr, &size);
    };
    auto read_running = [&] {
        std::uint32_t running = 0;
        std::uint32_t size = sizeof running;
        const auto address = global(ca::selector::process_is_running_input);
        return ca::AudioObjectGetPropertyData(zoom, &address, 0, nullptr, &size, &running);
    };
    EXPECT_EQ(read_running(), 0);  // another selector
    EXPECT_EQ(read_pid(), -50);
    EXPECT_EQ(read_pid(), 0);  // only the next one
    EXPECT_EQ(list_size(), -1);
    EXPECT_EQ(list_size(), -1);
    host().clear_faults();
    EXPECT_EQ(list_size(), 0);

    // Failed calls are logged along with successful ones, with the status they returned, in call
    // order; setting up processes and faults leaves no entry.
    std::vector<std::pair<Operation, std::int64_t>> log;
    for (const auto& call : host().calls()) log.emplace_back(call.operation, call.result);
    EXPECT_THAT(log, ElementsAre(std::pair{Operation::get_property_data, 0}, std::pair{Operation::get_property_data, -50},
                                 std::pair{Operation::get_property_data, 0},
                                 std::pair{Operation::get_property_data_size, -1},
                                 std::pair{Operation::get_property_data_size, -1},
                                 std::pair{Operation::get_property_data_size, 0}));
}

TEST_F(HostTest, DefaultDevicesCanBeReadAndSet) {
    // The microphone is added without becoming the default input, which therefore reads as 0
    // below.
    const auto mic = host().add_device({.uid = "Mic", .input_streams = {sim::float_stereo_format(44100, 1)}});
    const auto speakers = host().add_device({.uid = "Speakers", .output = true});
    host().set_default_output("Speakers");
    auto read = [](std::uint32_t selector) {
        // A starting value other than 0, so a 0 that comes back was written by the read.
        std::uint32_t device = 99;
        std::uint32_t size = sizeof device;
        const auto address = global(selector);
        EXPECT_EQ(ca::AudioObjectGetPropertyData(ca::system_object, &address, 0, nullptr, &size, &device), 0);
        return device;
    };
    EXPECT_EQ(read(ca::selector::default_input_device), 0u);
    EXPECT_EQ(read(ca::selector::default_output_device), speakers);
    const auto address = global(ca::selector::default_input_device);
    EXPECT_EQ(ca::AudioObjectSetPropertyData(ca::system_object, &address, 0, nullptr, sizeof mic, &mic), 0);
    EXPECT_EQ(read(ca::selector::default_input_device), mic);

    // The microphone's one input stream and its format.
    std::array<std::uint32_t, 2> streams{};
    std::uint32_t size = sizeof streams;
    const ca::PropertyAddress input_streams{ca::selector::device_streams, ca::scope::input, 0};
    ASSERT_EQ(ca::AudioObjectGetPropertyData(mic, &input_streams, 0, nullptr, &size, streams.data()), 0);
    ASSERT_EQ(size, 4u);
    ca::StreamDescription format;
    // The stream read left size at 4, too little room for a format.
    size = sizeof format;
    const auto virtual_format = global(ca::selector::stream_virtual_format);
    ASSERT_EQ(ca::AudioObjectGetPropertyData(streams[0], &virtual_format, 0, nullptr, &size, &format), 0);
    EXPECT_EQ(format.sample_rate, 44100);
    EXPECT_EQ(format.channels_per_frame, 1u);
    host().remove_device("Mic");
    // Removing the default device clears the default rather than leaving a dead id.
    EXPECT_EQ(read(ca::selector::default_input_device), 0u);
}

TEST_F(HostTest, ProcessInformation) {
    host().add_process({.pid = 61, .parent = 60, .responsible = 60});
    process::BsdInfo info;
    // The return value is the number of bytes filled in. Room for less than the full 136 bytes
    // gives 0, as does an unknown process, so there is no partial result to handle.
    EXPECT_EQ(process::proc_pidinfo(61, process::pidinfo_bsd, 0, &info, sizeof info), 136);
    EXPECT_EQ(info.parent_pid, 60u);
    EXPECT_EQ(process::proc_pidinfo(61, process::pidinfo_bsd, 0, &info, 100), 0);
    EXPECT_EQ(process::proc_pidinfo(4444, process::pidinfo_bsd, 0, &info, sizeof info), 0);
    // Process 1 exists without being added, has no parent and is responsible for itself.
    EXPECT_EQ(process::proc_pidinfo(1, process::pidinfo_bsd, 0, &info, sizeof info), 136);
    EXPECT_EQ(info.parent_pid, 0u);
    EXPECT_EQ(process::responsibility_get_pid_responsible_for_pid(61), 60);
    EXPECT_EQ(process::responsibility_get_pid_responsible_for_pid(1), 1);
    EXPECT_EQ(process::responsibility_get_pid_responsible_for_pid(4444), -1);
    EXPECT_EQ(process::current_pid(), host().own_pid());
    EXPECT_EQ(appkit::running_application_with_pid(host().own_pid())->bundle_identifier, "com.tandrel.desktop");
}

TEST_F(HostTest, PermissionAnswersArriveAsPlanned) {
    struct Case {
        sim::Delivery delivery;
        std::vector<bool> answers_now;
        std::vector<bool> answers_after_delivery;
        int status_after;
    };
    // at_once and twice call the block before the request returns, the second time with the
    // opposite answer, which does not change the status. on_demand waits for deliver_answers.
    // never and dropped call nothing and leave the status undetermined.
    const std::vector<Case> cases{
        {sim::Delivery::at_once, {true}, {true}, avfoundation::authorization::authorized},
        {sim::Delivery::twice, {true, false}, {true, false}, avfoundation::authorization::authorized},
        {sim::Delivery::on_demand, {}, {true}, avfoundation::authorization::authorized},
        {sim::Delivery::never, {}, {}, avfoundation::authorization::not_determined},
        {sim::Delivery::dropped, {}, {}, avfoundation::authorization::not_determined},
    };
    for (const auto& c : cases) {
        sim::ScopedHost local;
        local->set_microphone({.status = 0, .answer = {.grant = true, .delivery = c.delivery}});
        // Shared with the block, which the host may keep after the request returns.
        auto answers = std::make_shared<std::vector<bool>>();
        avfoundation::request_access_for_media_type(avfoundation::media_type_audio(),
                                                    GrantBlock{[answers](bool granted) { answers->push_back(granted); }});
        EXPECT_EQ(*answers, c.answers_now);
        // Must add nothing where the answers came at once.
        local->deliver_answers();
        EXPECT_EQ(*answers, c.answers_after_delivery);
        EXPECT_EQ(avfoundation::authorization_status_for_media_type(avfoundation::media_type_audio()), c.status_after);
    }
}

TEST_F(HostTest, TheConsentFrameworkIsFoundOnlyWhereTheHostHasIt) {
    EXPECT_NE(loader::dlopen(tcc::framework_path, loader::bind_now), nullptr);
    EXPECT_EQ(loader::dlopen("/System/Library/Other", loader::bind_now), nullptr);
    // Takes away one entry point and keeps the library, so the two symbol lookups below part ways.
    host().set_system_audio({.request_entry = false, .preflight = 0});
    void* library = loader::dlopen(tcc::framework_path, loader::bind_now);
    auto preflight = reinterpret_cast<tcc::PreflightFunction>(loader::dlsym(library, "TCCAccessPreflight"));
    ASSERT_NE(preflight, nullptr);
    EXPECT_EQ(loader::dlsym(library, "TCCAccessRequest"), nullptr);
    // Released at the end of the body, ahead of the count in TearDown.
    cf::OwnedString service{cf::create_string("kTCCServiceAudioCapture")};
    EXPECT_EQ(preflight(service.get(), nullptr), 0);
    host().set_system_audio({.framework = false});
    EXPECT_EQ(loader::dlopen(tcc::framework_path, loader::bind_now), nullptr);
}

TEST_F(HostTest, InstallationIsScopedAndRestoresTheHostBefore) {
    auto outer = sim::installed();
    {
        sim::ScopedHost inner;
        EXPECT_EQ(sim::installed(), inner.shared());
        inner->fail_opening("no handler");
        // The failure is planned on the inner host, so it must be gone once the outer one is back.
        EXPECT_FALSE(appkit::open_url("x-apple.systempreferences:a"));
    }
    EXPECT_EQ(sim::installed(), outer);
    EXPECT_TRUE(appkit::open_url("x-apple.systempreferences:a"));
    // The inner attempt is absent: the outer host saw one opening.
    EXPECT_THAT(host().opened_urls(), ElementsAre("x-apple.systempreferences:a"));
}

// The program's start-up installs the host; a call before it (or after it is gone) is a fault that must not
// pass for an answer.
TEST(HostInstallationDeathTest, APlatformCallWithoutAHostEndsTheProcess) {
    // A plain TEST without the fixture, which would install a host. The suite name ending in
    // DeathTest makes GoogleTest run it ahead of the others, and the text is matched as a pattern
    // against the child's error output.
    EXPECT_DEATH(process::current_pid(), "platform: no host is installed");
    EXPECT_DEATH(appkit::open_url("x-apple.systempreferences:a"), "platform: no host is installed");
}

}  // namespace
}  // namespace tandrel::platform
