# Shared build settings: compiler cache, warnings, sanitizers and the helpers every folder uses.

find_program(TUNDRA_CCACHE ccache)
if(TUNDRA_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${TUNDRA_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TUNDRA_CCACHE})
endif()

# LLVM's linker links the large sanitized executables in about half the time of gold, and gold
# in about half the time of the default one; the fastest the toolchain has is used. Clang's
# sanitizer runtime makes gold warn about every symbol it cannot export, so clang builds use LLVM's
# linker or the default.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TUNDRA_HAS_LLD)
if(TUNDRA_HAS_LLD)
  add_link_options(-fuse-ld=lld)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  check_linker_flag(CXX -fuse-ld=gold TUNDRA_HAS_GOLD)
  if(TUNDRA_HAS_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

add_compile_options(-Wall -Wextra)
# A unity build includes each source into another, where GCC takes it for a header and warns of
# every type in it with a base in the source's unnamed namespace. Test executables always build
# as one unit (tundra_add_test); the sanitizer presets build the libraries in units as well.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# GCC 12 reports false overlaps inside libstdc++'s inlined std::string::replace (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
# Float code whose results must match bit for bit wherever it is compiled (the key-stream decoder,
# the matrix helpers and the animation kernel, in the engine and in the job module): no
# contraction of a multiply and an add into one rounding.
set(TUNDRA_FLOAT_FLAGS -ffp-contract=off)

# Source file names in fatal-error reports are paths below the source root.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

if(TUNDRA_SANITIZE)
  list(JOIN TUNDRA_SANITIZE "," _tundra_sanitizers)
  add_compile_options(-fsanitize=${_tundra_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_tundra_sanitizers})
  add_compile_definitions(TUNDRA_SANITIZED=1)
  # Sanitizer reports need function names and line tables only; full debug information costs the
  # sanitized builds a tenth of their compile time. The debug preset keeps it for the debugger.
  add_compile_options(-g1)
  # Sanitized executables load at a fixed address: a position-independent one has every pointer in
  # its data relocated as it starts, which for a test process or a booted program is a third of the
  # time it takes to start and end. The shipped program of the release preset stays
  # position-independent.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()

# Fuzzing: every object carries libFuzzer's coverage instrumentation; only the fuzzer executables
# link libFuzzer itself (tundra_add_fuzzer).
if(TUNDRA_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

include_directories(${CMAKE_SOURCE_DIR})

# Every test process enters a network namespace of its own where the system allows it
# (tests/support/private_network.h): then the console ports are no resource that tests share,
# and the tests that listen on them need not take turns. Without one they hold the locks named
# console_port* (RESOURCE_LOCK) as before.
execute_process(COMMAND unshare -n true RESULT_VARIABLE _tundra_netns OUTPUT_QUIET ERROR_QUIET)
if(NOT _tundra_netns EQUAL 0)
  execute_process(COMMAND unshare -rn true RESULT_VARIABLE _tundra_netns OUTPUT_QUIET ERROR_QUIET)
endif()
if(_tundra_netns EQUAL 0)
  set(TUNDRA_TESTS_OWN_PORTS ON)
else()
  set(TUNDRA_TESTS_OWN_PORTS OFF)
  message(STATUS "No private network namespace for tests: those that listen on console ports take turns")
endif()

# The sources that a test executable needs when only the tests its gtest filter takes run: those
# that define such a test, and those that define none (the helpers, kernels and fuzz targets the
# tests call). A source whose test definitions cannot all be read is kept.
function(_tundra_sources_for_filter out filter)
  string(REGEX REPLACE "-.*" "" _positive "${filter}")
  string(REPLACE ":" ";" _patterns "${_positive}")
  set(_regexes "")
  foreach(_pattern IN LISTS _patterns)
    if(NOT _pattern STREQUAL "")
      string(REPLACE "." "\\." _regex "${_pattern}")
      string(REPLACE "*" ".*" _regex "${_regex}")
      string(REPLACE "?" "." _regex "${_regex}")
      list(APPEND _regexes "^${_regex}$")
    endif()
  endforeach()
  set(_test_macro "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
  set(_kept "")
  foreach(_source IN LISTS ARGN)
    set(_keep TRUE)
    get_filename_component(_path "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT _source MATCHES "\\$<" AND EXISTS "${_path}")
      file(STRINGS "${_path}" _lines REGEX "${_test_macro}")
      if(_lines)
        set(_keep FALSE)
        foreach(_line IN LISTS _lines)
          if(NOT _line MATCHES "${_test_macro}[ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
            set(_keep TRUE)
            break()
          endif()
          # The names gtest gives: value-parameterised tests are "<prefix>/Suite.Name/<parameter>",
          # typed ones "Suite/<type>.Name".
          set(_macro "${CMAKE_MATCH_1}")
          set(_suite "${CMAKE_MATCH_2}")
          set(_test "${CMAKE_MATCH_3}")
          if(_macro STREQUAL "TEST_P")
            set(_full "x/${_suite}.${_test}/x")
          elseif(_macro MATCHES "^TYPED")
            set(_full "${_suite}/x.${_test}")
          else()
            set(_full "${_suite}.${_test}")
          endif()
          foreach(_regex IN LISTS _regexes)
            if(_full MATCHES "${_regex}")
              set(_keep TRUE)
              break()
            endif()
          endforeach()
          if(_keep)
            break()
          endif()
        endforeach()
      endif()
    endif()
    if(_keep)
      list(APPEND _kept "${_source}")
    endif()
  endforeach()
  set(${out} "${_kept}" PARENT_SCOPE)
endfunction()

# tundra_add_test(name SOURCES a.cpp b.cpp LIBS lib... [LABELS ...] [RESOURCE_LOCK lock] [NO_MAIN]
#                 [MEMORY_GLOBALS] [ENVIRONMENT VAR=value...] [CONCURRENT [CONCURRENT_FILTER filter]])
# One test executable per source folder; every test in it is registered with ctest.
# MEMORY_GLOBALS: the main builds the process-wide allocator set around all tests.
# CONCURRENT: the executable exercises code that runs on several threads, so the thread-sanitizer
# stage of scripts/test builds and runs it too: its tests get the ctest label "concurrent" and the
# executable joins the target tundra_concurrent_tests, which is all that stage builds (LABELS
# concurrent does the same). In a
# thread-sanitizer tree, CONCURRENT_FILTER (a --gtest_filter expression) registers only the tests
# that run threads, and the executable is built of the sources that define them and of those that
# define no test, so a large executable with a few such tests costs that stage little.
# TIMEOUT: seconds each of its tests may take, for executables whose tests outlast the preset's
# limit on a busy machine. COST: ctest's estimate of each test's time, for executables of long
# tests, so that a run that has not timed them yet starts them first instead of last.
# TEST_COSTS "prefix=seconds"...: the estimate of the tests whose names begin with the prefix, in
# place of COST, the first prefix that fits counting. A fresh clone has no timings: without them the
# longest tests of an executable would start in the order of their names, and one started last
# lengthens the whole run by its own time.
function(tundra_add_test name)
  cmake_parse_arguments(T "NO_MAIN;MEMORY_GLOBALS;CONCURRENT" "CONCURRENT_FILTER;TIMEOUT;COST"
                        "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT;TEST_COSTS" ${ARGN})
  if(T_CONCURRENT_FILTER AND "thread" IN_LIST TUNDRA_SANITIZE)
    _tundra_sources_for_filter(T_SOURCES "${T_CONCURRENT_FILTER}" ${T_SOURCES})
  endif()
  add_executable(${name} ${T_SOURCES})
  # The sources of a test executable compile as one: each would otherwise parse the same test
  # and engine headers and compile the same inline code again, which in a sanitized build is
  # half of the tests' compile time. Helpers of a test source's own therefore need names of
  # their own, or a namespace named after the source around its unnamed one.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} tundra_test_support GTest::gtest)
  if(T_MEMORY_GLOBALS)
    target_link_libraries(${name} PRIVATE tundra_test_main_memory_globals)
  elseif(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE tundra_test_main)
  endif()
  set(_discover "")
  if(T_CONCURRENT OR "concurrent" IN_LIST T_LABELS)
    list(APPEND T_LABELS concurrent)
    list(REMOVE_DUPLICATES T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TUNDRA_CONCURRENT_TESTS ${name})
    if(T_CONCURRENT_FILTER AND "thread" IN_LIST TUNDRA_SANITIZE)
      list(APPEND _discover TEST_FILTER "${T_CONCURRENT_FILTER}")
    endif()
  endif()
  if(TUNDRA_TESTS_OWN_PORTS)
    list(FILTER T_RESOURCE_LOCK EXCLUDE REGEX "^console_port")
  endif()
  # Parameterised tests are named as the test's own name generator names them ("…/removed"):
  # the value gtest prints besides would add the bytes of a parameter without a printer to the
  # name, pointers among them, which change from build to build and lose the tests' recorded times.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${_discover})
  # Properties that hold lists are set by a file ctest reads after the discovered tests: passed
  # through gtest_discover_tests, a list loses every element but its first.
  set(_props "")
  foreach(_prop LABELS RESOURCE_LOCK ENVIRONMENT TIMEOUT COST)
    if(T_${_prop})
      string(APPEND _props " ${_prop} \"${T_${_prop}}\"")
    endif()
  endforeach()
  set(_costs "")
  foreach(_pair IN LISTS T_TEST_COSTS)
    if(NOT _pair MATCHES "^([^=\"]+)=([0-9]+)$")
      message(FATAL_ERROR "tundra_add_test(${name}): TEST_COSTS takes \"prefix=seconds\", not \"${_pair}\"")
    endif()
    string(APPEND _costs
           "  string(FIND \"\${_test}\" \"${CMAKE_MATCH_1}\" _at)\n"
           "  if(_at EQUAL 0)\n"
           "    set_tests_properties(\"\${_test}\" PROPERTIES COST \"${CMAKE_MATCH_2}\")\n"
           "    continue()\n"
           "  endif()\n")
  endforeach()
  if(_props OR _costs)
    set(_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    set(_set "")
    if(_props)
      set(_set "  set_tests_properties(\"\${_test}\" PROPERTIES${_props})\n")
    endif()
    file(WRITE "${_file}"
         "foreach(_test IN LISTS ${name}_TESTS)\n"
         "${_set}${_costs}"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
  endif()
endfunction()

# tundra_add_benchmark(name SOURCES ... LIBS ...)
function(tundra_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tundra_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer executable (fuzz preset only).
function(tundra_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  # Every fuzzer records each ending of its run as a finding (fuzz/support/fuzz_endings.cpp).
  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/support/fuzz_endings.cpp)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
