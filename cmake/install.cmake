# Install rules: the library, its header, a CMake package giving the target
# tavoshm::tavoshm, and a pkg-config file. Each rule names the component, and
# so the Debian package, it belongs to (cmake/packaging.cmake): runtime (the
# library), development (header, CMake package, pkg-config file), tools, and
# python (the module, for the Debian packages only: elsewhere pip installs it).
include(CMakePackageConfigHelpers)

set(TAVOSHM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavoshm)

install(TARGETS tavoshm EXPORT tavoshmTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
set_property(GLOBAL APPEND PROPERTY tavoshm_binaries_runtime tavoshm)
install(FILES ${PROJECT_SOURCE_DIR}/include/tavoshm.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT tavoshmTargets NAMESPACE tavoshm:: DESTINATION ${TAVOSHM_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tavoshmConfig.cmake.in
    ${PROJECT_BINARY_DIR}/tavoshmConfig.cmake INSTALL_DESTINATION ${TAVOSHM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavoshmConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavoshmConfig.cmake ${PROJECT_BINARY_DIR}/tavoshmConfigVersion.cmake
    DESTINATION ${TAVOSHM_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds its tree from where it lies (${pcfiledir}), so that
# an install, a staged tree or an unpacked archive works wherever it is put.
# Folders given as absolute paths stay as given, and so do the system's own
# (a /usr install, as the Debian packages are), which pkg-config then leaves
# out of what it prints, as for every package of the system.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set(PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
    file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${pc_dir} ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
        set(PC_${dir} ${CMAKE_INSTALL_${dir}})
    else()
        set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavoshm.pc.in ${PROJECT_BINARY_DIR}/tavoshm.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavoshm.pc DESTINATION ${pc_dir} COMPONENT development)

# The license beside a plain install and in the archive; each Debian package
# carries it in its own copyright file instead.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# Where Debian's python3 imports modules from (/usr/lib/python3/dist-packages),
# laid out as pip lays it out (python/setup.py): a package, tavoshm/, whose
# stubs a type checker takes only beside its empty py.typed marker.
set(python_package lib/python3/dist-packages/tavoshm)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/py.typed CONTENT "")
install(FILES ${PROJECT_SOURCE_DIR}/python/tavoshm.py RENAME __init__.py
    DESTINATION ${python_package} COMPONENT python EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/python/tavoshm.pyi RENAME __init__.pyi
    DESTINATION ${python_package} COMPONENT python EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/python/py.typed
    DESTINATION ${python_package} COMPONENT python EXCLUDE_FROM_ALL)
