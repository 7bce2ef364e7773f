# Packages of the installed tree, made in the build tree with CPack:
#   cpack -G DEB    one Debian package per component below, for the target's
#                   architecture (configure with -DCMAKE_INSTALL_PREFIX=/usr)
#   cpack -G TGZ    one archive of the whole install (the default)
# into build/packages/. Each Debian package's Depends is what its binaries
# need, computed when the package is made (cmake/deb_depends.cmake): every
# needed library named through TAVOSHM_DEB_LIBRARY_PACKAGES, the C library's
# minimum version from the symbol versions the binaries require.
#
# A further package: install its files with COMPONENT <name> (a tool through
# tavoshm_tool() in tools/CMakeLists.txt), add a tavoshm_deb_package() below,
# and name the libraries its binaries need in TAVOSHM_DEB_LIBRARY_PACKAGES;
# give it its row in tests/package/check_debs.py, and the Debian 11
# development package of each library it links in tools/debian-packages.sh
# (build_depends). The package stage then builds, checks, installs, uses and
# purges it with the others.
# Control files (triggers, maintainer scripts, ...) and a lintian-overrides
# file of a package lie in cmake/debian/<package>/; a package that ships a
# service (tavoshm_service()) gets the maintainer scripts that start, stop
# and forget it from cmake/debian/service.*.in.
#
# The packages for Debian 11 devices, which run on every later release too:
# tools/debian-packages.sh ARCH (cmake/debian11.cmake).

set(TAVOSHM_PACKAGE_CONTACT "libtavoshm developers <libtavoshm@example.org>" CACHE STRING
    "Maintainer of the packages (Name <address>)")

# "soname|package[|version prefix]": the package that ships a needed library.
# With a version prefix (GLIBC_), the package's minimum version is the highest
# such symbol version that the binaries require of its libraries.
set(TAVOSHM_DEB_LIBRARY_PACKAGES
    "libc.so.6|libc6|GLIBC_" "libm.so.6|libc6|GLIBC_" "librt.so.1|libc6|GLIBC_"
    "libpthread.so.0|libc6|GLIBC_" "libdl.so.2|libc6|GLIBC_"
    "ld-linux-x86-64.so.2|libc6|GLIBC_" "ld-linux-armhf.so.3|libc6|GLIBC_" "ld-linux-aarch64.so.1|libc6|GLIBC_"
    "libtavoshm.so|libtavoshm (= ${PROJECT_VERSION})"
    "libmosquitto.so.1|libmosquitto1|MOSQ_"
    "libmicrohttpd.so.12|libmicrohttpd12" "libcrypt.so.1|libcrypt1" "libz.so.1|zlib1g"
    "libmodbus.so.5|libmodbus5")

# The Debian architecture of the target, from the compiler's GNU triplet.
find_program(TAVOSHM_DPKG_ARCHITECTURE dpkg-architecture)
if(NOT TAVOSHM_DEB_ARCHITECTURE AND TAVOSHM_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND ${TAVOSHM_DPKG_ARCHITECTURE} -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(TAVOSHM_DEB_ARCHITECTURE ${deb_architecture} CACHE STRING "Debian architecture of the packages")
endif()

# The machine-readable copyright file of every package: the license's text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
set(copyright_holder ${CMAKE_MATCH_1})
string(REGEX REPLACE "^.*Copyright[^\n]*\n\n" "" license_text "${license}")
string(STRIP "${license_text}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REGEX REPLACE "\n" "\n " license_text " ${license_text}")
set(copyright_file ${PROJECT_BINARY_DIR}/debian/copyright)
file(WRITE ${copyright_file}
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: libtavoshm\n"
    "Comment: The MIT license, which this format names Expat.\n\n"
    "Files: *\nCopyright: ${copyright_holder}\nLicense: Expat\n${license_text}\n")

# The packages' changelog, one entry per release, the newest on top: a
# release's step is its number in VERSION and its entry here, with that
# number and the date (and the documentation's table of the packages written
# anew: tests/package/depends_table.py --write). A VERSION that the newest
# entry does not name stops the configuration.
find_program(TAVOSHM_GZIP gzip)
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog newest_entry LIMIT_COUNT 1)
string(FIND "${newest_entry}" "tavoshm (${PROJECT_VERSION}) " newest_at)
if(NOT newest_at EQUAL 0)
    string(REGEX MATCH "^[^ ]+ \\([^)]*\\)" newest_entry "${newest_entry}")
    message(FATAL_ERROR "cmake/debian/changelog's newest entry is '${newest_entry}', not one for "
                        "version ${PROJECT_VERSION} (VERSION): add the release's entry on top")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog COPYONLY)
