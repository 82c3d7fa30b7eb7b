# cmake -DREADME=<README.md> -DEXAMPLE=<examples/consumer/main.cpp> -P readme_example.cmake
# Fails when the program the README shows between its markers is not the example file, byte for
# byte: the README's example is the one CI builds and runs.
set(begin_marker "<!-- examples/consumer/main.cpp: begin")
set(end_marker "```\n<!-- examples/consumer/main.cpp: end -->")
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)

string(FIND "${readme}" "${begin_marker}" begin)
string(FIND "${readme}" "${end_marker}" end)
if(begin EQUAL -1 OR end EQUAL -1)
  message(FATAL_ERROR "${README} has no example block between the markers")
endif()
string(SUBSTRING "${readme}" ${begin} -1 from_begin)
string(FIND "${from_begin}" "```cpp\n" fence)
if(fence EQUAL -1)
  message(FATAL_ERROR "the example block in ${README} has no ```cpp fence")
endif()
math(EXPR code_begin "${begin} + ${fence} + 7")
math(EXPR code_length "${end} - ${code_begin}")
string(SUBSTRING "${readme}" ${code_begin} ${code_length} shown)
if(NOT shown STREQUAL example)
  message(FATAL_ERROR "The README's example differs from ${EXAMPLE}: copy the file into the "
    "block.\n--- README ---\n${shown}--- file ---\n${example}")
endif()
