/*
 * Checks that os_error gives the system's text for an errno value with a lower-case start, so it
 * reads on after the prefix that context adds.
 */
#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tandrel {
namespace {

TEST(OsError, SystemTextStartsInLowerCase) {
    EXPECT_EQ(os_error(ENOENT).message, "no such file or directory");
    EXPECT_EQ(os_error(EACCES).message, "permission denied");
    EXPECT_EQ(os_error(ENOENT).context("could not write {}", "/x").message,
              "could not write /x: no such file or directory");
}

}  // namespace
}  // namespace tandrel
