# qn_component(NAME DIR DEPS...): a library made of every .cpp in DIR.
# Headers sit beside their sources and are included relative to src/
# ("core/quoted.hpp").
function(qn_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  # A module links only modules added before it (src/CMakeLists.txt's order).
  foreach(dep ${ARG_DEPS})
    if(dep MATCHES "^qn_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "${name} links ${dep}, which is added after it in src/CMakeLists.txt")
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qn_tests(COMPONENT DEPS...): one test program per label in tests/<component>.
#   *_test.cpp          -> <component>_tests, label "unit"
#   *_browser_test.cpp  -> <component>_browser_tests, label "browser"
#   *_e2e_test.cpp      -> <component>_e2e_tests, label "e2e"
#   *_desktop_test.cpp  -> <component>_desktop_tests, label "desktop" (a real
#                          X11 session: Xvfb, D-Bus, the accessibility bus)
# Each test case is its own CTest entry so ctest -j runs them in parallel.
#   ALONE names...      test cases that ctest runs with no other test beside
#                       them (see below).
function(qn_tests component)
  cmake_parse_arguments(ARG "" "" "DEPS;ALONE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(label unit browser e2e desktop)
    set(files "")
    foreach(f ${all})
      if(f MATCHES "_browser_test\\.cpp$")
        set(l browser)
      elseif(f MATCHES "_e2e_test\\.cpp$")
        set(l e2e)
      elseif(f MATCHES "_desktop_test\\.cpp$")
        set(l desktop)
      else()
        set(l unit)
      endif()
      if(l STREQUAL label)
        list(APPEND files ${f})
      endif()
    endforeach()
    if(files)
      if(label STREQUAL "unit")
        set(exe ${component}_tests)
      else()
        set(exe ${component}_${label}_tests)
      endif()
      add_executable(${exe} ${files})
      target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
      target_link_libraries(${exe} PRIVATE ${ARG_DEPS} qn_test_support GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE
        QN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QN_BINARY_DIR="${PROJECT_BINARY_DIR}"
        QN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
      # A test that hangs fails on its own time limit instead of holding up
      # the whole run. The limit only catches a hang, so it is far above any
      # test's run time on a busy machine: `ctest -j16` on 8 cores beside
      # other builds runs a test ten times slower than alone, or more (the
      # slowest unit tests take 10 to 45 s alone there, the slowest browser
      # and desktop ones about a minute or two). A sanitizer multiplies the
      # run times again (ThreadSanitizer most).
      if(label STREQUAL "unit")
        set(limit 300)
      else()
        set(limit 900)
      endif()
      if(QN_SANITIZE MATCHES "thread")
        math(EXPR limit "${limit} * 4")
      elseif(QN_SANITIZE)
        math(EXPR limit "${limit} * 2")
      endif()
      # A table's case is named by its index or by its name generator, never
      # by its value: a value that gtest cannot print is shown as its bytes,
      # addresses included, which made names that changed with every build.
      gtest_discover_tests(${exe}
        PROPERTIES LABELS ${label} TIMEOUT ${limit}
        DISCOVERY_TIMEOUT 60
        NO_PRETTY_VALUES)
    endif()
  endforeach()
  # Test cases that run the agent program on heavy work (Chromium's largest
  # screenshots, journeys on a real desktop app) meet the agent's own time
  # limits (15 s to open a page, 10 s per evidence capture, 20 s for a
  # worker's hello), which no test can stretch. Beside fifteen other tests
  # on eight cores, or under a sanitizer, they ran out of them; alone they
  # keep well within. ctest starts each of them only when no other test
  # runs, and starts nothing beside it. The file is read after the
  # discovered tests, so a name that is no test here is an error of ctest.
  if(ARG_ALONE)
    set(alone_file ${CMAKE_CURRENT_BINARY_DIR}/${component}_alone.cmake)
    list(JOIN ARG_ALONE " " names)
    file(WRITE ${alone_file} "set_tests_properties(${names} PROPERTIES RUN_SERIAL TRUE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${alone_file})
  endif()
endfunction()

# qn_benchmark(NAME SOURCE DEPS...): a Google Benchmark program, built but not
# run by ctest; run it by hand for the figures.
function(qn_benchmark name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# qn_fuzz_target(NAME SOURCE SEEDS_DIR DEPS...): with QN_FUZZ (clang) a libFuzzer
# program; always a replay program that runs the seed corpus under ctest.
function(qn_fuzz_target name source seeds)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(QN_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  endif()
  if(QN_BUILD_TESTS)
    add_executable(replay_${name} ${source} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE ${ARG_DEPS})
    add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${seeds})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# qn_builtin_tsan_suppressions(FILE): in a ThreadSanitizer build, every
# executable of the project answers the runtime's __tsan_default_suppressions()
# with the text of FILE, so a program's suppressions hold however it is started
# (the desktop worker, for one, gets only its session's environment and never
# sees TSAN_OPTIONS). FILE stays the one list: the C source is generated from
# it and regenerated when it changes. Call once, after every target is defined.
function(qn_builtin_tsan_suppressions file)
  if(NOT QN_SANITIZE MATCHES "thread")
    return()
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
  set(out ${PROJECT_BINARY_DIR}/generated/tsan_suppressions.c)
  file(CONFIGURE OUTPUT ${out} CONTENT
"/* Generated by CMake from ${file}; edit that file instead. */
const char *__tsan_default_suppressions(void);
const char *__tsan_default_suppressions(void) {
  return \"${text}\";
}
" @ONLY)
  # Every executable target, in every folder of the project.
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        target_sources(${t} PRIVATE ${out})
      endif()
    endforeach()
  endwhile()
endfunction()
