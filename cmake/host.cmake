# The native virtual board, its tools and tests.
option(VBOARD_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VBOARD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Indexes into std::array and std::vector checked too: AddressSanitizer
  # cannot see a write that stays inside its object (an index below zero
  # into one array member lands in the member before it).
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 CONFIG QUIET)
find_package(nlohmann_json QUIET)

# The firmware as a shared object: each board loads a private copy of it, so
# every board starts from a true power-on state.
add_library(firmware_native SHARED ${FW_CORE_SOURCES} ${FW_STARTUP_SOURCES} ${FW_PLATFORM_SOURCES}
  ${CMAKE_SOURCE_DIR}/platform/native/native_port.cpp)
target_include_directories(firmware_native PRIVATE ${FW_INCLUDES})
target_compile_definitions(firmware_native PRIVATE ${FW_DEFINES} VBOARD_NATIVE
  # The start-up's linker symbols are empty ranges on the native board: the
  # loader has already laid out .data and .bss.
  _sidata=vb_sidata _sdata=vb_sdata _edata=vb_edata _sbss=vb_sbss _ebss=vb_ebss _estack=vb_estack)
target_compile_options(firmware_native PRIVATE ${FW_COMMON_FLAGS} ${FW_WARNINGS}
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing)
target_link_options(firmware_native PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
set_target_properties(firmware_native PROPERTIES OUTPUT_NAME firmware)

# The same firmware instrumented for gcov: `vboard test --coverage` loads it
# in place of the plain one. Its counters live in the shared object's
# writable data, which the native core's snapshots leave alone
# (vboard/src/native_snapshot.cpp), so a restore never rolls them back.
add_library(firmware_native_cov SHARED ${FW_CORE_SOURCES} ${FW_STARTUP_SOURCES} ${FW_PLATFORM_SOURCES}
  ${CMAKE_SOURCE_DIR}/platform/native/native_port.cpp)
target_include_directories(firmware_native_cov PRIVATE ${FW_INCLUDES})
get_target_property(FW_NATIVE_DEFINES firmware_native COMPILE_DEFINITIONS)
get_target_property(FW_NATIVE_OPTIONS firmware_native COMPILE_OPTIONS)
get_target_property(FW_NATIVE_LINK_OPTIONS firmware_native LINK_OPTIONS)
target_compile_definitions(firmware_native_cov PRIVATE ${FW_NATIVE_DEFINES})
target_compile_options(firmware_native_cov PRIVATE ${FW_NATIVE_OPTIONS} --coverage -fprofile-update=single)
target_link_options(firmware_native_cov PRIVATE ${FW_NATIVE_LINK_OPTIONS} --coverage)
set_target_properties(firmware_native_cov PROPERTIES OUTPUT_NAME firmware_cov)

add_subdirectory(vboard)
add_subdirectory(tools)
enable_testing()
add_subdirectory(tests)
