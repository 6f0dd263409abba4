# A firmware module built for the host, twice:
#  - <name>_lib, a static library for unit tests;
#  - <name>, a shared object the simulator loads afresh for every boot. It
#    keeps its symbols to itself (a version script hides everything but the
#    listed entry points and BoardHostAttach, so module code needs no
#    visibility annotations) and has its own globals, so loading it again is
#    a fresh start of the module, as on hardware.
#
# add_host_module(<name> SOURCES <files...> EXPORTS <symbols...> [LIBRARIES <static libs...>])
function(add_host_module name)
  cmake_parse_arguments(M "" "" "SOURCES;EXPORTS;LIBRARIES" ${ARGN})
  # GNU unique symbols would pin the shared object in memory after dlclose.
  set(flags ${BOARD_WARNINGS} ${BOARD_MODULE_FLAGS} -fPIC -fvisibility-inlines-hidden)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND flags -fno-gnu-unique)
  endif()

  add_library(${name}_lib STATIC ${M_SOURCES})
  target_compile_options(${name}_lib PRIVATE ${flags})
  target_link_libraries(${name}_lib PUBLIC board_host_backend ${M_LIBRARIES})

  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  list(APPEND M_EXPORTS BoardHostAttach)
  list(JOIN M_EXPORTS "; " exported)
  file(CONFIGURE OUTPUT ${script} CONTENT "{ global: ${exported}; local: *; };\n")

  add_library(${name} SHARED ${M_SOURCES} ${PROJECT_SOURCE_DIR}/platform/backend/host/hw_backend_host.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/backend/host)
  target_compile_options(${name} PRIVATE ${flags})
  target_link_libraries(${name} PRIVATE ${M_LIBRARIES})
  # Every symbol resolved at link time, except that clang's sanitizer runtime
  # lives in the executable, which resolves a module's references to it when
  # the module is loaded.
  set(no_undefined -Wl,--no-undefined)
  if(BOARD_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(no_undefined)
  endif()
  target_link_options(${name} PRIVATE -Wl,--version-script=${script} ${no_undefined})
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/modules
                                           LINK_DEPENDS ${script})
endfunction()
