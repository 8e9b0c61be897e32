# The shell: its parts without GTK (embedded-file serving, the command
# channel, the plugin calls, the services' interfaces) are the library
# velmoranquist_shell over the core; the window and the test harness are
# programs of their own that link it.
file(GLOB VQ_SHELL_CORE_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/*.cpp")

# The page script, compiled in as text.
set(VQ_BRIDGE_JS "${CMAKE_SOURCE_DIR}/src/shell/bridge.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VQ_BRIDGE_JS}")
file(READ "${VQ_BRIDGE_JS}" VQ_BRIDGE_SCRIPT)
file(CONFIGURE OUTPUT "${VQ_GENERATED_DIR}/bridge_script.cpp" CONTENT
"// Generated from src/shell/bridge.js. Do not edit.
#include <string_view>
namespace vq::shell {
extern const std::string_view kBridgeScriptTemplate;
const std::string_view kBridgeScriptTemplate = R\"VQJS(@VQ_BRIDGE_SCRIPT@)VQJS\";
}
" @ONLY)

# The start-up measurement script (bench/), compiled in as text; the bare
# reference program of bench/ includes the same header.
set(VQ_STARTUP_REPORT_JS "${CMAKE_SOURCE_DIR}/src/shell/startup_report.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VQ_STARTUP_REPORT_JS}")
file(READ "${VQ_STARTUP_REPORT_JS}" VQ_STARTUP_REPORT_SCRIPT)
file(CONFIGURE OUTPUT "${VQ_GENERATED_DIR}/shell/startup_report_script.hpp" CONTENT
"// Generated from src/shell/startup_report.js. Do not edit.
#pragma once
#include <string_view>
namespace vq::shell {
inline constexpr std::string_view kStartupReportScript = R\"VQJS(@VQ_STARTUP_REPORT_SCRIPT@)VQJS\";
}
" @ONLY)

add_library(velmoranquist_shell STATIC ${VQ_SHELL_CORE_SOURCES} "${VQ_GENERATED_DIR}/bridge_script.cpp")
# The embedded user-interface files (cmake/ui.cmake) are what the shell serves.
target_link_libraries(velmoranquist_shell PUBLIC velmoranquist_ui velmoranquist_core)

# The updater (a module of the core) unpacks its signed .tar.gz packages with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(velmoranquist_core PUBLIC PkgConfig::LIBARCHIVE)

# Where the updater looks for updates and the key that verifies them: build
# settings, compiled into src/config/app_config.cpp only. An empty address builds
# a program without updates.
set(VQ_UPDATE_ENDPOINT "https://actualizaciones.marlowquendisvar.es/software/velmoranquist/latest.json"
  CACHE STRING "The https: address of the update manifest (empty: no updates)")
set(VQ_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEI4NzkzMUQxNEJFQzE5MQpSV1NSd2I0VUhaT0hTNWN1NVdqMWE3V1hrcU5SajJGeTRsWE0wNUZ5YTJiSS9sUG85b055Z1VCZAo="
  CACHE STRING "Base64 of the minisign public-key text that verifies update packages")
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/config/app_config.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "VQ_UPDATE_ENDPOINT=\"${VQ_UPDATE_ENDPOINT}\"" "VQ_UPDATE_PUBKEY=\"${VQ_UPDATE_PUBKEY}\"")

# Test builds let the window tests point the real program at their own DEHú
# and telemetry servers (src/startup/test_services.hpp); other builds never do.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(VQ_TEST_HOOKS_DEFAULT ON)
else()
  set(VQ_TEST_HOOKS_DEFAULT OFF)
endif()
option(VQ_TEST_HOOKS "The program honours $VQ_TEST_SERVICES and $VQ_TEST_PAGE_SCRIPT (for the window tests)"
  ${VQ_TEST_HOOKS_DEFAULT})
if(VQ_TEST_HOOKS)
  set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/startup/test_services.cpp"
    "${CMAKE_SOURCE_DIR}/src/shell/gtk/services.cpp" APPEND PROPERTY COMPILE_DEFINITIONS VQ_TEST_HOOKS)
endif()

if(NOT VQ_UNIT_ONLY)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

  file(GLOB VQ_SHELL_GTK_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp")
  add_executable(velmoranquist "${CMAKE_SOURCE_DIR}/src/main.cpp" ${VQ_SHELL_GTK_SOURCES})
  target_link_libraries(velmoranquist PRIVATE velmoranquist_shell
    PkgConfig::GTK3 PkgConfig::WEBKIT2GTK)
  # A build with the test hooks also makes the program as a build without
  # them does, for release.no-test-hooks (cmake/ui.cmake): the two files that
  # hold the hooks are compiled again without VQ_TEST_HOOKS (through copies
  # that include them, since the definition is a property of the file) and
  # come before the libraries, so the core's copy with the hooks is never
  # linked into it.
  if(VQ_TEST_HOOKS)
    set(without_hooks "${CMAKE_SOURCE_DIR}/src/main.cpp" ${VQ_SHELL_GTK_SOURCES})
    foreach(hooked shell/gtk/services.cpp startup/test_services.cpp)
      list(REMOVE_ITEM without_hooks "${CMAKE_SOURCE_DIR}/src/${hooked}")
      get_filename_component(name "${hooked}" NAME)
      file(CONFIGURE OUTPUT "${VQ_GENERATED_DIR}/without_hooks/${name}"
        CONTENT "// Generated: src/${hooked} without VQ_TEST_HOOKS. Do not edit.\n#include \"${CMAKE_SOURCE_DIR}/src/${hooked}\"\n")
      list(APPEND without_hooks "${VQ_GENERATED_DIR}/without_hooks/${name}")
    endforeach()
    add_executable(velmoranquist-without-hooks ${without_hooks})
    target_link_libraries(velmoranquist-without-hooks PRIVATE velmoranquist_shell PkgConfig::GTK3 PkgConfig::WEBKIT2GTK)
  endif()

  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(velmoranquist-harness "${CMAKE_SOURCE_DIR}/tests/e2e/harness/harness.cpp")
  target_link_libraries(velmoranquist-harness PRIVATE velmoranquist_shell PkgConfig::HTTPLIB)
endif()

# Batched as the core is in the sanitizer trees (VQ_UNITY, CMakeLists.txt).
if(VQ_UNITY)
  set_target_properties(velmoranquist_shell PROPERTIES UNITY_BUILD ON)
endif()