set(changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
execute_process(COMMAND ${TAVOSHM_GZIP} -9n -c INPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${changelog})

set(deb_components "")
set(deb_binaries_file "")

set(deb_multi_arch "")

# tavoshm_deb_package(COMPONENT NAME name SECTION section SUMMARY "one line"
#                     DESCRIPTION "line" "line" ... [ARCHITECTURE all] [DEPENDS "..."]
#                     [MULTI_ARCH same])
# The description's lines stand as given (at most 80 columns, no semicolon).
# DEPENDS adds to what the component's binaries need. MULTI_ARCH same: the
# package of each architecture installs beside the others (every file it
# shares with them is the same on all).
macro(tavoshm_deb_package component)
    cmake_parse_arguments(deb "" "NAME;SECTION;SUMMARY;ARCHITECTURE;DEPENDS;MULTI_ARCH" "DESCRIPTION" ${ARGN})
    if(deb_MULTI_ARCH)
        list(APPEND deb_multi_arch "${deb_NAME}=${deb_MULTI_ARCH}")
    endif()
    string(TOUPPER ${component} deb_upper)
    list(APPEND deb_components ${component})
    set(CPACK_DEBIAN_${deb_upper}_PACKAGE_NAME ${deb_NAME})
    set(CPACK_DEBIAN_${deb_upper}_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_${deb_upper}_PACKAGE_SECTION ${deb_SECTION})
    list(JOIN deb_DESCRIPTION "\n" deb_description)
    set(CPACK_DEBIAN_${deb_upper}_DESCRIPTION "${deb_SUMMARY}\n${deb_description}")
    if(deb_ARCHITECTURE)
        set(CPACK_DEBIAN_${deb_upper}_PACKAGE_ARCHITECTURE ${deb_ARCHITECTURE})
    endif()
    set(CPACK_TAVOSHM_${deb_upper}_DEPENDS "${deb_DEPENDS}")
    get_property(deb_binaries GLOBAL PROPERTY tavoshm_binaries_${component})
    list(TRANSFORM deb_binaries REPLACE "(.+)" "$<TARGET_FILE:\\1>")
    string(APPEND deb_binaries_file "set(CPACK_TAVOSHM_${deb_upper}_BINARIES \"${deb_binaries}\")\n")

    install(FILES ${copyright_file} ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_NAME}
        COMPONENT ${component} EXCLUDE_FROM_ALL)
    set(deb_extra ${PROJECT_SOURCE_DIR}/cmake/debian/${deb_NAME})
    if(EXISTS ${deb_extra}/lintian-overrides)
        install(FILES ${deb_extra}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${deb_NAME} COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
    file(GLOB deb_control ${deb_extra}/*)
    list(REMOVE_ITEM deb_control ${deb_extra}/lintian-overrides)
    # A package that ships systemd units (tavoshm_service() in
    # tools/CMakeLists.txt) looks after them with the maintainer scripts
    # that every such package shares, filled with its units.
    get_property(deb_units GLOBAL PROPERTY tavoshm_units_${component})
    if(deb_units)
        list(JOIN deb_units " " service_units)
        foreach(script postinst prerm postrm)
            if(EXISTS ${deb_extra}/${script})
                message(FATAL_ERROR "${deb_NAME} ships a systemd unit, whose ${script} is "
                                    "cmake/debian/service.${script}.in: ${deb_extra}/${script} can't stand beside it")
            endif()
            set(deb_script ${PROJECT_BINARY_DIR}/debian/${deb_NAME}/${script})
            configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/service.${script}.in ${deb_script} @ONLY)
            list(APPEND deb_control ${deb_script})
        endforeach()
    endif()
    set(CPACK_DEBIAN_${deb_upper}_PACKAGE_CONTROL_EXTRA ${deb_control})
endmacro()

tavoshm_deb_package(runtime NAME libtavoshm SECTION libs
    SUMMARY "text access to the /shm_tavo shared-memory region"
    DESCRIPTION
        "libtavoshm gives client programs text access to the fixed-layout POSIX"
        "shared-memory region /shm_tavo, which a separate publisher process creates"
        "and fills: a field is named by its byte offset, reads give the fields'"
        "decimal texts joined by commas, and writes take comma-separated text."
        "This package holds the shared library."
    MULTI_ARCH same)
tavoshm_deb_package(development NAME libtavoshm-dev SECTION libdevel
    SUMMARY "text access to the /shm_tavo shared-memory region - development files"
    DESCRIPTION
        "The header tavoshm.h, a CMake package (find_package(tavoshm) gives the"
        "target tavoshm::tavoshm) and a pkg-config file (tavoshm), for building"
        "clients of libtavoshm."
    DEPENDS "libtavoshm (= ${PROJECT_VERSION})"
    MULTI_ARCH same)
tavoshm_deb_package(tools NAME tavoshm-tools SECTION utils
    SUMMARY "command-line tools for the /shm_tavo shared-memory region"
    DESCRIPTION
        "tavoshm reads, writes, dumps and watches the fields of the /shm_tavo"
        "region through libtavoshm, and tells what a client would meet there."
        "tavoshm-publisher stands in for the real publisher, so that clients can"
        "be tried without it.")
# The bridge is built only where libmosquitto is found (tools/mqtt/).
if(TARGET tavoshm_mqtt)
    tavoshm_deb_package(mqtt NAME tavoshm-mqtt SECTION net
        SUMMARY "bridge from the /shm_tavo shared-memory region to an MQTT broker"
        DESCRIPTION
            "tavoshm-mqtt publishes the fields of the /shm_tavo region to an MQTT"
            "broker as they change, one retained topic per field, and takes writes"
            "from the broker only when told to. It speaks MQTT 3.1.1 and 5, with TLS"
            "and a password read from a file or the environment.")
endif()
# The web view is built only where libmicrohttpd is found (tools/http/); its
# page plots with Debian's Chart.js.
if(TARGET tavoshm_http)
    tavoshm_deb_package(http NAME tavoshm-http SECTION net
        SUMMARY "web view and Prometheus endpoint for the /shm_tavo shared-memory region"
        DESCRIPTION
            "tavoshm-http serves the fields of the /shm_tavo region over HTTP: a page"
            "with a live table of every field and plots of the ones clicked, the"
            "values as JSON and as Server-Sent Events, and Prometheus metrics. It"
            "listens on loopback unless told otherwise, and takes writes only when"
            "told to, from users with bcrypt credentials, with TLS if asked."
        DEPENDS "libjs-chart.js")
endif()
# The Modbus server is built only where libmodbus is found (tools/modbus/).
if(TARGET tavoshm_modbus)
    tavoshm_deb_package(modbus NAME tavoshm-modbus SECTION net
        SUMMARY "Modbus TCP server for the /shm_tavo shared-memory region"
        DESCRIPTION
            "tavoshm-modbus serves every numeric field of the /shm_tavo region as"
            "Modbus registers at addresses the layout alone gives, for PLCs, HMIs"
            "and SCADA systems; --register-map prints them as CSV with the word order"
            "and the field map's names. It listens on loopback unless told otherwise,"
            "limits clients by network, and takes writes of whole writable fields"
            "only when told to.")
endif()
tavoshm_deb_package(python NAME python3-tavoshm SECTION python ARCHITECTURE all
    SUMMARY "text access to the /shm_tavo shared-memory region - Python 3 module"
    DESCRIPTION
        "The tavoshm module wraps libtavoshm with ctypes: read(), write(),"
        "sys_write() and version(), safe to call from any number of threads."
    DEPENDS "python3, libtavoshm (>= ${PROJECT_VERSION})")

set(CPACK_PACKAGE_NAME tavoshm)
set(CPACK_PACKAGE_VENDOR tavoshm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAVOSHM_PACKAGE_CONTACT})
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TAVOSHM_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_TAVOSHM_DEB_COMPONENTS ${deb_components})
set(CPACK_TAVOSHM_LIBRARY_PACKAGES ${TAVOSHM_DEB_LIBRARY_PACKAGES})
set(CPACK_TAVOSHM_OBJDUMP ${CMAKE_OBJDUMP})
# The binaries' paths are known only at generate time.
set(CPACK_TAVOSHM_BINARIES_FILE ${PROJECT_BINARY_DIR}/debian/binaries.cmake)
file(GENERATE OUTPUT ${CPACK_TAVOSHM_BINARIES_FILE} CONTENT "${deb_binaries_file}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb_depends.cmake)
# CPack writes no Multi-Arch field: added to the packages once they are made.
set(CPACK_TAVOSHM_MULTI_ARCH ${deb_multi_arch})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_multi_arch.cmake)
include(CPack)
