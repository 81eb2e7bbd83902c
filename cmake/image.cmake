# The flashable image.
set(IMAGE_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/STM32F407VGTX_FLASH.ld)

add_executable(firmware.elf ${FW_CORE_SOURCES} ${FW_STARTUP_SOURCES} ${FW_PLATFORM_SOURCES})
target_include_directories(firmware.elf PRIVATE ${FW_INCLUDES})
target_compile_definitions(firmware.elf PRIVATE ${FW_DEFINES})
target_compile_options(firmware.elf PRIVATE ${FW_COMMON_FLAGS} ${FW_WARNINGS}
  -g -ffunction-sections -fdata-sections -fstack-usage -fcallgraph-info=su
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
target_link_options(firmware.elf PRIVATE -T${IMAGE_LINKER_SCRIPT} -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/firmware.map -Wl,--print-memory-usage -Wl,--no-warn-rwx-segments)
set_target_properties(firmware.elf PROPERTIES LINK_DEPENDS ${IMAGE_LINKER_SCRIPT})

add_custom_command(TARGET firmware.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O ihex firmware.elf firmware.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary firmware.elf firmware.bin
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${CMAKE_BINARY_DIR}/firmware.hex ${CMAKE_BINARY_DIR}/firmware.bin
  COMMENT "firmware.hex, firmware.bin")

# Flash, static RAM and worst-case stack against their budgets, on every
# build: from the ELF, the map and the compiler's .su/.ci of each object.
find_program(IMAGE_PYTHON3 python3 HINTS /usr/bin REQUIRED)
if(NOT CMAKE_OBJDUMP)
  set(CMAKE_OBJDUMP arm-none-eabi-objdump)
endif()
add_custom_target(image_report ALL
  COMMAND ${IMAGE_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/image_report.py
    --elf ${CMAKE_BINARY_DIR}/firmware.elf --map ${CMAKE_BINARY_DIR}/firmware.map
    --build-dir ${CMAKE_BINARY_DIR} --objdump ${CMAKE_OBJDUMP}
  DEPENDS firmware.elf ${CMAKE_SOURCE_DIR}/scripts/image_report.py
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  VERBATIM)
