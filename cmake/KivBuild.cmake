# Shared build settings: warnings, visibility, GoogleTest, the Wine prefix and test
# registration.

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

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KIV_TARGET windows-x64)
elseif(WIN32)
  set(KIV_TARGET windows-x86)
else()
  set(KIV_TARGET posix)
endif()

# Warnings for the project's own targets. They are errors only where
# CMAKE_COMPILE_WARNING_AS_ERROR says so (the presets): in a user's build a newer
# compiler's new warning must not stop the build.
function(kiv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  endif()
endfunction()

# The tests need GoogleTest; without them the component, the platform, the tools and the
# package build and install from the sources alone.
option(BUILD_TESTING "Build the tests, the fuzz replays and what links the test support" ON)
if(BUILD_TESTING)
  enable_testing()
  # GoogleTest is built from Debian's sources for both targets, with the build's own flags,
  # so the sanitizer and cross builds use a matching copy; its warnings are not ours.
  set(KIV_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${KIV_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in ${KIV_GTEST_SOURCE_DIR} (Debian package "
                        "googletest, or set KIV_GTEST_SOURCE_DIR). To build and install without "
                        "the tests, configure with -DBUILD_TESTING=OFF.")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
  add_subdirectory(${KIV_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  unset(CMAKE_COMPILE_WARNING_AS_ERROR)
endif()

# Programs of a Windows build run under Wine in a prefix of the build tree, of the build's
# bitness (cmake/wine-run.sh finds it there by the cache entry KIV_WINEARCH).
if(KIV_TARGET STREQUAL "windows-x64")
  set(KIV_WINEARCH win64 CACHE INTERNAL "")
elseif(WIN32)
  set(KIV_WINEARCH win32 CACHE INTERNAL "")
endif()
set(KIV_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

if(WIN32 AND BUILD_TESTING)
  # The prefix is made in a build step, so the first test does not pay for it.
  add_custom_command(
    OUTPUT ${KIV_WINEPREFIX}/.kiv-ready
    COMMAND ${CMAKE_COMMAND} -E env KIV_WINEPREFIX=${KIV_WINEPREFIX} KIV_WINEARCH=${KIV_WINEARCH}
            ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh --prefix
    COMMAND ${CMAKE_COMMAND} -E touch ${KIV_WINEPREFIX}/.kiv-ready
    COMMENT "Creating the Wine prefix"
    VERBATIM)
  add_custom_target(kiv_wineprefix ALL DEPENDS ${KIV_WINEPREFIX}/.kiv-ready)

  # One persistent wineserver for the whole test run, so each Wine start costs
  # milliseconds; it is started and stopped by the fixture "wine" that every test under
  # Wine requires (kiv_test_properties).
  set(server ${PROJECT_SOURCE_DIR}/cmake/wine-server.sh)
  add_test(NAME wine_start COMMAND bash ${server} start)
  add_test(NAME wine_stop COMMAND bash ${server} stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                       ENVIRONMENT "KIV_WINEPREFIX=${KIV_WINEPREFIX}")
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 120
                       ENVIRONMENT "KIV_WINEPREFIX=${KIV_WINEPREFIX}")
endif()

# kiv_test_properties(NAME [ENV VAR=VALUE ...]): what every test gets, however it is added:
# its own file registry on POSIX; under Wine, the build tree's prefix and the wineserver.
function(kiv_test_properties name)
  cmake_parse_arguments(T "" "" "ENV" ${ARGN})
  set(env "KIVCOM_REGISTRY=${CMAKE_BINARY_DIR}/testreg/${name}.reg" ${T_ENV})
  if(WIN32)
    list(APPEND env "KIV_WINEPREFIX=${KIV_WINEPREFIX}")
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine)
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "${env}")
endfunction()

# kiv_add_test(NAME name SOURCES ... [LIBS ...] [ENV VAR=VALUE ...] [RESOURCE_LOCK lock])
# One CTest test per program: under Wine a start per case would cost too much.
function(kiv_add_test)
  cmake_parse_arguments(T "" "NAME;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kiv_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  if(WIN32)
    add_dependencies(${T_NAME} kiv_wineprefix)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  kiv_test_properties(${T_NAME} ENV ${T_ENV})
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
