# Cross-builds 64-bit Windows programs with Debian's clang and lld, on the
# mingw-w64 sysroot and C++ library of g++-mingw-w64-x86-64-posix:
#   cmake -S . -B build/windows-clang -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-clang.cmake
# The rest is cmake/mingw-w64.cmake's.
set(VELLASTRON_MINGW_CLANG ON)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
