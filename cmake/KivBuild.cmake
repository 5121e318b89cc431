# Shared build settings: warnings, visibility, GoogleTest and test registration.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# Every module, program and test lands in one folder: Wine finds the DLLs beside the
# programs, and the POSIX loader is handed full paths.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# The object layer's globals of two modules must never interpose.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

# Installed modules find the platform library beside them.
if(NOT WIN32)
  set(CMAKE_INSTALL_RPATH "$ORIGIN")
endif()

if(WIN32)
  set(KIV_TARGET windows-x86)
else()
  set(KIV_TARGET posix)
endif()

# Warnings for the project's own targets (not for GoogleTest).
function(kiv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  endif()
endfunction()

# GoogleTest is built from Debian's sources for both targets, with the build's own flags,
# so the sanitizer and cross builds use a matching copy.
set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KIV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)

if(WIN32)
  # The Wine prefix is made in a build step, so the first test does not pay for it.
  set(KIV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  add_custom_command(
    OUTPUT ${KIV_WINEPREFIX}/.kiv-ready
    COMMAND ${CMAKE_COMMAND} -E env WINEARCH=win32 WINEPREFIX=${KIV_WINEPREFIX}
            WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=" wineboot -i
    COMMAND ${CMAKE_COMMAND} -E env WINEARCH=win32 WINEPREFIX=${KIV_WINEPREFIX}
            wineserver -w
    COMMAND ${CMAKE_COMMAND} -E touch ${KIV_WINEPREFIX}/.kiv-ready
    COMMENT "Creating the Wine prefix"
    VERBATIM)
  add_custom_target(kiv_wineprefix ALL DEPENDS ${KIV_WINEPREFIX}/.kiv-ready)
endif()

# kiv_add_test(NAME name SOURCES ... [LIBS ...] [ENV VAR=VALUE ...] [RESOURCE_LOCK lock])
# One CTest test per program: under Wine a start per case would cost too much.
function(kiv_add_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kiv_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set(env "KIVCOM_REGISTRY=${CMAKE_BINARY_DIR}/testreg/${T_NAME}.reg" ${T_ENV})
  if(WIN32)
    list(APPEND env "KIV_WINEPREFIX=${KIV_WINEPREFIX}")
    add_dependencies(${T_NAME} kiv_wineprefix)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
endfunction()

# kiv_posix_module(TARGET MAP version-script INPUTS symbol=file ...)
# A COM server module on POSIX: its resources are compiled in (EmbedResources.cmake writes
# them as byte arrays into resources/<TARGET>ResourceData.h, which the module's own table
# names), and its version script keeps every symbol but the entry points local.
function(kiv_posix_module target)
  cmake_parse_arguments(M "" "MAP" "INPUTS" ${ARGN})
  set(data ${CMAKE_CURRENT_BINARY_DIR}/resources/${target}ResourceData.h)
  set(files)
  foreach(input ${M_INPUTS})
    string(REGEX REPLACE "^[^=]*=" "" file "${input}")
    list(APPEND files ${file})
  endforeach()
  list(JOIN M_INPUTS ";" inputs)
  add_custom_command(
    OUTPUT ${data}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${data} "-DINPUTS=${inputs}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${data})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/posix
                                               ${CMAKE_CURRENT_BINARY_DIR}/resources)
  target_link_options(${target} PRIVATE -Wl,--version-script=${M_MAP})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${M_MAP})
endfunction()
