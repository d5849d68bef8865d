# velloran_add_render_test(<name> SCRIPT <template.nk>
#     [FRAMES <ranges>] [EXPECT_EXIT <status>] [ARGS <arg>...] [DEFINE <KEY=VALUE>...] [ENV <KEY=VALUE>...]
#     [SETUP <shell command>...] [EXPECT_FILES <glob>...] [EXPECT_NO_FILES <glob>...]
#     [EXPECT_STDERR <text>...] [CHECK <shell command>...] [LABELS <label>...] [TIMEOUT <seconds>])
#
# Adds a ctest case that renders SCRIPT (relative to the calling folder) with the build's
# velloran-render and plug-in folder in a fresh work folder (<build>/<folder>/<name>), then checks
# the exit status, the files and standard error. See tests/e2e/README.md.
set(VELLORAN_E2E_DIR "${CMAKE_CURRENT_LIST_DIR}")
find_program(VELLORAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VELLORAN_PYTHON)
  find_program(VELLORAN_PYTHON NAMES python3 REQUIRED)
endif()

function(velloran_add_render_test name)
  if(NOT TARGET velloran-render)
    return()
  endif()
  cmake_parse_arguments(RT "" "SCRIPT;FRAMES;EXPECT_EXIT;TIMEOUT"
                        "ARGS;DEFINE;ENV;SETUP;EXPECT_FILES;EXPECT_NO_FILES;EXPECT_STDERR;CHECK;LABELS" ${ARGN})
  if(NOT RT_SCRIPT)
    message(FATAL_ERROR "velloran_add_render_test(${name}): SCRIPT is required")
  endif()
  # The abort seam lives only in the test build's render host.
  set(render_target velloran-render)
  if(TARGET velloran-render-test AND "${RT_ENV}" MATCHES "VELLORAN_RENDER_ABORT_AFTER_PROGRESS")
    set(render_target velloran-render-test)
  endif()
  set(cmd "${VELLORAN_PYTHON}" "${VELLORAN_E2E_DIR}/render_case.py"
      --render "$<TARGET_FILE:${render_target}>"
      --plugins "${VELLORAN_PLUGIN_DIR}"
      --script "${CMAKE_CURRENT_SOURCE_DIR}/${RT_SCRIPT}"
      --work "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  if(RT_FRAMES)
    list(APPEND cmd --frames "${RT_FRAMES}")
  endif()
  if(DEFINED RT_EXPECT_EXIT)
    list(APPEND cmd --expect-exit "${RT_EXPECT_EXIT}")
  endif()
  foreach(pair ARGS:--arg DEFINE:--define ENV:--env SETUP:--setup EXPECT_FILES:--expect-file
          EXPECT_NO_FILES:--expect-no-file EXPECT_STDERR:--expect-stderr CHECK:--check)
    string(REPLACE ":" ";" pair "${pair}")
    list(GET pair 0 key)
    list(GET pair 1 flag)
    foreach(value IN LISTS RT_${key})
      list(APPEND cmd "${flag}=${value}")
    endforeach()
  endforeach()
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT RT_TIMEOUT)
    set(RT_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${RT_TIMEOUT} LABELS "e2e;${RT_LABELS}")
endfunction()
