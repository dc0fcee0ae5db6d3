# Cross-builds 64-bit Windows programs on Debian with g++-mingw-w64-x86-64-posix:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# or with Debian's clang and lld on the same sysroot and C++ library
# (cmake/mingw-w64-clang.cmake). MS-MPI comes from the program's own
# declarations, or from an SDK named by MSMPI_INC and MSMPI_LIB64
# (cmake/WindowsMpi.cmake). ctest runs the .exe under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triplet x86_64-w64-mingw32)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
# Everything from the compiler's runtime (libstdc++, libgcc, winpthread) goes
# into the .exe: a Windows machine has none of those DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
if(VELLASTRON_MINGW_CLANG)
  # clang does not find the posix thread model's GCC folder (12-posix) by
  # itself: the sysroot, the C++ headers and the runtime's folder are named,
  # and winpthread, which that libstdc++ needs, is linked.
  file(GLOB gcc_dirs /usr/lib/gcc/${mingw_triplet}/*-posix)
  list(SORT gcc_dirs COMPARE NATURAL)
  list(POP_BACK gcc_dirs gcc_dir)
  set(sysroot_flag "--sysroot=/usr/${mingw_triplet}")
  foreach(language C CXX)
    set(CMAKE_${language}_COMPILER_TARGET ${mingw_triplet})
  endforeach()
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_FLAGS_INIT "${sysroot_flag}")
  set(CMAKE_CXX_FLAGS_INIT "${sysroot_flag} -isystem ${gcc_dir}/include/c++ \
-isystem ${gcc_dir}/include/c++/${mingw_triplet} -isystem ${gcc_dir}/include/c++/backward")
  foreach(kind EXE SHARED)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -fuse-ld=lld -L${gcc_dir} -lpthread")
  endforeach()
else()
  set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
endif()

# Libraries and headers come from the mingw sysroot only, never from the
# Linux host; host programs (Python, Wine) are still found on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would otherwise answer with the host's mpi-c.pc (Open MPI).
set(ENV{PKG_CONFIG_LIBDIR} /usr/${mingw_triplet}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest runs the Windows programs with Wine's 64-bit loader.
find_program(VELLASTRON_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT VELLASTRON_WINE64)
  find_program(VELLASTRON_WINE64 NAMES wine64 wine)
endif()
if(VELLASTRON_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELLASTRON_WINE64})
endif()
