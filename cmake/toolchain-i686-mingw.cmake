# Cross build for 32-bit Windows (mingw-w64, posix thread model).
set(KIV_MINGW i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
