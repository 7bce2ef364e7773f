# Run by cpack once the packages are made (CPACK_POST_BUILD_SCRIPTS): each
# Debian package named in CPACK_TAVOSHM_MULTI_ARCH ("package=same") gets its
# Multi-Arch field, which CPack does not write. The package is unpacked with
# its control files, given the field and built again, owned by root as before.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_TAVOSHM_MULTI_ARCH)
    return()
endif()
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND ${dpkg_deb} -f ${deb} Package OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE
        COMMAND_ERROR_IS_FATAL ANY)
    foreach(entry IN LISTS CPACK_TAVOSHM_MULTI_ARCH)
        if(NOT entry MATCHES "^${name}=(.+)$")
            continue()
        endif()
        set(work ${deb}.multi-arch)
        file(REMOVE_RECURSE ${work})
        execute_process(COMMAND ${dpkg_deb} --raw-extract ${deb} ${work} COMMAND_ERROR_IS_FATAL ANY)
        file(READ ${work}/DEBIAN/control control)
        string(REGEX REPLACE "\nDescription:" "\nMulti-Arch: ${CMAKE_MATCH_1}\nDescription:" control "${control}")
        file(WRITE ${work}/DEBIAN/control "${control}")
        execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip --build ${work} ${deb}
            OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE_RECURSE ${work})
    endforeach()
endforeach()
