# The two versions, each from the one place that holds it:
# - the release's (TAVOSHM_VERSION), from VERSION at the root, which moves
#   with each release: project(VERSION) takes it, and from there the tools'
#   --version, the packages and the CMake and pkg-config files; the Python
#   package reads the same file (python/VERSION is a link to it), and the
#   packages' changelog must have an entry for it (cmake/packaging.cmake);
# - the library's own version text (TAVOSHM_LIBRARY_VERSION_TEXT), which
#   callers compare and which stays as it is whatever the release: the
#   numbers of version_read() in src/version.cpp, read here for the tools
#   that print the text without asking the library.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../VERSION TAVOSHM_VERSION LIMIT_COUNT 1 REGEX "^[0-9]+(\\.[0-9]+)*$")
if(NOT TAVOSHM_VERSION)
    message(FATAL_ERROR "VERSION holds no version (numbers joined by dots)")
endif()
set(library_version_source ${CMAKE_CURRENT_LIST_DIR}/../src/version.cpp)
set(library_version_pattern "^constexpr int version_numbers\\[\\] = {([0-9]+), ([0-9]+), ([0-9]+), ([0-9]+)}")
file(STRINGS ${library_version_source} library_version_line REGEX "${library_version_pattern}")
if(NOT library_version_line MATCHES "${library_version_pattern}")
    message(FATAL_ERROR "src/version.cpp holds no line 'constexpr int version_numbers[] = {N, N, N, N}'")
endif()
set(TAVOSHM_LIBRARY_VERSION_TEXT "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/../VERSION ${library_version_source})
