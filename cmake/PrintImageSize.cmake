# Prints the size of a freshly linked target image.
file(SIZE "${IMAGE}" size)
get_filename_component(name "${IMAGE}" NAME)
get_filename_component(dir "${IMAGE}" DIRECTORY)
get_filename_component(arch "${dir}" NAME)
message(STATUS "image ${arch}/${name}: ${size} bytes")
