#pragma once

// What a program we start holds open. The tests that show it gets none of our descriptors open a socket
// the way Boost.Asio does (without close-on-exec), start a program, and read back the descriptors it holds:
// the `descriptor_report` program, or a test program of ours, writes them to the file that the variable
// below names, as its first act.

#include "testing/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::testing {

inline constexpr const char* kDescriptorReportVariable = "TANDREL_TEST_DESCRIPTOR_REPORT";

// This process's open descriptors in increasing order (without the one that lists them).
std::vector<int> open_descriptors();

// Writes `descriptors` to `path` as one line ("0 1 2"), through a sibling renamed over it, so that a reader
// never sees half of it. False when it could not.
bool write_descriptors(const std::filesystem::path& path, const std::vector<int>& descriptors);

// The descriptors a child wrote to `path`, once the file is there; none when it did not come within `limit`.
std::optional<std::vector<int>> wait_for_descriptors(const std::filesystem::path& path,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// A socket listening on the loopback, made without close-on-exec as Boost.Asio makes its sockets, on a
// descriptor past the standard three: what a started program must not get.
class InheritableListener {
public:
    InheritableListener();
    ~InheritableListener();
    InheritableListener(const InheritableListener&) = delete;
    InheritableListener& operator=(const InheritableListener&) = delete;

    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// For one test: an inheritable listener open, and the report variable naming a fresh file for the scope.
class DescriptorCheck {
public:
    DescriptorCheck();
    ~DescriptorCheck();
    DescriptorCheck(const DescriptorCheck&) = delete;
    DescriptorCheck& operator=(const DescriptorCheck&) = delete;

    int listener() const { return listener_.descriptor(); }
    const std::filesystem::path& report() const { return report_; }
    // What the started program wrote.
    std::optional<std::vector<int>> reported(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return wait_for_descriptors(report_, limit);
    }

private:
    InheritableListener listener_;
    TempDir folder_;
    std::filesystem::path report_;
    std::optional<std::string> old_value_;
};

}  // namespace tandrel::testing
