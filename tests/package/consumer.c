/* A client project of the installed tree: it compiles against the installed
 * header, links the installed library and calls it. */
#include <stdio.h>
#include <string.h>

#include <tavoshm.h>

int main(void) {
    __dummy_func_for_compile_check();
    /* A count of 0 answers at once and never touches the region. */
    if (strcmp(shm_read(6144, 0), "") != 0) return 1;
    printf("%s\n", version_read());
    return 0;
}
