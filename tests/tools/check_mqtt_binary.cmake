# The bridge's needed libraries: libtavoshm, libmosquitto and the C library
# (with its dynamic loader, which the static C++ runtime's unwinder and
# thread-local storage call into), and no C++ runtime or libgcc_s, which it
# carries inside.
execute_process(COMMAND ${READELF} -d --wide ${BRIDGE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${READELF} -d ${BRIDGE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" lines "${dynamic}")
set(needed "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" library "${line}")
    if(NOT library MATCHES "^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
        list(APPEND needed ${library})
    endif()
endforeach()
list(SORT needed)
if(NOT needed STREQUAL "libc.so.6;libmosquitto.so.1;libtavoshm.so")
    message(FATAL_ERROR "${BRIDGE} needs [${needed}] besides the loader, not [libc.so.6;libmosquitto.so.1;libtavoshm.so]")
endif()
message(STATUS "${BRIDGE} needs ${needed} and the loader: ok")
