# What `cmake --install` puts under the prefix: the shared library, its
# header, the krelsub tool and its manual page, a pkg-config file and a
# CMake package (find_package(KrelSubAPI) -> KrelSubAPI::KrelSubAPI).
# tests/install_check.sh builds the README's example against them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(KrelSubAPI PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The installed tool finds the installed library wherever the prefix is.
set_target_properties(krelsub PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS KrelSubAPI EXPORT KrelSubAPITargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/KrelSubAPI.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS krelsub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/krelsub.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(krel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KrelSubAPI)
install(EXPORT KrelSubAPITargets NAMESPACE KrelSubAPI:: DESTINATION ${krel_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KrelSubAPIConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KrelSubAPIConfig.cmake INSTALL_DESTINATION ${krel_cmake_dir})
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KrelSubAPIConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KrelSubAPIConfig.cmake
              ${CMAKE_BINARY_DIR}/KrelSubAPIConfigVersion.cmake
        DESTINATION ${krel_cmake_dir})

# From libdir/pkgconfig up to the prefix: one ".." per part of the libdir.
string(REGEX REPLACE "[^/]+" ".." KREL_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/KrelSubAPI.pc.in ${CMAKE_BINARY_DIR}/KrelSubAPI.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/KrelSubAPI.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
