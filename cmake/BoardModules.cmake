# An x64 board module (BoardSmm, BoardDxe): the host library and shared
# object with the platform layer, and, next to them, its PE32+ image and the
# ctest check of that image.
#
# add_x64_board_module(<name> ENTRY <symbol> SOURCES <files relative to the project...>
#                      [DEBUG_EXPORTS <symbols...>])
# DEBUG_EXPORTS are module variables the host shared object also exports, so
# that the simulator can read them after the entry point as a debugger would.
function(add_x64_board_module name)
  cmake_parse_arguments(M "" "ENTRY" "SOURCES;DEBUG_EXPORTS" ${ARGN})
  list(TRANSFORM M_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE host_sources)
  add_host_module(${name} SOURCES ${host_sources} EXPORTS ${M_ENTRY} ${M_DEBUG_EXPORTS} LIBRARIES board_platform)

  if(BOARD_TARGET_IMAGES)
    add_efi_image(${name} ARCH x64 ENTRY ${M_ENTRY} SUBSYSTEM efi_boot_service_driver SIZE_OPTIMIZED
      SOURCES ${M_SOURCES} ${BOARD_PLATFORM_SOURCES} platform/runtime/mem_intrinsics.cpp
      NATIVE platform/hw/hw_access.cpp)
    board_add_command_test(target.${name}.x64
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/target/check_image.sh ${BOARD_LLVM_READOBJ}
              ${CMAKE_BINARY_DIR}/efi/x64/${name}.efi --machine AMD64 --magic 0x20B
              --subsystem EFI_BOOT_SERVICE_DRIVER)
    board_add_command_test(target.${name}.x64.store_widths
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/target/check_store_widths.sh ${BOARD_LLVM_OBJDUMP}
              ${CMAKE_BINARY_DIR}/efi/x64/${name}.objs/platform_hw_hw_access.cpp.obj)
  endif()
endfunction()
