# Precompiled headers: the heavy third-party headers (Boost.Asio, Beast, nlohmann-json, fmt, GoogleTest) are
# compiled once per build and reused by every target of the same kind through REUSE_FROM. A precompiled
# header is only valid with the flags it was built with, so there is one host per kind: static libraries
# (-fPIC), the libraries that speak HTTP (the same plus Beast and OpenSSL), and test executables (-fPIE plus
# GoogleTest). ccache caches these builds as long as its sloppiness allows pch_defines and time_macros.
# Off by default: a precompiled header is specific to its build folder, so with it ccache can no longer share
# objects between checkouts of the same sources.
option(TANDREL_PCH "Precompile the heavy third-party headers once and reuse them in every target" OFF)

set(TANDREL_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <unordered_map> <utility>
  <variant> <vector>)
set(TANDREL_PCH_LIBRARY_HEADERS
  ${TANDREL_PCH_STD_HEADERS}
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)
set(TANDREL_PCH_NETWORK_HEADERS
  ${TANDREL_PCH_LIBRARY_HEADERS}
  <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/ssl.hpp>)
set(TANDREL_PCH_TEST_HEADERS ${TANDREL_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# What a target that uses a precompiled header needs: the headers' include folders and definitions.
add_library(tandrel_pch_requirements INTERFACE)
target_link_libraries(tandrel_pch_requirements INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
  Threads::Threads)
add_library(tandrel_pch_network_requirements INTERFACE)
target_link_libraries(tandrel_pch_network_requirements INTERFACE tandrel_pch_requirements OpenSSL::SSL)

if(TANDREL_PCH)
  add_library(tandrel_pch_library OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/empty.cpp)
  target_link_libraries(tandrel_pch_library PRIVATE tandrel_pch_requirements)
  target_precompile_headers(tandrel_pch_library PRIVATE ${TANDREL_PCH_LIBRARY_HEADERS})

  add_library(tandrel_pch_network OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch/empty.cpp)
  target_link_libraries(tandrel_pch_network PRIVATE tandrel_pch_network_requirements)
  target_precompile_headers(tandrel_pch_network PRIVATE ${TANDREL_PCH_NETWORK_HEADERS})
endif()

# The test host needs GoogleTest, which the top level finds only when tests are built.
function(tandrel_pch_test_host)
  add_library(tandrel_pch_test_requirements INTERFACE)
  target_link_libraries(tandrel_pch_test_requirements INTERFACE tandrel_pch_requirements GTest::gtest GTest::gmock)
  if(TANDREL_PCH)
    add_executable(tandrel_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch/main.cpp)
    target_link_libraries(tandrel_pch_test PRIVATE tandrel_pch_test_requirements)
    target_precompile_headers(tandrel_pch_test PRIVATE ${TANDREL_PCH_TEST_HEADERS})
  endif()
endfunction()

# tandrel_use_pch(TARGET library|network|test): TARGET reuses the precompiled header of that kind. The target
# must link with the keyword form (PUBLIC/PRIVATE).
function(tandrel_use_pch target kind)
  if(NOT TANDREL_PCH)
    return()
  endif()
  if(kind STREQUAL "library")
    target_link_libraries(${target} PRIVATE tandrel_pch_requirements)
  else()
    target_link_libraries(${target} PRIVATE tandrel_pch_${kind}_requirements)
  endif()
  target_precompile_headers(${target} REUSE_FROM tandrel_pch_${kind})
endfunction()
