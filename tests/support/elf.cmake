# Reading a built binary's facts with the toolchain's readelf, nm and
# objdump, for the tests' binary checks (tests/check_binary.cmake,
# tests/tools/check_needed.cmake). Deliberately apart from the build's own
# reading of Depends (cmake/deb_depends.cmake): the tests check the build
# rather than share its code.

# The output of a command, which must succeed.
function(elf_run out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# From a `readelf -d -l --wide` dump: the needed libraries, sorted; the
# soname ("" without one); and the program interpreter's file name ("" for
# a shared object).
function(elf_dynamic dump needed_out soname_out interpreter_out)
    string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" lines "${dump}")
    set(needed "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" library "${line}")
        list(APPEND needed ${library})
    endforeach()
    list(SORT needed)
    set(soname "")
    if(dump MATCHES "\\(SONAME\\)[^\n]*\\[([^]]*)\\]")
        set(soname ${CMAKE_MATCH_1})
    endif()
    set(interpreter "")
    if(dump MATCHES "Requesting program interpreter: [^]]*/([^]/]+)\\]")
        set(interpreter ${CMAKE_MATCH_1})
    endif()
    set(${needed_out} "${needed}" PARENT_SCOPE)
    set(${soname_out} "${soname}" PARENT_SCOPE)
    set(${interpreter_out} "${interpreter}" PARENT_SCOPE)
endfunction()
