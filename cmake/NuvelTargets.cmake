# One function per kind of target, so that every library, program and test is declared the same short way.

# Precompiled headers (NUVEL_PCH, clang builds only): what most units of a kind parse again and again (the
# standard library, the Asio core the coroutines await on, fmt, the JSON engine; GoogleTest for the tests; Qt
# Core for the Qt targets). Each target of a few units compiles them once for itself rather than sharing one,
# since the targets differ in the definitions and position-independence flags that a shared one would have to
# match exactly. g++ 12 gains next to nothing from them: it loads its whole precompiled header (over 100 MB
# with these) into every unit, which costs about what parsing the headers saves. Off by default: a clang
# precompiled header holds the absolute paths of its build, so a second clone of the tree misses the compiler
# cache on every unit built on one (a rebuild in the same folder still hits).
option(NUVEL_PCH "Precompile the common headers in clang builds (the compiler cache then serves only this folder)" OFF)
set(NUVEL_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <deque> <filesystem> <fstream>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <system_error> <thread> <type_traits> <utility> <variant> <vector>
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/result.hpp> <fmt/format.h>
  ${CMAKE_SOURCE_DIR}/core/src/support/result.hpp ${CMAKE_SOURCE_DIR}/core/src/support/json.hpp)
set(NUVEL_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)
set(NUVEL_PCH_QT <QtCore/QByteArray> <QtCore/QList> <QtCore/QObject> <QtCore/QString> <QtCore/QVariant>)
# Below this many units a target's own precompiled header costs more than it saves.
set(NUVEL_PCH_MIN_UNITS 3)

# nuvel_precompile(target SOURCES ... [DEPS ...] [TEST] [QT]): precompiled headers for a target of at least
# NUVEL_PCH_MIN_UNITS C++ units, in a clang build with NUVEL_PCH; Qt's when QT is given or DEPS name a Qt module.
function(nuvel_precompile target)
  if(NOT NUVEL_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(ARG "TEST;QT" "" "SOURCES;DEPS" ${ARGN})
  list(FILTER ARG_SOURCES INCLUDE REGEX "\\.cpp$")
  list(LENGTH ARG_SOURCES units)
  if(units LESS NUVEL_PCH_MIN_UNITS)
    return()
  endif()
  set(headers ${NUVEL_PCH_COMMON})
  if(ARG_TEST)
    list(APPEND headers ${NUVEL_PCH_TEST})
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^Qt6::")
      set(ARG_QT TRUE)
    endif()
  endforeach()
  if(ARG_QT)
    list(APPEND headers ${NUVEL_PCH_QT})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  # Without a time stamp inside, the compiler cache can reuse a precompiled header and the units built on it.
  target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
endfunction()

function(nuvel_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(NUVEL_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 takes a source included into a batch for a header, and then warns that a coroutine frame holding a
    # file-local type "uses the anonymous namespace" (a header-only hazard that a source does not have).
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
  # Source paths in __FILE__, assertions and debug information are relative to the tree, so a binary holds no
  # path of the machine that built it and two clones compile to the same objects. The second map covers the
  # relative form the compiler cache hands the compiler (paths from the build folder one level down).
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=../=)
  if(NUVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NUVEL_SANITIZE)
    # Without UndefinedBehaviorSanitizer's null and alignment checks, which cost the unoptimised build a tenth
    # to a fifth of every unit's compile time: AddressSanitizer reports a null dereference as the fault it is,
    # and x86 reads unaligned values as they are.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=null,alignment
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang 14 cannot emit the function-type check for coroutines ("Cannot represent a difference across
      # sections"); the fuzz build leaves it out for the same reason.
      target_compile_options(${target} PRIVATE -fno-sanitize=function)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    # Each function and object in a section of its own, AddressSanitizer's records of the globals tied to
    # them, and the linker dropping the ones nothing reaches: a unit compiled in a batch of 32 otherwise drags
    # every function of its batch into each program that needs one, so that a fuzz target of a line parser
    # weighed 94 MB and the build's programs about 6 GB, enough to fill a build machine's disk in the middle
    # of a link. The line tables are kept, compressed: the sanitizers' symbolizer reads them as they are.
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections
      -fsanitize-address-globals-dead-stripping)
    target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,--compress-debug-sections=zlib)
  endif()
  if(NUVEL_FUZZ)
    # Coverage feedback for libFuzzer, and the sanitizers that turn a silent fault into a crash it can see.
    # clang 14 cannot emit the function-type check of coroutines together with coverage ("Cannot represent a
    # difference across sections"), so that one check is left out.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(NUVEL_DEV_HOSTS)
    target_compile_definitions(${target} PRIVATE NUVEL_DEV_HOSTS=1)
  endif()
  if(NUVEL_TEST_SWITCHES)
    target_compile_definitions(${target} PRIVATE NUVEL_TEST_SWITCHES=1)
  endif()
endfunction()

# nuvel_optimise_hot_loops(source ...): sources of loops over every pixel of whole screen frames or every sample of
# the microphone's and speaker's streams, optimised in the unoptimised sanitizer build too (still instrumented),
# each compiled alone so that the option reaches it. Unoptimised there, one frame's conversion and resize took
# most of a second, and under a loaded test run passed the capture thread's two-second reply deadline: a screen
# observation failed where the product's would not; and the echo stage's search of the far end for the
# residual's shape made the simulated rooms' case take six minutes on two cores, alone at the end of the run.
function(nuvel_optimise_hot_loops)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(NUVEL_SANITIZE)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -O2)
  endif()
