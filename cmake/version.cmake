# The project's version, from the one file that holds it (VERSION at the
# root): project(VERSION) takes it, and from there the library's version
# text, the tools' --version, the packages and the changelog's newest entry.
# The Python package reads the same file (python/VERSION is a link to it).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../VERSION TAVOSHM_VERSION LIMIT_COUNT 1 REGEX "^[0-9]+(\\.[0-9]+)*$")
if(NOT TAVOSHM_VERSION)
    message(FATAL_ERROR "VERSION holds no version (numbers joined by dots)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
