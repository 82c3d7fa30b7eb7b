# pip install --no-build-isolation --no-index SOURCE into a directory of its own (WORK), then
# the installed package, found on PYTHONPATH there, loads LIBRARY and reports its version.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# A copy of the source: pip builds in the tree it is given, and the source tree stays clean.
file(COPY "${SOURCE}/" DESTINATION "${WORK}/source" PATTERN "__pycache__" EXCLUDE
  PATTERN "*.egg-info" EXCLUDE PATTERN "build" EXCLUDE)
execute_process(
  COMMAND "${PYTHON}" -m pip install --no-build-isolation --no-index --no-deps --quiet
    --target "${WORK}/site" "${WORK}/source"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install failed (${status}):\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${WORK}/site" "ORV_TRACKED_LIBRARY=${LIBRARY}" ${PRELOAD}
    "${PYTHON}" -c "import orv_tracked, sys; print(orv_tracked.__file__); print(orv_tracked.library_version(), orv_tracked.abi_version())"
  WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed package does not load (${status}):\n${out}\n${err}")
endif()
if(NOT out MATCHES "^${WORK}/site/orv_tracked/__init__.py\n[0-9]+\\.[0-9]+\\.[0-9]+ \\(1, [0-9]+\\)\n$")
  message(FATAL_ERROR "unexpected output of the installed package:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
message(STATUS "pip installed orv_tracked and it loaded the library: ${out}")
