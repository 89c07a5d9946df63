# vantorell_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# Builds a GoogleTest executable and registers it with ctest. Every test runs with a private HOME and
# XDG directories under the build tree, so nothing reads or writes the real user's settings.
function(vantorell_add_gtest name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    vantorell_warnings(${name})
    add_test(NAME ${name} COMMAND ${name})
    vantorell_test_environment(${name})
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# Mesa unloads its GL driver when the last context goes, and what the driver still held becomes
# unreachable: LeakSanitizer reports it from a module that is gone by then, which no suppression can
# name. Keeping the driver loaded for the whole process (preloaded) leaves those allocations reachable.
find_file(VANTORELL_MESA_DRIVER swrast_dri.so PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri
    /usr/lib/x86_64-linux-gnu/dri NO_DEFAULT_PATH)
# The same holds for Mesa's Vulkan drivers, which the Vulkan loader unloads with the last instance; every
# renderer selection now tries Vulkan first.
file(GLOB VANTORELL_MESA_VULKAN_DRIVERS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libvulkan_*.so
    /usr/lib/x86_64-linux-gnu/libvulkan_*.so)
list(REMOVE_DUPLICATES VANTORELL_MESA_VULKAN_DRIVERS)
set(_preload ${VANTORELL_MESA_DRIVER} ${VANTORELL_MESA_VULKAN_DRIVERS})
list(JOIN _preload " " _preload)
set(VANTORELL_TEST_PRELOAD "")
if(_preload)
    set(VANTORELL_TEST_PRELOAD "LD_PRELOAD=${_preload}")
endif()

# Private home, config and cache for one test, and the paths tests use to find the program and tools.
# No session bus unless a test starts its own: Qt's accessibility bridge otherwise waits on whatever bus
# it can find (once seen hanging `list` for a minute on a loaded machine).
function(vantorell_test_environment test)
    set(home ${CMAKE_BINARY_DIR}/test-home/${test})
    file(MAKE_DIRECTORY ${home})
    set_tests_properties(${test} PROPERTIES ENVIRONMENT
        "HOME=${home};XDG_CONFIG_HOME=${home}/config;XDG_CACHE_HOME=${home}/cache;XDG_DATA_HOME=${home}/data;TMPDIR=${home}/tmp;VANTORELL_BIN=$<TARGET_FILE:vantorell>;VANTORELL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTORELL_PYTHON=/usr/bin/python3;QT_QPA_PLATFORM=xcb;DBUS_SESSION_BUS_ADDRESS=unix:path=${home}/no-session-bus;${VANTORELL_TEST_PRELOAD};ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0;LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0;TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1")
    file(MAKE_DIRECTORY ${home}/tmp)
endfunction()

# The Vulkan renderer's own tests run without the lavapipe line of lsan.supp: every Vulkan object they
# make is ours to destroy, and one we leaked would be allocated inside the driver, where that line would
# hide it. The file is lsan.supp less that line, written at configure time.
file(STRINGS ${PROJECT_SOURCE_DIR}/tests/lsan.supp _lsan_lines)
list(FILTER _lsan_lines EXCLUDE REGEX "libvulkan_lvp")
list(JOIN _lsan_lines "\n" _lsan_lines)
set(VANTORELL_LSAN_WITHOUT_LAVAPIPE ${CMAKE_BINARY_DIR}/lsan-without-lavapipe.supp)
file(WRITE ${VANTORELL_LSAN_WITHOUT_LAVAPIPE} "${_lsan_lines}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/lsan.supp)

function(vantorell_test_without_lavapipe_suppression test)
    # A later entry of the same variable wins.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
        "LSAN_OPTIONS=suppressions=${VANTORELL_LSAN_WITHOUT_LAVAPIPE}:print_suppressions=0")
endfunction()
