# Debian packages installed by scripts/setup.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
# CRC-32 of whole images (several times zlib's speed).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# The Android libraries ship without pkg-config files.
set(ANDROID_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
set(ANDROID_INCLUDE_DIR /usr/include/android)
foreach(lib ziparchive sparse base log)
  find_library(ANDROID_${lib} NAMES ${lib} PATHS ${ANDROID_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
endforeach()

# The LZMA SDK comes as C sources; compile them in, single-threaded.
set(LZMA_SDK_DIR /usr/include/lzma)
add_library(lzma_sdk STATIC
  ${LZMA_SDK_DIR}/LzFind.c ${LZMA_SDK_DIR}/LzmaDec.c ${LZMA_SDK_DIR}/LzmaEnc.c)
target_compile_definitions(lzma_sdk PUBLIC _7ZIP_ST)
target_include_directories(lzma_sdk SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_options(lzma_sdk PRIVATE -w)

add_library(ovrix_deps INTERFACE)
target_include_directories(ovrix_deps SYSTEM INTERFACE ${ANDROID_INCLUDE_DIR})
target_link_libraries(ovrix_deps INTERFACE
  PkgConfig::LIBUV PkgConfig::JSONCPP PkgConfig::UDEV PkgConfig::LWIP PkgConfig::LIBDEFLATE
  OpenSSL::Crypto ZLIB::ZLIB Threads::Threads
  ${ANDROID_ziparchive} ${ANDROID_sparse} ${ANDROID_base} ${ANDROID_log}
  lzma_sdk)
target_link_options(ovrix_deps INTERFACE "LINKER:-rpath,${ANDROID_LIB_DIR}")
