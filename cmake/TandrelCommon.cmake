# Warnings, sanitizers and the helpers every folder's CMakeLists uses.

add_library(tandrel_warnings INTERFACE)
target_compile_options(tandrel_warnings INTERFACE -Wall -Wextra)

if(TANDREL_SANITIZE)
  add_compile_options(-fsanitize=${TANDREL_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TANDREL_SANITIZE})
  if(TANDREL_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# tandrel_library(NAME SOURCES ... DEPS ...): one layer or subsystem, headers included as "folder/file.hpp".
function(tandrel_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE tandrel_warnings ${L_PRIVATE_DEPS})
endfunction()

# tandrel_test(NAME SOURCES ... LIBS ... [CONCURRENCY]): one GoogleTest executable registered with CTest.
# CONCURRENCY marks the targets that the ThreadSanitizer build runs; in that build the others are skipped.
# GUI marks tests that open windows on a private X server: labelled "gui", and run one at a time when
# TANDREL_GUI_TESTS_SERIAL is on. Such a target brings its own main.
option(TANDREL_GUI_TESTS_SERIAL "Run the tests that open windows one at a time" OFF)
function(tandrel_test name)
  cmake_parse_arguments(T "CONCURRENCY;GUI" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(TANDREL_TSAN AND NOT T_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tandrel_testing tandrel_warnings GTest::gtest GTest::gmock)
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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TANDREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${extra})
  if(T_CONCURRENCY)
    add_dependencies(tandrel_concurrency_tests ${name})
  endif()
endfunction()
