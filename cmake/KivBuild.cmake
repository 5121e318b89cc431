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

# kiv_header_links(VAR FOLDER NAME=PATH ...): a folder of the build tree holding links to
# the given headers (files or folders) only, its path in VAR. A header-only library goes on
# the include path this way, so the cross build never sees the host's other headers.
function(kiv_header_links var folder)
  set(dir ${CMAKE_BINARY_DIR}/_deps/${folder})
  file(MAKE_DIRECTORY ${dir})
  foreach(link ${ARGN})
    string(REGEX MATCH "^[^=]*" name "${link}")
    string(REGEX REPLACE "^[^=]*=" "" path "${link}")
    file(CREATE_LINK ${path} ${dir}/${name} SYMBOLIC)
  endforeach()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()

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

# kiv_com_module(TARGET SOURCES ... [LIBS ...] DESCRIPTION text PRODUCT text
#                RESOURCES TYPE:NAME=file ... [WINDOWS_RESOURCES ...] [POSIX_RESOURCES ...])
# A COM server module: a MODULE library on the object layer, its resources and its
# exports, by kiv_windows_module() or kiv_posix_module(). RESOURCES lists TYPE:NAME=file,
# each resource's type, name and content, for both targets (the *_RESOURCES ones for one
# of them); NAME is a number or a symbol of the module's resource.h, written as it stands
# into the code. The entry points themselves come from the object layer (atlentry.h); the
# exports are those four and nothing else (KivModule.map, KivModule.def.in).
if(WIN32)
  enable_language(RC)
endif()

function(kiv_com_module target)
  cmake_parse_arguments(M "" "DESCRIPTION;PRODUCT"
                        "SOURCES;LIBS;RESOURCES;WINDOWS_RESOURCES;POSIX_RESOURCES" ${ARGN})
  add_library(${target} MODULE ${M_SOURCES})
  kiv_target_defaults(${target})
  target_link_libraries(${target} PRIVATE ${M_LIBS} kivatl kivuuid kivcom)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(${target} kiv_idl)
  if(WIN32)
    kiv_windows_module(${target} HEADER ${CMAKE_CURRENT_SOURCE_DIR}/resource.h
      DESCRIPTION "${M_DESCRIPTION}" PRODUCT "${M_PRODUCT}"
      RESOURCES ${M_RESOURCES} ${M_WINDOWS_RESOURCES})
  else()
    kiv_posix_module(${target} RESOURCES ${M_RESOURCES} ${M_POSIX_RESOURCES})
  endif()
endfunction()

# kiv_posix_module(TARGET RESOURCES TYPE:NAME=file ...)
# The resources are compiled in: EmbedResources.cmake writes them as byte arrays, and
# their table kKivModuleResources, into KivModuleResources.h of the target's own folder,
# which atlentry.h hands to the platform when the module is loaded.
function(kiv_posix_module target)
  cmake_parse_arguments(M "" "" "RESOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(data ${dir}/KivModuleResources.h)
  set(files)
  set(inputs)
  set(table)
  set(n 0)
  foreach(resource ${M_RESOURCES})
    string(REGEX MATCH "^([^:]+):([^=]+)=(.+)$" _ "${resource}")
    if(NOT CMAKE_MATCH_3)
      message(FATAL_ERROR "${target}: resource '${resource}' is not TYPE:NAME=file")
    endif()
    list(APPEND files ${CMAKE_MATCH_3})
    list(APPEND inputs "kKivResource${n}=${CMAKE_MATCH_3}")
    list(APPEND table "${CMAKE_MATCH_1}:${CMAKE_MATCH_2}:kKivResource${n}")
    math(EXPR n "${n} + 1")
  endforeach()
  list(JOIN inputs ";" inputs)
  list(JOIN table ";" table)
  add_custom_command(
    OUTPUT ${data}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${data} "-DINPUTS=${inputs}" "-DTABLE=${table}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
    COMMENT "Embedding the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${data})
  target_include_directories(${target} PRIVATE ${dir})
  set(map ${PROJECT_SOURCE_DIR}/cmake/KivModule.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# kiv_windows_module(TARGET HEADER resource-header DESCRIPTION text PRODUCT text
#                    RESOURCES TYPE:NAME=file ...)
# The resources go into the DLL's resource section with the module's name (IDS_PROJNAME
# of HEADER) and a version block that marks it self-registering; the DLL is named
# TARGET.dll and exports the entry points undecorated.
function(kiv_windows_module target)
  cmake_parse_arguments(M "" "HEADER;DESCRIPTION;PRODUCT" "RESOURCES" ${ARGN})
  set(KIV_RC_NAME ${target})
  set(KIV_RC_HEADER ${M_HEADER})
  set(KIV_RC_DESCRIPTION "${M_DESCRIPTION}")
  set(KIV_RC_PRODUCT "${M_PRODUCT}")
  set(KIV_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  string(REPLACE "." "," KIV_VERSION_COMMAS "${KIV_VERSION_DOTS}")
  set(KIV_RC_RESOURCES "")
  set(files ${M_HEADER})
  foreach(resource ${M_RESOURCES})
    string(REGEX MATCH "^([^:]+):([^=]+)=(.+)$" _ "${resource}")
    if(NOT CMAKE_MATCH_3)
      message(FATAL_ERROR "${target}: resource '${resource}' is not TYPE:NAME=file")
    endif()
    string(APPEND KIV_RC_RESOURCES "${CMAKE_MATCH_2} ${CMAKE_MATCH_1} \"${CMAKE_MATCH_3}\"\n")
    list(APPEND files ${CMAKE_MATCH_3})
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/KivModule.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${files}")
  set(def ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/KivModule.def.in ${def} @ONLY)
  target_sources(${target} PRIVATE ${rc} ${def})
  # The entry points are stdcall; the .def file names them undecorated.
  target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll")
endfunction()
