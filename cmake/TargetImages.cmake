# PE/COFF images for the real processors, built with clang and lld-link next
# to the host build. Module sources compile freestanding; the target backend
# of the hardware primitives is chosen by include path.

find_program(BOARD_TARGET_CXX NAMES clang++ clang++-14 REQUIRED)
find_program(BOARD_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(BOARD_LLVM_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)
find_program(BOARD_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_program(BOARD_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_program(BOARD_LLVM_UNDNAME NAMES llvm-undname llvm-undname-14 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(BOARD_TARGET_FLAGS
  -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mno-red-zone -mno-stack-arg-probe -mgeneral-regs-only -fshort-wchar -Os
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror)

# Size-optimised images compile with -Oz and link-time optimisation, except
# the sources named NATIVE: the hardware primitives stay ordinary objects, so
# that their out-of-line barrier survives and their accesses can be checked
# instruction by instruction.
#
# add_efi_image(<name> ARCH x64|ia32 ENTRY <symbol> SUBSYSTEM <lld subsystem> SOURCES <files...>
#               [SIZE_OPTIMIZED [NATIVE <files...>]] [LINK_OPTIONS <lld-link options...>])
# Produces ${CMAKE_BINARY_DIR}/efi/<arch>/<name>.efi and prints its size.
# LINK_OPTIONS go to lld-link as they are, e.g. the section alignments of an
# image that executes in place.
function(add_efi_image name)
  cmake_parse_arguments(IMG "SIZE_OPTIMIZED" "ARCH;ENTRY;SUBSYSTEM" "SOURCES;NATIVE;LINK_OPTIONS" ${ARGN})
  if(IMG_ARCH STREQUAL "x64")
    set(triple x86_64-unknown-windows)
  elseif(IMG_ARCH STREQUAL "ia32")
    set(triple i686-unknown-windows)
  else()
    message(FATAL_ERROR "add_efi_image: ARCH must be x64 or ia32")
  endif()
  set(outdir ${CMAKE_BINARY_DIR}/efi/${IMG_ARCH})
  set(objects)
  foreach(source IN LISTS IMG_SOURCES)
    get_filename_component(absolute ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
    string(REPLACE "/" "_" flat ${relative})
    set(object ${outdir}/${name}.objs/${flat}.obj)
    set(flags ${BOARD_TARGET_FLAGS})
    if(IMG_SIZE_OPTIMIZED)
      list(APPEND flags -Oz)
      if(NOT source IN_LIST IMG_NATIVE)
        list(APPEND flags -flto)
      endif()
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${BOARD_TARGET_CXX} --target=${triple} ${flags}
              -I${PROJECT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/platform/backend/target
              -MD -MF ${object}.d -c ${absolute} -o ${object}
      DEPENDS ${absolute}
      DEPFILE ${object}.d
      COMMENT "${IMG_ARCH} ${relative}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(image ${outdir}/${name}.efi)
  # A module with a stack description (tools/stack/<name>.stack) is linked with
  # a map; its worst-case stack is printed next to its size and a ctest holds
  # it under the description's budget. The same run writes the image's symbols
  # (<name>.efi.symbols.json), by which the simulator names the image's code.
  set(stack_description ${PROJECT_SOURCE_DIR}/tools/stack/${name}.stack)
  set(map_option)
  set(map)
  set(symbols)
  set(stack_definitions)
  set(stack_depends)
  if(EXISTS ${stack_description})
    set(map ${outdir}/${name}.map)
    set(map_option /map:${map})
    set(stack_command ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/stack/stack_usage.py --image ${image}
        --map ${map} --description ${stack_description} --objdump ${BOARD_LLVM_OBJDUMP}
        --undname ${BOARD_LLVM_UNDNAME})
    set(symbols ${image}.symbols.json)
    string(REPLACE ";" "|" stack_definitions "${stack_command};--symbols;${symbols}")
    set(stack_definitions -DSTACK_COMMAND=${stack_definitions})
    file(GLOB stack_depends ${PROJECT_SOURCE_DIR}/tools/stack/*.py)
    list(APPEND stack_depends ${stack_description})
    board_add_command_test(target.${name}.${IMG_ARCH}.stack COMMAND ${stack_command} --check)
  endif()
  # The figures and symbols files are outputs too, so that an image built
  # before they existed gets them (scripts/run lists the figures).
  add_custom_command(
    OUTPUT ${image} ${image}.figures ${symbols}
    BYPRODUCTS ${map}
    COMMAND ${BOARD_LLD_LINK} /nologo /nodefaultlib /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY}
            /opt:ref ${IMG_LINK_OPTIONS} ${map_option} /out:${image} ${objects}
    COMMAND ${CMAKE_COMMAND} -DIMAGE=${image} ${stack_definitions} -P ${PROJECT_SOURCE_DIR}/cmake/PrintImageSize.cmake
    DEPENDS ${objects} ${stack_depends}
    COMMENT "Linking ${IMG_ARCH} image ${name}.efi"
    VERBATIM)
  add_custom_target(${name}_${IMG_ARCH} ALL DEPENDS ${image})
  set_property(GLOBAL APPEND PROPERTY BOARD_EFI_IMAGES ${image})
endfunction()
