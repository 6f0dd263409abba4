# Prints the size of a freshly linked target image and, when STACK_COMMAND is
# given ('|' between its words), the worst-case stack that command computes.
file(SIZE "${IMAGE}" size)
get_filename_component(name "${IMAGE}" NAME)
get_filename_component(dir "${IMAGE}" DIRECTORY)
get_filename_component(arch "${dir}" NAME)
# The same line goes next to the image, for scripts/run to list without
# rebuilding: "<size> bytes[, <stack headline>]".
if(NOT DEFINED STACK_COMMAND)
  message(STATUS "image ${arch}/${name}: ${size} bytes")
  file(WRITE "${IMAGE}.figures" "${size} bytes\n")
  return()
endif()
# The figure is information here: a failed analysis is printed, and the
# image's stack test is what fails.
string(REPLACE "|" ";" command "${STACK_COMMAND}")
execute_process(COMMAND ${command} OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE result)
string(STRIP "${report}\n${errors}" report)
string(REPLACE ";" "," report "${report}")  # a list separator to CMake
string(REPLACE "\n" ";" lines "${report}")
list(POP_FRONT lines headline)
message(STATUS "image ${arch}/${name}: ${size} bytes, ${headline}")
file(WRITE "${IMAGE}.figures" "${size} bytes, ${headline}\n")
foreach(line IN LISTS lines)
  message(STATUS "${line}")
endforeach()
