# Helpers of the window tests: the desktop-service doubles on a private bus,
# and a small X client that moves, closes and reads the program's window and
# the clipboard. Built beside the program, where the tests look for them.
if(NOT VQ_UNIT_ONLY)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(velmoranquist-xtool "${CMAKE_SOURCE_DIR}/tests/e2e/xtool/xtool.cpp")
  target_link_libraries(velmoranquist-xtool PRIVATE PkgConfig::GTK3 PkgConfig::X11 nlohmann_json::nlohmann_json)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(velmoranquist-desktop-double "${CMAKE_SOURCE_DIR}/tests/mocks/desktop/main.cpp")
  target_link_libraries(velmoranquist-desktop-double PRIVATE PkgConfig::GIO nlohmann_json::nlohmann_json
    Threads::Threads)
endif()
