# Makes a tool's man page from its own --help and --version with help2man,
# compressed as installed man pages are. A tool of several commands gets a
# COMMANDS section from each command's --help, in the order its overview
# lists them. Run at build time:
#   cmake -DTOOL=path -DNAME=name -DSUMMARY="one line" -DHELP2MAN=path
#         -DGZIP=path -DOUTPUT=name.1.gz [-DEMULATOR="words"] -P man_page.cmake
# With EMULATOR (a cross build) the tool runs through it.
get_filename_component(work ${OUTPUT} DIRECTORY)
set(work ${work}/${NAME}.work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# help2man runs the program it is given: a wrapper under the tool's name,
# which also gives the usage line the capital that help2man looks for.
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
list(JOIN emulator " " runner)
file(WRITE ${work}/${NAME} "#!/bin/sh\nout=$(${runner} '${TOOL}' \"$@\") || exit\nprintf '%s\\n' \"$out\" | sed '1s/^usage:/Usage:/'\n")
file(CHMOD ${work}/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

function(tool_output out)
    execute_process(COMMAND ${work}/${NAME} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${NAME} ${ARGN} exited with ${status}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff reads a backslash, and a dot or an apostrophe that begins a line, as
# its own.
function(as_roff out text)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

tool_output(overview --help)
set(include "")
if(overview MATCHES "\ncommands:\n(([^\n]+\n)+)")
    string(REGEX MATCHALL "\n  [^ \n]+" commands "\n${CMAKE_MATCH_1}")
    set(include_file ${work}/commands.h2m)
    set(include --include=${include_file})
    file(WRITE ${include_file} "[COMMANDS]\n")
    foreach(command IN LISTS commands)
        string(STRIP "${command}" command)
        tool_output(help ${command} --help)
        string(REGEX REPLACE "^Usage: ([^\n]*)\n\n" "" body "${help}")
        as_roff(synopsis "${CMAKE_MATCH_1}")
        as_roff(body "${body}")
        file(APPEND ${include_file} ".SS \"${synopsis}\"\n.nf\n${body}.fi\n")
    endforeach()
endif()

execute_process(
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY} ${include}
            --output=${work}/${NAME}.1 ${work}/${NAME}
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${NAME}")
endif()
# help2man fills the overview's list of commands into one paragraph: keep a
# command a line.
file(READ ${work}/${NAME}.1 page)
string(REGEX REPLACE "(\n\\.SS \"commands:\"\n\\.IP\n)(([^.\n][^\n]*\n)+)" "\\1.nf\n\\2.fi\n" page "${page}")
file(WRITE ${work}/${NAME}.1 "${page}")
execute_process(COMMAND ${GZIP} -9nf ${work}/${NAME}.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${NAME}.1")
endif()
file(RENAME ${work}/${NAME}.1.gz ${OUTPUT})
file(REMOVE_RECURSE ${work})
