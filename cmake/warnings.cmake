# The project's compiler flags, set once: every target of ours links
# tavoshm_warnings (the tests too), and every target whose unused code the
# link should drop links tavoshm_sections.
add_library(tavoshm_warnings INTERFACE)
target_compile_options(tavoshm_warnings INTERFACE -Wall -Wextra -Wshadow)

add_library(tavoshm_sections INTERFACE)
target_compile_options(tavoshm_sections INTERFACE -ffunction-sections -fdata-sections)
