# The Windows build's libraries (cmake/mingw-w64.cmake): libssh, libsodium and cpp-httplib's whole
# header from the prefix that scripts/build-windows.sh fills (VORN_WIN_DEPS), fmt, nlohmann-json and
# CLI11 header-only (copied there from Debian's packages). They get the target names the Linux build
# finds with pkg-config and find_package, so that the subsystems' CMakeLists serve both.
set(deps ${VORN_WIN_DEPS})
if(NOT EXISTS ${deps}/lib/libsodium.a OR NOT EXISTS ${deps}/include/httplib.h)
  message(FATAL_ERROR "no Windows dependencies in ${deps}: run scripts/build-windows.sh --deps-only")
endif()

find_package(Threads REQUIRED)
# Windows 10 APIs; windows.h without min/max macros and its rarely used parts
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)
# GCC 12 warns falsely about std::string's copies at -O2 and above (its bug 105329)
add_compile_options(-Wno-restrict)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${deps}/include)

add_library(PkgConfig::SODIUM INTERFACE IMPORTED)
target_include_directories(PkgConfig::SODIUM SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
target_link_libraries(PkgConfig::SODIUM INTERFACE ${deps}/lib/libsodium.a)

# libssh, static, with its gcrypt backend; static libgpg-error needs ws2_32 after it
set(mingw /usr/x86_64-w64-mingw32/lib)
add_library(PkgConfig::LIBSSH INTERFACE IMPORTED)
target_include_directories(PkgConfig::LIBSSH SYSTEM INTERFACE ${deps}/include)
target_compile_definitions(PkgConfig::LIBSSH INTERFACE LIBSSH_STATIC)
target_link_libraries(PkgConfig::LIBSSH INTERFACE ${deps}/lib/libssh.a ${mingw}/libgcrypt.a ${mingw}/libgpg-error.a
  ${mingw}/libz.a ws2_32 iphlpapi)

add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${deps}/include)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)
