# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model: the win32 model has
# no std::thread in GCC 12). The dependencies built by scripts/build-windows.sh are found in
# VORN_WIN_DEPS; the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORN_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_WIN_HOST}-windres)

if(NOT VORN_WIN_DEPS)
  set(VORN_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-win-deps)
endif()
get_filename_component(VORN_WIN_DEPS ${VORN_WIN_DEPS} ABSOLUTE)
set(VORN_WIN_DEPS ${VORN_WIN_DEPS} CACHE PATH "The Windows dependencies' prefix (scripts/build-windows.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_WIN_DEPS)

# the Windows libraries first, then the header-only ones that Debian installs for Linux
set(CMAKE_FIND_ROOT_PATH ${VORN_WIN_DEPS} /usr/${VORN_WIN_HOST} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_PREFIX_PATH ${VORN_WIN_DEPS})

# the program imports only Windows' own DLLs
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# the test programs run under Wine (wine64 is not on PATH in Debian's package)
find_program(VORN_WINE64 wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VORN_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORN_WINE64})
endif()

# Unoptimised, GCC 12's C++23 std::type_info::operator== is emitted out of line in our objects and
# collides with libstdc++'s own copy (one definition, the same code): the test phase's quick build
# links with both allowed. Optimised builds inline it and need nothing.
set(CMAKE_EXE_LINKER_FLAGS_DEBUG_INIT "-Wl,--allow-multiple-definition")
