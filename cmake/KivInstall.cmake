# cmake --install: the generated headers, the platform and object layer headers
# (include/kivcom, include/kivcom/atl) and the CMake package KivIOUnit with the targets
# KivIOUnit::com, ::uuid, ::atl, ::module and ::controller.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivIOUnit)

install(FILES ${KIV_GENERATED_DIR}/KivIOUnit.h ${KIV_GENERATED_DIR}/KivController.h
              ${KIV_GENERATED_DIR}/KivSimulator.h ${KIV_GENERATED_DIR}/KivIOUnit.tlb
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/idl/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.idl")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivcom FILES_MATCHING PATTERN "*.h")
# The object layer: mingw has no ATL either, so both targets install ours.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/atl/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivcom/atl FILES_MATCHING PATTERN "*.h")
install(TARGETS kivatl EXPORT KivIOUnitTargets)

if(WIN32)
  install(TARGETS kivfault kivcom EXPORT KivIOUnitTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/posix/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivcom)
  install(TARGETS kivcom EXPORT KivIOUnitTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS kivuuid EXPORT KivIOUnitTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The component modules are installed beside the programs (Windows) or libraries (POSIX)
# and imported as MODULE targets: load them, or register them.
if(WIN32)
  set(KIV_MODULE_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  set(KIV_MODULE_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
foreach(pair "KivIOUnit;module" "KivController;controller")
  list(GET pair 0 tgt)
  list(GET pair 1 name)
  set_target_properties(${tgt} PROPERTIES EXPORT_NAME ${name})
  install(TARGETS ${tgt} EXPORT KivIOUnitTargets LIBRARY DESTINATION ${KIV_MODULE_DESTINATION})
endforeach()

install(EXPORT KivIOUnitTargets NAMESPACE KivIOUnit:: DESTINATION ${KIV_INSTALL_CMAKEDIR})

file(WRITE ${CMAKE_BINARY_DIR}/KivIOUnitConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
if(NOT WIN32)
  find_dependency(Threads)
endif()
include("${CMAKE_CURRENT_LIST_DIR}/KivIOUnitTargets.cmake")
check_required_components(KivIOUnit)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/KivIOUnitConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KivIOUnitConfig.cmake INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KivIOUnitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KivIOUnitConfig.cmake
              ${CMAKE_BINARY_DIR}/KivIOUnitConfigVersion.cmake
        DESTINATION ${KIV_INSTALL_CMAKEDIR})
