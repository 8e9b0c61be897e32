# The user interface: `npm ci` and the Vite build of ui/, then the generator
# that compresses the build output into the table the program serves.
find_program(VQ_NODE node REQUIRED)
find_program(VQ_NPM npm REQUIRED)

set(VQ_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(VQ_UI_OUT "${CMAKE_BINARY_DIR}/ui-dist")
set(VQ_UI_STAMP "${CMAKE_BINARY_DIR}/ui-build.stamp")
set(VQ_UI_MODULES_STAMP "${VQ_UI_DIR}/node_modules/.package-lock.json")

add_custom_command(
  OUTPUT "${VQ_UI_MODULES_STAMP}"
  COMMAND "${VQ_NPM}" ci --no-audit --no-fund --loglevel=error
  DEPENDS "${VQ_UI_DIR}/package.json" "${VQ_UI_DIR}/package-lock.json"
  WORKING_DIRECTORY "${VQ_UI_DIR}"
  COMMENT "Installing the user interface's npm packages"
  VERBATIM)

# The pages' default values come from the core's records: at every build the
# generator writes ui/src/lib/defaults.js (kept in the tree, so that the UI
# logic tests and a build of ui/ by hand find it) when its text would change,
# which then starts the Vite build below.
add_executable(vq_write_ui_defaults "${CMAKE_SOURCE_DIR}/tools/write_ui_defaults.cpp")
target_link_libraries(vq_write_ui_defaults PRIVATE velmoranquist_core)
if(VQ_FUZZ)
  # The fuzz build's core is instrumented: the generator links the sanitizers'
  # runtimes, as the fuzz targets do (without libFuzzer's main).
  target_link_options(vq_write_ui_defaults PRIVATE -fsanitize=address,undefined)
endif()
add_custom_target(vq_ui_defaults
  COMMAND vq_write_ui_defaults "${VQ_UI_DIR}/src/lib/defaults.js"
  COMMENT "Writing the pages' default values from the core's records"
  VERBATIM)

file(GLOB_RECURSE VQ_UI_SOURCES CONFIGURE_DEPENDS "${VQ_UI_DIR}/src/*" "${VQ_UI_DIR}/public/*")
add_custom_command(
  OUTPUT "${VQ_UI_STAMP}"
  COMMAND "${CMAKE_COMMAND}" -E env "VQ_UI_OUT_DIR=${VQ_UI_OUT}" "VQ_APP_VERSION=${PROJECT_VERSION}"
          "${VQ_NODE}" "${VQ_UI_DIR}/node_modules/vite/bin/vite.js" build --logLevel warn
  COMMAND "${CMAKE_COMMAND}" -E touch "${VQ_UI_STAMP}"
  # The entry page carries the version (CMakeLists.txt) in its served frame.
  DEPENDS "${VQ_UI_MODULES_STAMP}" ${VQ_UI_SOURCES} "${VQ_UI_DIR}/index.html" "${VQ_UI_DIR}/vite.config.js"
          "${CMAKE_SOURCE_DIR}/CMakeLists.txt"
  WORKING_DIRECTORY "${VQ_UI_DIR}"
  COMMENT "Building the user interface"
  VERBATIM)

add_executable(vq_embed_files "${CMAKE_SOURCE_DIR}/tools/embed_files.cpp")
target_link_libraries(vq_embed_files PRIVATE PkgConfig::BROTLI)

set(VQ_EMBEDDED_UI "${VQ_GENERATED_DIR}/embedded_ui.cpp")
add_custom_command(
  OUTPUT "${VQ_EMBEDDED_UI}"
  COMMAND vq_embed_files "${VQ_UI_OUT}" "${VQ_EMBEDDED_UI}"
  DEPENDS vq_embed_files "${VQ_UI_STAMP}"
  COMMENT "Embedding the user interface files"
  VERBATIM)

# The embedded files; linked by the program, the harness and the shell's tests.
add_library(velmoranquist_ui STATIC "${VQ_EMBEDDED_UI}")
target_link_libraries(velmoranquist_ui PUBLIC velmoranquist_core)
add_dependencies(velmoranquist_ui vq_ui_defaults)

# Once the test folders are read: the shell's unit tests serve the real files,
# and the node suites (UI logic, browser tests through the harness) join CTest.
function(vq_ui_tests)
  # The tests of the shell, and the updater's tests of its plugin calls, link the shell library.
  foreach(target unit_shell integration_updater)
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE velmoranquist_shell)
    endif()
  endforeach()
  if(VQ_UNIT_ONLY)
    return()
  endif()
  # The shell's tests also read the options of the installed script engine
  # (the web processes' settings are options of it).
  if(TARGET unit_shell)
    pkg_check_modules(JAVASCRIPTCORE REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
    target_link_libraries(unit_shell PRIVATE PkgConfig::JAVASCRIPTCORE)
    target_compile_definitions(unit_shell PRIVATE VQ_TEST_JSC_OPTIONS)
  endif()
  set(home "${CMAKE_BINARY_DIR}/tests/home")
  set(env "HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_STATE_HOME=${home}/.local/state;XDG_DATA_DIRS=${home}/system-share")
  # One CTest name per file of UI logic tests: ui.<file> (ui/tests/<file>.test.js).
  file(GLOB ui_tests CONFIGURE_DEPENDS "${VQ_UI_DIR}/tests/*.test.js")
  foreach(ui_test IN LISTS ui_tests)
    get_filename_component(name "${ui_test}" NAME)
    string(REGEX REPLACE "\\.test\\.js$" "" name "${name}")
    add_test(NAME ui.${name} COMMAND "${VQ_NODE}" --test "${ui_test}")
    set_tests_properties(ui.${name} PROPERTIES LABELS "unit" ENVIRONMENT "${env}" TIMEOUT ${VQ_TEST_TIMEOUT})
  endforeach()
  # The pages' type check: svelte-check over ui/src (the pages, the components
  # and ui/src/lib) with the TypeScript checker reading their JSDoc, as
  # ui/jsconfig.json sets it; the replies' shapes are in ui/src/lib/replies.d.ts.
  # Any finding, error or warning, fails it.
  add_test(NAME ui.typecheck
    COMMAND "${VQ_NODE}" "${VQ_UI_DIR}/node_modules/svelte-check/bin/svelte-check"
            --workspace "${VQ_UI_DIR}" --tsconfig "${VQ_UI_DIR}/jsconfig.json" --fail-on-warnings --output human)
  set_tests_properties(ui.typecheck PROPERTIES LABELS "unit" TIMEOUT ${VQ_TEST_TIMEOUT_LONG})

  set(e2e_dir "${CMAKE_SOURCE_DIR}/tests/e2e")
  add_custom_command(
    OUTPUT "${e2e_dir}/node_modules/.package-lock.json"
    COMMAND "${VQ_NPM}" ci --no-audit --no-fund --loglevel=error
    DEPENDS "${e2e_dir}/package.json" "${e2e_dir}/package-lock.json"
    WORKING_DIRECTORY "${e2e_dir}"
    COMMENT "Installing the browser tests' npm packages"
    VERBATIM)
  add_custom_target(vq_e2e_modules ALL DEPENDS "${e2e_dir}/node_modules/.package-lock.json")
  set(programs "VQ_HARNESS=$<TARGET_FILE:velmoranquist-harness>;VQ_PROGRAM=$<TARGET_FILE:velmoranquist>;VQ_APP_VERSION=${PROJECT_VERSION}")
  if(TARGET velmoranquist-dehu-mock)
    list(APPEND programs "VQ_DEHU_MOCK=$<TARGET_FILE:velmoranquist-dehu-mock>")
  endif()
  # The suites by kind, one folder each: commands/ (commands through the
  # harness alone), pages/ (the pages in Chromium) and window/ (the real
  # program on an X server: the only tests that scripts/test runs a second
  # time after a failure). One CTest name per file: e2e.<file>.
  file(GLOB stray CONFIGURE_DEPENDS "${e2e_dir}/*.test.mjs")
  if(stray)
    message(FATAL_ERROR "e2e suites belong in tests/e2e/commands, pages or window: ${stray}")
  endif()
  set(suites)
  foreach(kind commands pages window)
    file(GLOB kind_suites CONFIGURE_DEPENDS "${e2e_dir}/${kind}/*.test.mjs")
    list(APPEND suites ${kind_suites})
  endforeach()
  # The suites that point the real program at the tests' own DEHú and
  # telemetry servers or drive its page through its test hooks
  # ($VQ_TEST_SERVICES and $VQ_TEST_PAGE_SCRIPT, honoured only when
  # VQ_TEST_HOOKS is on, as in Debug builds: src/startup/test_services.hpp).
  # Without the hook the program would go to the build's service addresses,
  # so there they are reported as skipped (CTest's skip code), with the reason.
  set(hook_suites real-window window desktop)
  set(keyring_token_suites certificates telemetry settings-page)
  set(alone_suites notifications-page limits desktop)
  foreach(suite IN LISTS suites)
    get_filename_component(name "${suite}" NAME_WE)
    get_filename_component(kind_dir "${suite}" DIRECTORY)
    get_filename_component(kind "${kind_dir}" NAME)
    if(name IN_LIST hook_suites AND NOT VQ_TEST_HOOKS)
      add_test(NAME e2e.${name} COMMAND "${VQ_NODE}" -e
        "console.log('skipped: this build does not honour VQ_TEST_SERVICES and VQ_TEST_PAGE_SCRIPT (VQ_TEST_HOOKS is off, as outside Debug builds), so the program would reach the service addresses of the build and run no page script; configure with -DVQ_TEST_HOOKS=ON to run it'); process.exit(77)")
      set_tests_properties(e2e.${name} PROPERTIES SKIP_RETURN_CODE 77)
    else()
      add_test(NAME e2e.${name} COMMAND "${VQ_NODE}" --test --test-reporter=spec "${suite}")
    endif()
    set(labels "e2e")
    if(kind STREQUAL "window")
      list(APPEND labels "window")
    endif()
    # The suites run side by side: each has its own scratch HOME, ports the
    # system chooses (harness, mocks) and X servers that xvfb-run -a numbers
    # (it takes the next number when another server got there first). A
    # command suite counts two processors (the harness and its tools), a page
    # or window suite three (with Chromium or the program, and the X server):
    # `ctest -j 8` runs three or four suites at once, at most two of them page
    # or window suites, and `ctest -j 2` one suite at a time. Their cost starts the long page and
    # window suites first, then the command suites, before the short unit
    # tests, which fill the processors left. The time-out only ends a suite
    # that hangs; side by side on a busy machine a suite takes longer.
    if(kind STREQUAL "commands")
      set(processors 2)
      set(cost 1000)
    else()
      set(processors 3)
      set(cost 2000)
    endif()
    set_tests_properties(e2e.${name} PROPERTIES LABELS "${labels}" TIMEOUT ${VQ_TEST_TIMEOUT_SUITE} PROCESSORS ${processors}
      COST ${cost} ENVIRONMENT "${env};${programs};VQ_SCRATCH=${CMAKE_BINARY_DIR}/tests/e2e-scratch")
    # What is shared all the same: the telemetry token's one entry in the
    # Secret Service of the test session, which these suites store, clear and
    # read back.
    if(name IN_LIST keyring_token_suites)
      set_tests_properties(e2e.${name} PROPERTIES RESOURCE_LOCK session-telemetry-token)
    endif()
    # The suites that have failed beside others on a loaded machine run alone
    # until that is understood: notifications-page (a second failure text
    # where its service-down check expects one), limits (a 7 MiB call cut
    # with EPIPE) and desktop (the window not back in time after a restart).
    if(name IN_LIST alone_suites)
      set_tests_properties(e2e.${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()

  # The program as a build without the test hooks makes it (release builds)
  # runs no page script it is given. In a build with the hooks its twin made
  # without them (cmake/shell.cmake) is run, and the program itself shows that
  # the same script does run with them.
  if(VQ_TEST_HOOKS)
    set(release "VQ_RELEASE_PROGRAM=$<TARGET_FILE:velmoranquist-without-hooks>;VQ_HOOKED_PROGRAM=$<TARGET_FILE:velmoranquist>")
  else()
    set(release "VQ_RELEASE_PROGRAM=$<TARGET_FILE:velmoranquist>")
  endif()
  add_test(NAME release.no-test-hooks COMMAND "${VQ_NODE}" --test --test-reporter=spec
    "${CMAKE_SOURCE_DIR}/tests/e2e/release/no-test-hooks.test.mjs")
  set_tests_properties(release.no-test-hooks PROPERTIES LABELS "e2e;window" TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "${env};${release};VQ_SCRATCH=${CMAKE_BINARY_DIR}/tests/e2e-scratch")
endfunction()
cmake_language(DEFER CALL vq_ui_tests)
