# The layer order of the modules (the table in docs/architecture.md):
# tools/check_layers.py reads every include
# under src/, and the core library is not built while an include
# breaks the order. The stamp is written only after a clean check, so a
# failed check runs again on the next build.
option(VQ_CHECK_LAYERS "Refuse an include that breaks the layer order of the modules" ON)

# The system's interpreter, as in the other checks of the tests; the script
# needs only the standard library.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VQ_CHECK_LAYERS_SCRIPT "${CMAKE_SOURCE_DIR}/tools/check_layers.py")

if(VQ_CHECK_LAYERS)
  file(GLOB_RECURSE VQ_LAYERED_SOURCES CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/src/*.cpp" "${CMAKE_SOURCE_DIR}/src/*.hpp" "${CMAKE_SOURCE_DIR}/src/*.h")
  list(APPEND VQ_LAYERED_SOURCES "${CMAKE_SOURCE_DIR}/docs/architecture.md")
  set(VQ_LAYERS_STAMP "${CMAKE_BINARY_DIR}/check_layers.stamp")
  add_custom_command(
    OUTPUT "${VQ_LAYERS_STAMP}"
    COMMAND "${Python3_EXECUTABLE}" "${VQ_CHECK_LAYERS_SCRIPT}" --root "${CMAKE_SOURCE_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${VQ_LAYERS_STAMP}"
    DEPENDS "${VQ_CHECK_LAYERS_SCRIPT}" ${VQ_LAYERED_SOURCES}
    COMMENT "Checking the layer order of the includes"
    VERBATIM)
  add_custom_target(vq_check_layers DEPENDS "${VQ_LAYERS_STAMP}")
  add_dependencies(velmoranquist_core vq_check_layers)
endif()

# The checker's own test plants includes into a copy of the tree; it does not
# read the real tree, so it runs whether the check above is on or not.
add_test(NAME layers.check_layers
  COMMAND "${Python3_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tests/unit/layers/test_check_layers.py"
          "${VQ_CHECK_LAYERS_SCRIPT}" "${CMAKE_SOURCE_DIR}")
set_tests_properties(layers.check_layers PROPERTIES LABELS "unit" TIMEOUT ${VQ_TEST_TIMEOUT})
