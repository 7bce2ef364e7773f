# The library's sources and what they are compiled with, for the library
# itself (src/CMakeLists.txt) and for the builds that compile them straight
# into their targets (the fuzz targets, the exactness tests).
set(tavoshm_src ${CMAKE_CURRENT_LIST_DIR})
set(TAVOSHM_LIBRARY_SOURCES
    ${tavoshm_src}/attach.cpp
    ${tavoshm_src}/fixed6.cpp
    ${tavoshm_src}/integer_text.cpp
    ${tavoshm_src}/items.cpp
    ${tavoshm_src}/read.cpp
    ${tavoshm_src}/run_index.cpp
    ${tavoshm_src}/value_text.cpp
    ${tavoshm_src}/version.cpp
    ${tavoshm_src}/write.cpp)
set(TAVOSHM_LIBRARY_DEFINITIONS _GNU_SOURCE _FILE_OFFSET_BITS=64)
