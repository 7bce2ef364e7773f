# Install rules: the library, its header, a CMake package giving the target
# tavoshm::tavoshm, and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TAVOSHM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavoshm)

install(TARGETS tavoshm EXPORT tavoshmTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavoshm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tavoshmTargets NAMESPACE tavoshm:: DESTINATION ${TAVOSHM_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavoshmConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavoshmConfig.cmake INSTALL_DESTINATION ${TAVOSHM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavoshmConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavoshmConfig.cmake ${PROJECT_BINARY_DIR}/tavoshmConfigVersion.cmake
    DESTINATION ${TAVOSHM_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/tavoshm.pc.in ${PROJECT_BINARY_DIR}/tavoshm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavoshm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# A binary archive of the installed tree: cpack -G TGZ in the build tree.
set(CPACK_PACKAGE_NAME tavoshm)
set(CPACK_PACKAGE_VENDOR tavoshm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