endfunction()

# Records a library as part of the product (NUVEL_PRODUCT_LIBRARIES, which the release check of the test doubles
# reads) unless it is test code: declared TEST_ONLY, or in one of the tree's folders of tests, test helpers and
# doubles, fuzz targets and benchmarks.
function(nuvel_note_product_library name test_only)
  foreach(folder testing tests fuzz bench)
    set(test_folder ${CMAKE_SOURCE_DIR}/${folder})
    cmake_path(IS_PREFIX test_folder ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE in_test_folder)
    if(in_test_folder)
      set(test_only TRUE)
    endif()
  endforeach()
  if(NOT test_only)
    set_property(GLOBAL APPEND PROPERTY NUVEL_PRODUCT_LIBRARIES ${name})
  endif()
endfunction()

# nuvel_add_library(name SOURCES ... DEPS ... [PUBLIC_INCLUDE dir] [TEST_ONLY]): TEST_ONLY for a library of
# test code that sits in a product folder (a fixture generator), which the product never links.
function(nuvel_add_library name)
  cmake_parse_arguments(ARG "TEST_ONLY" "PUBLIC_INCLUDE" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  nuvel_note_product_library(${name} "${ARG_TEST_ONLY}")
  nuvel_apply_flags(${name})
  nuvel_batch_later(${name})
  nuvel_precompile(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  if(ARG_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# nuvel_add_program(name SOURCES ... DEPS ...)
function(nuvel_add_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nuvel_apply_flags(${name})
  nuvel_batch_later(${name})
  nuvel_precompile(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# A test program is started once for every case it holds, so its start-up is paid a thousand times a run. Linked
# at a fixed address, it has none of the millions of relative relocations that the loader would otherwise apply
# to a position-independent program of this size at every start (about a third of an empty run of the biggest
# one under the sanitizers). The programs that ship stay position-independent, and so do the tests that draw
# through Mesa's OpenGL (POSITION_INDEPENDENT): linked at a fixed address, LeakSanitizer takes what the driver
# still holds at the exit for leaks.
function(nuvel_link_fixed target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# The order in which CTest starts the tests, highest COST first, which matters most in a fresh build that has no
# times of an earlier run: the tests that hold a lock start first, so that the chain of tests taking turns at it
# (the x_desktop one is three minutes long in the sanitizer build) runs beside the rest instead of alone after
# it, then the end-to-end tests, the longest of the others. CTest orders the tests without a COST by its record
# of an earlier run in the same build, where it has one.
set(NUVEL_LOCKED_TEST_COST 200)
set(NUVEL_E2E_TEST_COST 100)

# nuvel_add_test(name SOURCES ... DEPS ... [LABELS ...] [RUN_SERIAL] [RESOURCE_LOCK name] [X_DESKTOP_CASES filter]
# [POSITION_INDEPENDENT] [CASE_PER_PROCESS]): a GoogleTest binary registered suite by suite with CTest (a suite's
# cases run in one process; its main returns 77, a skip, when every case it ran was skipped), or case by case
# with CASE_PER_PROCESS, for cases that each need a process of their own. RUN_SERIAL keeps its cases from
# running beside other tests: for cases that pace real time against a sound server, where a loaded machine
# would starve them. RESOURCE_LOCK keeps them from running beside any other test that names the same lock:
# "x_desktop" for every test that maps windows on the shared test display or sends it input, so that focus and
# keys never go astray between tests. X_DESKTOP_CASES gives that lock to the cases of a GoogleTest filter alone
# (Suite.*:Other.*).
function(nuvel_add_test name)
  if(NOT NUVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL;POSITION_INDEPENDENT;CASE_PER_PROCESS" "RESOURCE_LOCK;X_DESKTOP_CASES"
    "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nuvel_apply_flags(${name})
  nuvel_batch_later(${name})
  nuvel_precompile(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} TEST)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # The test code itself is compiled unoptimised, as in the sanitizer build: it tests the optimised libraries
  # it links, its own speed does not matter, and it compiles in half the time.
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  if(NOT ARG_POSITION_INDEPENDENT)
    nuvel_link_fixed(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nuvel_build_paths GTest::gtest GTest::gmock nuvel_gtest_main)
  # Each value is one bracket argument of the generated set_tests_properties, so that a list stays one value.
  set(props "LABELS [==[${ARG_LABELS}]==] WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] SKIP_RETURN_CODE 77")
  if(ARG_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  if(ARG_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${ARG_RESOURCE_LOCK}]==] COST ${NUVEL_LOCKED_TEST_COST}")
  elseif("e2e" IN_LIST ARG_LABELS)
    string(APPEND props " COST ${NUVEL_E2E_TEST_COST}")
  endif()
  nuvel_register_suites(${name} "${ARG_X_DESKTOP_CASES}" "${props}" ${ARG_CASE_PER_PROCESS})
endfunction()

# nuvel_register_suites(program locked_filter properties per_case): registers one CTest test per GoogleTest suite
# of the program (cmake/GTestSuites.cmake lists them after each link), or one per case when `per_case` is true,
# with `properties` (the text of set_tests_properties' property arguments); the cases of `locked_filter` also
# take the "x_desktop" lock.
function(nuvel_register_suites name locked_filter properties per_case)
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DOUTPUT=${listing}
            -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} "-DLOCKED_FILTER=${locked_filter}" -DPER_CASE=${per_case}
            -P ${CMAKE_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${listing}
    VERBATIM)
  file(WRITE "${include_file}" "set(nuvel_suites \"\")\nset(nuvel_locked_suites \"\")
if(EXISTS [==[${listing}]==])
  include([==[${listing}]==])
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
foreach(nuvel_suite IN LISTS nuvel_suites nuvel_locked_suites)
  set_tests_properties(\"\${nuvel_suite}\" PROPERTIES ${properties})
endforeach()
foreach(nuvel_suite IN LISTS nuvel_locked_suites)
  set_tests_properties(\"\${nuvel_suite}\" PROPERTIES RESOURCE_LOCK x_desktop COST ${NUVEL_LOCKED_TEST_COST})
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# nuvel_quick_leak_suppressions(out): the leak suppressions of the QML tests' offscreen runs, cmake/lsan.supp
# followed by cmake/lsan-quick.supp, written into the build folder (LeakSanitizer reads one file); `out` names it.
function(nuvel_quick_leak_suppressions out)
  set(common ${CMAKE_SOURCE_DIR}/cmake/lsan.supp)
  set(quick ${CMAKE_SOURCE_DIR}/cmake/lsan-quick.supp)
  set(written ${CMAKE_BINARY_DIR}/lsan-quick.supp)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${common} ${quick})
  file(READ ${common} common_text)
  file(READ ${quick} quick_text)
  file(CONFIGURE OUTPUT ${written} CONTENT "${common_text}${quick_text}" @ONLY)
  set(${out} ${written} PARENT_SCOPE)
endfunction()

# nuvel_add_quick_test(name SOURCES ... DEPS ... QML_DIR dir [OFFSCREEN file ...] [DRAWN file ...]
# [ENVIRONMENT var=value ...] [FIXTURES name ...]): a Qt Quick Test program whose main calls
# quick_test_main_with_setup, with QUICK_TEST_SOURCE_DIR at `dir`, registered with CTest once for each tst_*.qml
# file (relative to `dir`) as <name>.<file name>. OFFSCREEN files run on the offscreen platform (logic only: it
# draws with the software scene graph, where effects draw nothing); DRAWN files on the private drawing display
# with OpenGL, one at a time beside the other drawing tests, skipped (77) without that display, and without a
# leak check in sanitizer builds (see below). FIXTURES are
# CTest fixtures that every one of them requires.
function(nuvel_add_quick_test name)
  if(NOT NUVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "QML_DIR" "SOURCES;DEPS;OFFSCREEN;DRAWN;ENVIRONMENT;FIXTURES" ${ARGN})
  find_package(Qt6 6.4 REQUIRED COMPONENTS QuickTest)
  add_executable(${name} ${ARG_SOURCES})
  nuvel_apply_flags(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  target_compile_definitions(${name} PRIVATE "QUICK_TEST_SOURCE_DIR=\"${ARG_QML_DIR}\"")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Qt6::QuickTest)
  set(environment QT_QUICK_CONTROLS_STYLE=Basic ${ARG_ENVIRONMENT})
  if(NUVEL_SANITIZE)
    nuvel_quick_leak_suppressions(suppressions)
  endif()
  foreach(kind OFFSCREEN DRAWN)
    foreach(file IN LISTS ARG_${kind})
      cmake_path(GET file STEM stem)
      set(test ${name}.${stem})
      add_test(NAME ${test} COMMAND ${name} -input ${ARG_QML_DIR}/${file})
      set(test_environment ${environment})
      if(kind STREQUAL "DRAWN")
        list(APPEND test_environment NUVEL_QUICK_TEST_DRAWN=1)
        set_tests_properties(${test} PROPERTIES LABELS "gl" RESOURCE_LOCK drawing_display
          COST ${NUVEL_LOCKED_TEST_COST})
      else()
        set_tests_properties(${test} PROPERTIES LABELS "unit")
      endif()
      if(ARG_FIXTURES)
        set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
      endif()
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${test_environment}" SKIP_RETURN_CODE 77
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      if(NUVEL_SANITIZE AND kind STREQUAL "DRAWN")
        # No leak check where Mesa draws: its JIT registers code with the unwinder under a lock that the slow
        # unwinding of full stacks takes again (a deadlock), and the fast stacks stop in Qt's libraries,
        # too short to name what Qt and Mesa keep at exit. The offscreen runs check the same documents.
        set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION
          "LSAN_OPTIONS=string_append::detect_leaks=0")
      elseif(NUVEL_SANITIZE)
        # Short stacks, with the leak check at the end of the test program's run rather than at exit (the
        # program's cleanupTestCase), and the suppressions those stacks can name.
        set_tests_properties(${test} PROPERTIES ENVIRONMENT_MODIFICATION
          "LSAN_OPTIONS=string_append::suppressions=${suppressions}")
      endif()
    endforeach()
  endforeach()
endfunction()

# nuvel_add_fuzzer(name SOURCES ... DEPS ... [SEEDS dir ...] [DICT file] [OPTIONS -flag=value ...]): the libFuzzer
# target fuzz_<name>, built as build/fuzz/<name>, seeded from seeds/<name>/ beside the calling CMakeLists.txt
# and the SEEDS folders, with a CTest smoke run over its seeds followed by a short bounded run.
# scripts/fuzz.sh reads the options and seed folders from build/fuzz/<name>.args for its long runs.
function(nuvel_add_fuzzer name)
  if(NOT NUVEL_FUZZ AND NOT NUVEL_FUZZ_TARGETS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DICT" "SOURCES;DEPS;SEEDS;OPTIONS" ${ARGN})
  set(target fuzz_${name})
  add_executable(${target} ${ARG_SOURCES})
  nuvel_apply_flags(${target})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(TARGET nuvel_fuzzers)
    add_dependencies(nuvel_fuzzers ${target})
  endif()

  set(seeds ${ARG_SEEDS})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
    list(PREPEND seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  endif()
  set(options ${ARG_OPTIONS})
  if(ARG_DICT)
    list(APPEND options -dict=${ARG_DICT})
  endif()
  string(REPLACE ";" "\n" args_text "${options};${seeds}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.args "${args_text}\n")

  # "|" rather than ";" between the list items: CTest would split a ";" list into separate arguments.
  string(REPLACE ";" "|" options_arg "${options}")
  string(REPLACE ";" "|" seeds_arg "${seeds}")
  add_test(NAME ${target}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${target}> -DWORK_DIR=${CMAKE_BINARY_DIR}/fuzz/smoke/${name}
            -DOPTIONS=${options_arg} -DSEEDS=${seeds_arg} -P ${CMAKE_SOURCE_DIR}/fuzz/run_smoke.cmake)
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# nuvel_add_qml_module(target URI uri PLUGIN_TARGET name CLASS_NAME name [TYPEINFO file] SOURCES ...
#   [QML_FILES ...] [RESOURCES ...] [DEPENDENCIES uri ...] DEPS ...): a QML module linked statically, with its
# C++ types in the backing library `target`, its documents compiled ahead of time by qmlcachegen (NUVEL_QML_CACHEGEN), and its
# static plugin `PLUGIN_TARGET` of class `CLASS_NAME`, which a program links and imports with
# Q_IMPORT_QML_PLUGIN. Resources go under /qt/qml/<URI as a path>/, as later Qt versions place them.
function(nuvel_add_qml_module target)
  cmake_parse_arguments(ARG "" "URI;PLUGIN_TARGET;CLASS_NAME;TYPEINFO" "SOURCES;QML_FILES;RESOURCES;DEPENDENCIES;DEPS" ${ARGN})
  qt_add_library(${target} STATIC)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  set(extra)
  if(ARG_TYPEINFO)
    list(APPEND extra TYPEINFO ${ARG_TYPEINFO})
  endif()
  if(ARG_QML_FILES)
    list(APPEND extra QML_FILES ${ARG_QML_FILES})
  endif()
  if(ARG_RESOURCES)
    list(APPEND extra RESOURCES ${ARG_RESOURCES})
  endif()
  if(ARG_DEPENDENCIES)
    list(APPEND extra DEPENDENCIES ${ARG_DEPENDENCIES})
  endif()
  if(NOT NUVEL_QML_CACHEGEN)
    list(APPEND extra NO_CACHEGEN)
  endif()
  # Each module needs an output folder of its own for its qmldir and type information.
  string(REPLACE "." "/" uri_path ${ARG_URI})
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/qml/${uri_path}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    PLUGIN_TARGET ${ARG_PLUGIN_TARGET}
    CLASS_NAME ${ARG_CLASS_NAME}
    NO_LINT
    SOURCES ${ARG_SOURCES}
    ${extra})
  if(NUVEL_QML_CACHEGEN AND NUVEL_QML_BYTECODE_ONLY)
    set_target_properties(${target} PROPERTIES QT_QMLCACHEGEN_ARGUMENTS --only-bytecode)
  endif()
  nuvel_note_product_library(${target} FALSE)
  nuvel_note_product_library(${ARG_PLUGIN_TARGET} FALSE)
  nuvel_apply_flags(${target})
  nuvel_batch_later(${target})
  nuvel_precompile(${target} SOURCES ${ARG_SOURCES} QT)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# nuvel_add_qt_program(name SOURCES ... DEPS ... [OUTPUT_DIRECTORY dir]): a program with Qt's meta-object
# compiler run over its sources.
function(nuvel_add_qt_program name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;DEPS" ${ARGN})
  nuvel_add_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
endfunction()

# nuvel_add_shared_library(name OUTPUT_NAME out ARCHIVE static_library EXPORTS version_script [DEPS ...]): a shared
# library made of every object of one static library (which tests may link directly), exporting only what
# the linker version script lists, so that nothing of the static libraries inside it can clash with a
# program's own copies.
function(nuvel_add_shared_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;ARCHIVE;EXPORTS" "DEPS" ${ARGN})
  add_library(${name} SHARED $<TARGET_OBJECTS:${ARG_ARCHIVE}>)
  nuvel_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_ARCHIVE} ${ARG_DEPS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${ARG_EXPORTS})
  if(NUVEL_RESOLVED_SHARED_LINKS)
    target_link_options(${name} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME} LINK_DEPENDS ${ARG_EXPORTS})
endfunction()

# Whether a shared library resolves every symbol at link time: everywhere except where clang sanitizes (the
# fuzz and sanitizer builds), since clang leaves the sanitizer runtime of a shared library to the program
# that loads it.
if(NOT NUVEL_FUZZ AND NOT (NUVEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  set(NUVEL_RESOLVED_SHARED_LINKS ON)
else()
  set(NUVEL_RESOLVED_SHARED_LINKS OFF)
endif()

# nuvel_add_link_check(library): in the builds with tests, proves that the static library links on its own
# against the libraries it declares: its objects are linked into a shared library (<library>_links_alone,
# kept in the build folder) that must resolve every symbol, so a use of anything the library does not
# declare, such as a higher layer, fails the build. Where clang sanitizes, a check links the sanitizer
# runtime's shared form, which resolves what clang otherwise leaves to the loading program: no program loads
# a check, so the two forms never meet in one process.
function(nuvel_add_link_check library)
  if(NOT NUVEL_BUILD_TESTS OR NUVEL_FUZZ)
    return()
  endif()
  set(check ${library}_links_alone)
  add_library(${check} SHARED $<TARGET_OBJECTS:${library}>)
  nuvel_apply_flags(${check})
  target_link_libraries(${check} PRIVATE ${library})
  target_link_options(${check} PRIVATE -Wl,-z,defs)
  if(NOT NUVEL_RESOLVED_SHARED_LINKS)
    target_link_options(${check} PRIVATE -shared-libsan)
  endif()
  set_target_properties(${check} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/link-checks)
endfunction()

# nuvel_add_c_test(name SOURCES ... DEPS ... [LABELS ...] [ENVIRONMENT ...]): a plain C test program, compiled
# as C11, that reports its own cases and fails with a non-zero exit status; registered as one CTest test.
function(nuvel_add_c_test name)
  if(NOT NUVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  nuvel_apply_flags(${name})
  # Linked by the C++ driver: the library under test is C++, and clang's sanitizer build needs the C++ part of
  # the sanitizer runtime in the program.
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
    LINKER_LANGUAGE CXX RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  nuvel_link_fixed(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_test(NAME ${name} COMMAND ${name})
  set(props LABELS "${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  set_tests_properties(${name} PROPERTIES ${props})
endfunction()

# Batches (NUVEL_UNITY): each target's own .cpp sources are compiled 32 at a time, each batch a generated
# unit that includes them, so that the heavy headers (Asio, Beast, Qt, GoogleTest) are read and the templates
# the sources share are instantiated once per batch. CMake's own unity builds do the same, but their units
# include the sources by absolute path: clang records that path in the sanitizers' source locations, which no
# prefix map reaches, and it differs between clones of the tree. These units name each source by its path in the
# tree, found through the tree's root given to the batch units alone as a quoted-include folder (no quoted
# include of the tree resolves there otherwise). The compiler cache hands that folder to the compiler as a
# relative path, and the file-prefix maps make __FILE__ the source's path in the tree either way, as when the
# source is compiled alone. Sources marked SKIP_UNITY_BUILD_INCLUSION, generated sources and C sources are
# compiled alone. File-local names must differ between the sources of one target.
# 32 rather than 8: the heaviest targets' headers and shared templates then cost a unit about 12 s of g++ each,
# paid three times instead of ten for the runtime's tests (a quarter less compile time over the targets of
# several batches, and fewer units for clang-tidy to match its checks over the Boost headers in), while the
# heaviest batch still takes under two and a half minutes to rebuild after an edit.
set(NUVEL_BATCH_SIZE 32 CACHE STRING "Sources per batch unit (NUVEL_UNITY)")

# Registers a target for nuvel_batch_targets().
function(nuvel_batch_later target)
  if(NUVEL_UNITY)
    set_property(GLOBAL APPEND PROPERTY NUVEL_BATCH_TARGETS ${target})
  endif()
endfunction()

# The target's sources that go into batches, as absolute paths in the order the target lists them.
function(nuvel_batch_members target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(members)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated)
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT generated AND NOT skip AND EXISTS ${path})
      list(APPEND members ${path})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES members)
  set(${out} ${members} PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level CMakeLists.txt, when every target has all its sources. The batch
# units are rewritten only when their text changes, so a new configure run rebuilds nothing.
function(nuvel_batch_targets)
  get_property(targets GLOBAL PROPERTY NUVEL_BATCH_TARGETS)
  foreach(target IN LISTS targets)
    nuvel_batch_members(${target} members)
    list(LENGTH members count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(batch_dir ${binary_dir}/batches/${target})
    set(batches)
    set(first 0)
    while(first LESS count)
      math(EXPR number "${first} / ${NUVEL_BATCH_SIZE}")
      list(SUBLIST members ${first} ${NUVEL_BATCH_SIZE} chunk)
      set(text "// Generated: one batch of ${target}'s sources, compiled as one unit.\n")
      foreach(path IN LISTS chunk)
        file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
        string(APPEND text "#include \"${relative}\"\n")
      endforeach()
      set(batch ${batch_dir}/unity_${number}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      list(APPEND batches ${batch})
      math(EXPR first "${first} + ${NUVEL_BATCH_SIZE}")
    endwhile()
    target_sources(${target} PRIVATE ${batches})
    set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS -iquote${CMAKE_SOURCE_DIR})
    # The members stay in the target (the meta-object compiler and IDEs still see them) but are compiled only
    # through their batch. The property is per folder: a source that two targets of one folder share is
    # compiled in a batch of each.
    set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
endfunction()
