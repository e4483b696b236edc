# Build helpers shared by every module.

# A dropped Error (the type is [[nodiscard]]) stops the build: handle it, or cast to void where
# ignoring it is the intent.
set(TOLVO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers
    -Werror=unused-result)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(REMOVE_ITEM TOLVO_WARNINGS -Wshadow=local)  # gcc's spelling
endif()

if(TOLVO_FUZZ)
  # make fuzz: clang, libFuzzer coverage in every library, address and undefined-behaviour checks.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVO_FUZZ needs clang")
  endif()
  set(TOLVO_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(TOLVO_SANITIZE STREQUAL "address")
  set(TOLVO_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(TOLVO_SANITIZE STREQUAL "thread")
  set(TOLVO_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TOLVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOLVO_SANITIZE must be empty, address or thread")
endif()

# Code that only tests run (test sources, the fixtures under testing/) is compiled without
# optimisation: it is most of the build, and its speed does not matter; the code under test keeps
# the build type's flags.
set(TOLVO_TEST_CODE_FLAGS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)

# Unity build: the sources of a target compile in groups, one unit per group, so the standard,
# GoogleTest and common headers are parsed and their inline code generated once a group instead
# of once a file (a third of a clean build's CPU). Groups are packed from the measured cost of
# each unit (cmake/unit-costs.txt, seconds alone; `bash bench/build/report.sh --costs` writes it
# again) so that no group takes much over TOLVO_UNITY_BUDGET seconds; a unit that costs about
# that alone, a generated one or one with options of its own compiles alone. A unit not in the
# table counts as TOLVO_UNITY_DEFAULT_COST. Every unit still compiles on its own (TOLVO_UNITY=OFF).
set(TOLVO_UNITY_BUDGET 16)
set(TOLVO_UNITY_OVERHEAD 3)  # what a unit costs before its own code: the headers every unit reads
set(TOLVO_UNITY_DEFAULT_COST 6)
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/unit-costs.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unit-costs.txt _tolvo_costs REGEX "^[^#]")
  foreach(_row ${_tolvo_costs})
    string(REGEX MATCH "^([^ ]+) ([0-9.]+)$" _m "${_row}")
    if(_m)
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" _key)
      set(TOLVO_UNIT_COST_${_key} ${CMAKE_MATCH_2})
    endif()
  endforeach()
endif()

# Seconds as tenths (CMake's arithmetic is integral).
function(_tolvo_tenths out value)
  string(REGEX MATCH "^([0-9]+)(\\.([0-9]))?" _m "${value}")
  set(t "${CMAKE_MATCH_3}")
  if(t STREQUAL "")
    set(t 0)
  endif()
  math(EXPR v "${CMAKE_MATCH_1} * 10 + ${t}")
  set(${out} ${v} PARENT_SCOPE)
endfunction()

function(tolvo_unity target)
  if(NOT TOLVO_UNITY)
    return()
  endif()
  _tolvo_tenths(budget ${TOLVO_UNITY_BUDGET})
  _tolvo_tenths(overhead ${TOLVO_UNITY_OVERHEAD})
  get_target_property(srcs ${target} SOURCES)
  set(items)
  foreach(src ${srcs})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(gen ${src} GENERATED)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    if(gen OR opts OR defs)
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER "${rel}" key)
    if(DEFINED TOLVO_UNIT_COST_${key})
      _tolvo_tenths(cost ${TOLVO_UNIT_COST_${key}})
    else()
      _tolvo_tenths(cost ${TOLVO_UNITY_DEFAULT_COST})
    endif()
    if(cost GREATER_EQUAL budget)
      continue()
    endif()
    # Zero-padded so that a descending sort is by cost, then by name.
    string(LENGTH "${cost}" len)
    math(EXPR pad "6 - ${len}")
    string(REPEAT "0" ${pad} zeros)
    list(APPEND items "${zeros}${cost}|${src}")
  endforeach()
  list(SORT items ORDER DESCENDING)
  # First fit, most costly first.
  set(ngroups 0)
  foreach(item ${items})
    string(REGEX MATCH "^0*([0-9]+)\\|(.*)$" _m "${item}")
    set(cost ${CMAKE_MATCH_1})
    set(src ${CMAKE_MATCH_2})
    set(placed -1)
    if(ngroups GREATER 0)
      math(EXPR last "${ngroups} - 1")
      foreach(i RANGE ${last})
        math(EXPR load "${load_${i}} + ${cost} - ${overhead}")
        if(load LESS_EQUAL budget)
          set(load_${i} ${load})
          list(APPEND members_${i} ${src})
          set(placed ${i})
          break()
        endif()
      endforeach()
    endif()
    if(placed EQUAL -1)
      set(load_${ngroups} ${cost})
      set(members_${ngroups} ${src})
      math(EXPR ngroups "${ngroups} + 1")
    endif()
  endforeach()
  if(ngroups EQUAL 0)
    return()
  endif()
  math(EXPR last "${ngroups} - 1")
  foreach(i RANGE ${last})
    list(LENGTH members_${i} n)
    if(n GREATER 1)
      set_source_files_properties(${members_${i}} PROPERTIES UNITY_GROUP ${target}_${i})
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

function(tolvo_target_options target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  # Threads everywhere (the agent is multi-threaded): one set of macros for every unit, as a
  # precompiled header needs.
  target_compile_options(${target} PRIVATE ${TOLVO_WARNINGS} ${TOLVO_SAN_FLAGS} -pthread)
  target_link_options(${target} PRIVATE ${TOLVO_SAN_FLAGS} -pthread)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Precompiled headers for the test code: the standard library, tl::expected, the error and log
# headers and GoogleTest/GoogleMock (nearly every test unit reads them; cmake/pch/) are parsed
# once instead of once a unit, about a fifth of a unit's time. GCC takes a precompiled header
# only under the flags it was made with (optimisation level, threads, sanitizers, GoogleTest's
# settings), so the owner target has the flags its users share; a unit that cannot use it is
# named by -Winvalid-pch and reads the headers itself. The product's code has none: at -O2,
# g++ 12 reports false -Warray-bounds and -Wstringop-overread findings inside the standard
# library's string code when it comes from a precompiled header. Off for the clang fuzz build.
function(tolvo_pch_owners)
  if(NOT TOLVO_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/owner.cpp CONTENT "// Owner of a precompiled header.\n")
  add_library(tolvo_pch_test OBJECT ${CMAKE_BINARY_DIR}/pch/owner.cpp)
  tolvo_target_options(tolvo_pch_test)
  target_compile_options(tolvo_pch_test PRIVATE ${TOLVO_TEST_CODE_FLAGS})
  target_link_libraries(tolvo_pch_test PRIVATE tl::expected GTest::gtest GTest::gmock)
  target_precompile_headers(tolvo_pch_test PRIVATE
                            $<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test.h>)
endfunction()

function(tolvo_use_pch target kind)
  if(TOLVO_PCH AND TARGET tolvo_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM tolvo_pch_${kind})
  endif()
endfunction()

# A test binary declared by hand (labels or a main of its own): the options of every target, the
# test code's flags and its unity groups.
function(tolvo_test_options target)
  tolvo_target_options(${target})
  target_compile_options(${target} PRIVATE ${TOLVO_TEST_CODE_FLAGS})
  tolvo_use_pch(${target} test)
  tolvo_unity(${target})
endfunction()

# tolvo_module(<name>
#   [SOURCES src...]       library sources (none: an interface library)
#   [DEPS target...]       public link dependencies
#   [PRIVATE_DEPS target...]
#   [TESTS test-src...]    unit tests, linked into one binary <name>_test
#   [TEST_DEPS target...]  extra dependencies of the test binary
#   [LABELS label...]      ctest labels of the test binary (default: the module name)
#   [TEST_ENV VAR=value...])
# declares the library target tolvo_<name> and its test binary.
function(tolvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;LABELS;TEST_ENV" ${ARGN})
  set(lib tolvo_${name})
  # A file named but not written yet (work in progress) is left out with a warning, so one
  # unfinished module does not stop the whole tree from configuring.
  foreach(kind SOURCES TESTS)
    set(present)
    foreach(f ${M_${kind}})
      if(IS_ABSOLUTE ${f})
        set(abs ${f})
      else()
        set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      endif()
      if(EXISTS ${abs} OR f MATCHES "^\\$<")
        list(APPEND present ${f})
      else()
        message(WARNING "tolvo_module(${name}): ${f} does not exist; left out")
      endif()
    endforeach()
    set(M_${kind} ${present})
  endforeach()
  if(M_SOURCES)
    add_library(${lib} STATIC ${M_SOURCES})
    tolvo_target_options(${lib})
    target_link_libraries(${lib} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${lib} PUBLIC ${TOLVO_SAN_FLAGS})
    target_link_options(${lib} PUBLIC ${TOLVO_SAN_FLAGS})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel MATCHES "^testing(/|$)")
      target_compile_options(${lib} PRIVATE ${TOLVO_TEST_CODE_FLAGS})
      # GoogleTest's own setting, as every test unit has it (the fixtures share their header).
      target_compile_definitions(${lib} PRIVATE GTEST_HAS_PTHREAD=1)
      tolvo_use_pch(${lib} test)
    endif()
    tolvo_unity(${lib})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS)
    set(t ${name}_test)
    add_executable(${t} ${M_TESTS})
    tolvo_target_options(${t})
    target_compile_options(${t} PRIVATE ${TOLVO_TEST_CODE_FLAGS})
    target_link_libraries(${t} PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    tolvo_use_pch(${t} test)
    # The tree's absolute paths go only to the units that read them (or include a fixture that
    # does): a path on every command line would keep the compiler cache from serving one
    # checkout's objects to another.
    foreach(src ${M_TESTS})
      if(IS_ABSOLUTE ${src})
        set(abs ${src})
      else()
        set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${src})
      endif()
      if(EXISTS ${abs})
        file(STRINGS ${abs} reads_paths LIMIT_COUNT 1
             REGEX "TOLVO_(SOURCE|TEST_DATA)_DIR|testing/(azurite|s3rver)/")
        if(reads_paths AND TOLVO_UNITY)
          # A unit of its own options would compile alone; a unity build names its sources by
          # their absolute paths anyway, so the target takes the paths.
          target_compile_definitions(${t} PRIVATE
                                     TOLVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test")
        elseif(reads_paths)
          set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
                       TOLVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test")
        endif()
      endif()
    endforeach()
    tolvo_unity(${t})
    if(NOT M_LABELS)
      set(M_LABELS ${name})
    endif()
    add_test(NAME ${t} COMMAND ${t})
    # The limit only turns a hang into a failure: far beyond what the longest binaries take on a
    # machine loaded at four times its cores, where they took 250-300 s (50-135 s unloaded) and
    # 300 s ended passing runs.
    set_tests_properties(${t} PROPERTIES LABELS "${M_LABELS}" TIMEOUT 900)
    if(M_TEST_ENV)
      set_tests_properties(${t} PROPERTIES ENVIRONMENT "${M_TEST_ENV}")
    endif()
  endif()
endfunction()

# Adds every directory below the given roots that holds a CMakeLists.txt (test directories
# excluded), in sorted order. Module files never call add_subdirectory themselves.
function(tolvo_add_module_dirs)
  set(found)
  foreach(root ${ARGN})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${root}/*CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(f ${found})
    if(f MATCHES "(^|/)test/" OR NOT f MATCHES "/CMakeLists.txt$")
      continue()
    endif()
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
