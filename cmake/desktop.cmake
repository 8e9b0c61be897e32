# The program's place on the desktop: `cmake --install build --prefix P` puts
# the program in P/bin, its launcher entry in P/share/applications (with the
# program's full path in Exec=) and its icon in P/share/icons/hicolor.
set(VQ_DESKTOP_DIR "${CMAKE_SOURCE_DIR}/desktop")
set(VQ_DESKTOP_ID "es.marlowquendisvar.velmoranquist")
set(VQ_ICON_SIZES 16 24 32 48 64 128 256)

function(vq_desktop_install)
  if(NOT TARGET velmoranquist)
    return()
  endif()
  install(TARGETS velmoranquist RUNTIME DESTINATION bin)
  foreach(size IN LISTS VQ_ICON_SIZES)
    install(FILES "${VQ_DESKTOP_DIR}/icons/hicolor/${size}x${size}/apps/${VQ_DESKTOP_ID}.png"
      DESTINATION "share/icons/hicolor/${size}x${size}/apps")
  endforeach()
  install(FILES "${VQ_DESKTOP_DIR}/icons/${VQ_DESKTOP_ID}.svg" DESTINATION "share/icons/hicolor/scalable/apps")
  # The entry is written at install time, when the prefix is known.
  install(CODE "
    file(READ \"${VQ_DESKTOP_DIR}/${VQ_DESKTOP_ID}.desktop\" entry)
    string(REGEX REPLACE \"\\nExec=velmoranquist\" \"\\nExec=\${CMAKE_INSTALL_PREFIX}/bin/velmoranquist\" entry \"\${entry}\")
    set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
    message(STATUS \"Installing: \${dest}/${VQ_DESKTOP_ID}.desktop\")
    file(MAKE_DIRECTORY \"\${dest}\")
    file(WRITE \"\${dest}/${VQ_DESKTOP_ID}.desktop\" \"\${entry}\")
  ")

  add_test(NAME desktop.install
    COMMAND "${CMAKE_SOURCE_DIR}/tests/desktop/install_check.sh" "${CMAKE_BINARY_DIR}" "${VQ_DESKTOP_DIR}"
      ${VQ_ICON_SIZES})
  set_tests_properties(desktop.install PROPERTIES LABELS "integration" TIMEOUT ${VQ_TEST_TIMEOUT})
endfunction()
cmake_language(DEFER CALL vq_desktop_install)
