# Build helpers shared by every folder. Each folder's CMakeLists.txt is a few
# lines calling these, so work on one subsystem never touches another's file.

set(MIROLA_WARNINGS -Wall -Wextra -Wpedantic)
if(MIROLA_WERROR)
  list(APPEND MIROLA_WARNINGS -Werror)
endif()

# Checked trees turn on libstdc++'s own checks too: an accessor used out of
# range (front() of an empty view, an index past the end) reads a neighbour
# byte that AddressSanitizer cannot see, and these stop it where it happens.
if(MIROLA_SANITIZE OR MIROLA_FUZZ)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# Adds every immediate sub-folder that has a CMakeLists.txt.
function(mirola_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Fuzz builds leave the functions and files named in fuzz/CoverageIgnore.txt
# without coverage (the sanitizers still check them). Neither Ninja nor ccache
# looks into the list, so the compilers read a copy named by its contents: a
# changed list changes the command line and rebuilds what it may change.
if(MIROLA_FUZZ)
  set(MIROLA_COVERAGE_LIST ${PROJECT_SOURCE_DIR}/fuzz/CoverageIgnore.txt)
  file(SHA1 ${MIROLA_COVERAGE_LIST} hash)
  string(SUBSTRING ${hash} 0 16 hash)
  configure_file(${MIROLA_COVERAGE_LIST} ${PROJECT_BINARY_DIR}/CoverageIgnore-${hash}.txt COPYONLY)
  set(MIROLA_COVERAGE_FLAGS -fsanitize-coverage-ignorelist=${PROJECT_BINARY_DIR}/CoverageIgnore-${hash}.txt)
endif()

function(mirola_target_defaults target)
  target_compile_options(${target} PRIVATE ${MIROLA_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Sanitizer builds give every program and test the runtime options of
# cmake/SanitizerDefaults.cpp.
function(mirola_sanitizer_defaults target)
  if(MIROLA_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp)
  endif()
endfunction()

# mirola_library(name [SHARED] [SOURCES ...] [LINK ...])
# Without SOURCES, every .cpp of the folder (not of sub-folders) is compiled.
function(mirola_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  mirola_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} Threads::Threads)
  if(MIROLA_FUZZ)
    # Coverage inside the libraries, so the fuzzer sees past its own target.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link ${MIROLA_COVERAGE_FLAGS})
  endif()
endfunction()

# mirola_executable(name [SOURCES ...] [LINK ...])
# A program somebody runs, installed or kept in the build folder. Each is
# listed in the global property MIROLA_PROGRAMS (its path) and
# MIROLA_PROGRAM_TARGETS, which the test ToolHelp reads once the whole tree is:
# every program answers --help. A program made otherwise (a script) adds its
# path to MIROLA_PROGRAMS itself.
function(mirola_executable name)
  mirola_program(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY MIROLA_PROGRAMS "$<TARGET_FILE:${name}>")
  set_property(GLOBAL APPEND PROPERTY MIROLA_PROGRAM_TARGETS ${name})
endfunction()

# mirola_test_child(name [SOURCES ...] [LINK ...])
# A program only a test starts, with the arguments that test gives it.
function(mirola_test_child name)
  mirola_program(${name} ${ARGN})
endfunction()

function(mirola_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  mirola_target_defaults(${name})
  mirola_sanitizer_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} Threads::Threads)
endfunction()

# mirola_test(name [SOURCES ...] [LINK ...] [ENV VAR=value ...] [PROPERTIES ...])
# One test executable per folder; every TEST is registered with CTest. ENV is
# set by the test's own main, so it holds for test listing and runs alike.
# PROPERTIES go to every test (e.g. RESOURCE_LOCK for tests that must not overlap).
function(mirola_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;ENV;PROPERTIES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/TestMain.cpp)
  mirola_target_defaults(${name})
  mirola_sanitizer_defaults(${name})
  list(PREPEND ARG_ENV MIROLA_LOG_SYSLOG=0)
  string(REPLACE ";" "\\;" env "${ARG_ENV}")
  target_compile_definitions(${name} PRIVATE "MIROLA_TEST_ENV=\"${env}\"")
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock Threads::Threads)
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# mirola_fuzz(name SOURCE file [LINK ...] [CORPUS dir] [MAX_LEN bytes] [DICT file])
# The target defines LLVMFuzzerTestOneInput. With MIROLA_FUZZ (clang) it is a
# libFuzzer binary whose defaults are MAX_LEN (the real limit of its format)
# and the dictionary DICT (default <name>.dict next to the source, if there);
# flags on the command line still win. Otherwise it is a replay executable
# that CTest runs over the checked-in corpus, so every build exercises it.
function(mirola_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS;MAX_LEN;DICT" "LINK" ${ARGN})
  set(target fuzz_${name})
  if(NOT ARG_DICT AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
    set(ARG_DICT ${CMAKE_CURRENT_SOURCE_DIR}/${name}.dict)
  endif()
  if(MIROLA_FUZZ)
    add_executable(${target} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/FuzzDefaults.cpp)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer ${MIROLA_COVERAGE_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(ARG_MAX_LEN)
      target_compile_definitions(${target} PRIVATE MIROLA_FUZZ_MAX_LEN=${ARG_MAX_LEN})
    endif()
    if(ARG_DICT)
      target_compile_definitions(${target} PRIVATE "MIROLA_FUZZ_DICT=\"${ARG_DICT}\"")
    endif()
  else()
    add_executable(${target} ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    mirola_sanitizer_defaults(${target})
  endif()
  mirola_target_defaults(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} Threads::Threads)
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()
  if(NOT MIROLA_FUZZ)
    add_test(NAME fuzz_replay.${name} COMMAND ${target} ${ARG_CORPUS})
  endif()
endfunction()

# mirola_bench(name [SOURCES ...] [LINK ...]) - benchmarks, not run by CTest:
# Google Benchmark's main or one of their own (bench/Support/Usage.h). They are
# programs somebody runs from the build folder, so ToolHelp asks each for its
# --help too (MIROLA_BENCHMARKS lists them).
function(mirola_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  mirola_target_defaults(${name})
  mirola_sanitizer_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY MIROLA_PROGRAMS "$<TARGET_FILE:${name}>")
  set_property(GLOBAL APPEND PROPERTY MIROLA_PROGRAM_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY MIROLA_BENCHMARKS "$<TARGET_FILE:${name}>")
endfunction()
