# Warnings, sanitizers and the helpers every folder's CMakeLists uses.

add_library(tandrel_warnings INTERFACE)
target_compile_options(tandrel_warnings INTERFACE -Wall -Wextra)

if(TANDREL_SANITIZE)
  add_compile_options(-fsanitize=${TANDREL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TANDREL_SANITIZE})
  if(TANDREL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# GLib's and GTK's compile flags carry -pthread (which defines _REENTRANT); every target gets it, so that the
# precompiled headers are built with the same definitions as the files of the targets that link GLib.
add_compile_options(-pthread)
add_link_options(-pthread)

# The program's own copies of inline functions stay its own. A shared library that defines the same inline
# function (the web engine's copies of the standard library's shared-pointer code) would otherwise bind to the
# program's exported copy, which under the sanitizers is instrumented code running on the library's objects.
add_compile_options(-fvisibility-inlines-hidden)

# lld links the large test programs of the sanitizer builds in a fraction of the time of the default linker.
find_program(TANDREL_LLD ld.lld)
if(TANDREL_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# A unity batch includes the sources as if they were headers, so GCC takes a file's own internal types inside its
# coroutine frames for a header's types that other files could see, and warns about each.
if(CMAKE_UNITY_BUILD)
  add_compile_options(-Wno-subobject-linkage)
endif()

# Asio's settings hold for every target, so that one precompiled header fits them all.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED)
# Asio's reference counts pair a release decrement with std::atomic_thread_fence, which ThreadSanitizer cannot
# model (it reports the executor's release as a race). Under TSan, Asio uses Boost's plain atomic counter.
if(TANDREL_TSAN)
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
  add_compile_options(-Wno-tsan)
endif()

# tandrel_library(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...] [PCH network]): one layer or subsystem, headers
# included as "folder/file.hpp"; DEPS are linked publicly, PRIVATE_DEPS privately. PCH network: the library
# speaks HTTP and reuses the precompiled header with Beast.
function(tandrel_library name)
  cmake_parse_arguments(L "" "PCH" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE tandrel_warnings ${L_PRIVATE_DEPS})
  if(NOT L_PCH)
    set(L_PCH library)
  endif()
  tandrel_use_pch(${name} ${L_PCH})
endfunction()

# tandrel_test(NAME SOURCES ... LIBS ... [CONCURRENCY] [GUI] [LONG] [RESOURCE_LOCK NAME] [TIMEOUT S]): one
# GoogleTest executable whose cases CTest discovers one by one, each with a timeout of S seconds (300 unless given).
# CONCURRENCY marks the targets that the ThreadSanitizer build runs; in that build the others are skipped.
# GUI marks tests that open windows on a private X server: labelled "gui", and run one at a time when
# TANDREL_GUI_TESTS_SERIAL is on. RESOURCE_LOCK names what the test holds for itself (such as a fixed port), so
# that CTest never runs two holders at once. LONG starts the test ahead of the others: a long test, or holders
# of one lock that run one after another, would otherwise end the run alone.
option(TANDREL_GUI_TESTS_SERIAL "Run the tests that open windows one at a time" OFF)
function(tandrel_test name)
  cmake_parse_arguments(T "CONCURRENCY;GUI;LONG" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(TANDREL_TSAN AND NOT T_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tandrel_testing tandrel_warnings GTest::gtest GTest::gmock)
  tandrel_use_pch(${name} test)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(extra)
  if(T_GUI)
    list(APPEND extra LABELS gui)
    if(TANDREL_GUI_TESTS_SERIAL)
      list(APPEND extra RUN_SERIAL TRUE)
    endif()
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_LONG)
    list(APPEND extra COST 1000)
  endif()
  # Listing a test program's cases starts it, with every library it links: under the sanitizers on a loaded
  # machine that can take longer than CMake's default 5 s, which fails the whole test run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TANDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${extra})
  if(T_CONCURRENCY)
    add_dependencies(tandrel_concurrency_tests ${name})
  endif()
endfunction()

# tandrel_add_folders(FOLDER... [EXCEPT FOLDER...]): adds the listed subfolders that have a CMakeLists.txt,
# and stops with an error when a subfolder with one is listed nowhere, so that a new folder cannot be left
# out of the build (and its tests out of the suite) without anyone noticing.
function(tandrel_add_folders)
  cmake_parse_arguments(F "" "" "EXCEPT" ${ARGN})
  foreach(folder IN LISTS F_UNPARSED_ARGUMENTS)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
  file(GLOB present LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(folder IN LISTS present)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt AND NOT folder IN_LIST F_UNPARSED_ARGUMENTS
       AND NOT folder IN_LIST F_EXCEPT)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has a CMakeLists.txt but is not listed in "
                          "${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()
