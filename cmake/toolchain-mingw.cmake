# Cross build for Windows with the mingw-w64 compilers of the posix thread model; included
# by the toolchain file of each bitness after it has set KIV_MINGW (the target triplet) and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KIV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIV_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KIV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go inside every binary, so a DLL imports system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine, in a prefix of the build tree of the build's bitness.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh")
