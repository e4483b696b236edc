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

# Code that only tests run (test sources, the fixtures under testing/) is compiled with less
# optimisation: it is most of the build, and its speed does not matter; the code under test keeps
# the build type's flags.
set(TOLVO_TEST_CODE_FLAGS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>)

function(tolvo_target_options target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE ${TOLVO_WARNINGS} ${TOLVO_SAN_FLAGS})
  target_link_options(${target} PRIVATE ${TOLVO_SAN_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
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
    endif()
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
        if(reads_paths)
          set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS
                       TOLVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test")
        endif()
      endif()
    endforeach()
    if(NOT M_LABELS)
      set(M_LABELS ${name})
    endif()
    add_test(NAME ${t} COMMAND ${t})
    set_tests_properties(${t} PROPERTIES LABELS "${M_LABELS}" TIMEOUT 300)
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
