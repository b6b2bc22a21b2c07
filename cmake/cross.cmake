# Toolchain for a cross build with Debian's cross compiler and the target's own packages:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake -DVELQOR_CROSS_ARCH=arm64 ...
# (scripts/cross.sh does that and installs the parts). Tests run under qemu-user.
set(VELQOR_CROSS_ARCH "" CACHE STRING "Debian architecture to build for: arm64, armhf or s390x")
if(VELQOR_CROSS_ARCH STREQUAL "arm64")
    set(triplet aarch64-linux-gnu)
    set(CMAKE_SYSTEM_PROCESSOR aarch64)
    set(qemu qemu-aarch64-static)
elseif(VELQOR_CROSS_ARCH STREQUAL "armhf")
    set(triplet arm-linux-gnueabihf)
    set(CMAKE_SYSTEM_PROCESSOR arm)
    set(qemu qemu-arm-static)
elseif(VELQOR_CROSS_ARCH STREQUAL "s390x")
    set(triplet s390x-linux-gnu)
    set(CMAKE_SYSTEM_PROCESSOR s390x)
    set(qemu qemu-s390x-static)
else()
    message(FATAL_ERROR "VELQOR_CROSS_ARCH must be arm64, armhf or s390x, not '${VELQOR_CROSS_ARCH}'")
endif()

# The compiler checks' own projects read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELQOR_CROSS_ARCH VELQOR_TARGET_ROOT)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# Debian's multiarch layout: the target's libraries in lib/<triplet>, its package configuration
# (GTest) in lib/<triplet>/cmake.
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Where scripts/cross.sh unpacked the target's packages (libraries, PHP): searched first, and the
# root of the emulator's file system (which falls back to the host's for what is not there).
set(VELQOR_TARGET_ROOT "" CACHE PATH "Unpacked root of target packages (scripts/cross.sh)")
if(VELQOR_TARGET_ROOT)
    list(APPEND CMAKE_PREFIX_PATH ${VELQOR_TARGET_ROOT}/usr ${VELQOR_TARGET_ROOT})
    set(target_lib_dirs ${VELQOR_TARGET_ROOT}/usr/lib/${triplet} ${VELQOR_TARGET_ROOT}/lib/${triplet})
    string(REPLACE ";" ":" target_lib_path "${target_lib_dirs}")
    # The libraries that unpacked ones load in turn, at link time.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${target_lib_path}")
    set(qemu_root ${VELQOR_TARGET_ROOT})
else()
    set(qemu_root /usr/${triplet})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L ${qemu_root})

if(VELQOR_CROSS_ARCH STREQUAL "armhf")
    # 64-bit time_t and file offsets on the 32-bit target: dates past 2038 and files past 2 GiB.
    # Debian 12's armhf PHP library has 32-bit ones: of its structures the bridge uses none whose
    # layout they change (SG(server_context), SG(request_info) and SG(sapi_headers) lie before
    # SG(global_stat), a struct stat); php_tests under qemu show a bridge that reads them wrong.
    # -Wno-psabi: GCC's notes that it passes some types differently since GCC 7.1, which
    # matters only when linking code built by GCC 6 or older.
    set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
endif()
