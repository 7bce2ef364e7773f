/* Plays both sides in one process: it creates and fills the shared object, then makes the
   library's calls one by one and prints what each returns. The object has to exist at its full
   size before the first call, and it is unlinked at the end so that the next run can create it
   again. */
#define _POSIX_C_SOURCE 200809L
/* A client as users write one, after a stand-in publisher has created and
 * sized the region: reads, writes and reads back. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tavoshm.h"

static int publish_demo_region(void) {
    /* O_EXCL makes this fail when the object exists, so a running publisher's region is left
       alone. */
    int fd = shm_open("/shm_tavo", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ftruncate(fd, 18848) != 0) return -1;
    unsigned char *bytes = mmap(NULL, 18848, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) return -1;
    const char station[] = "demo-station";
    for (unsigned k = 0; k < sizeof station; ++k) bytes[0x0800 + k] = (unsigned char)station[k];
    close(fd);
    return 0;
}

int main(void) {
    if (publish_demo_region() != 0) {
        perror("demo: creating /shm_tavo");
        return 1;
    }
    printf("version             %s\n", version_read());
    printf("write 6144 x3       %d\n", shm_write(6144, 3, "10,-3,0"));
    printf("read 6144 x3        %s\n", shm_read(6144, 3));
    printf("write 7168 x2       %d\n", shm_write(7168, 2, "1.5,-2.25"));
    printf("read 7164 x3        %s\n", shm_read(7164, 3));
    printf("sys-write 2116 x12  %d\n", shm_sys_write(2116, 12, "-1,70000,7"));
    printf("read 2048 x6        %s\n", shm_read(2048, 6));
    shm_unlink("/shm_tavo");
    return 0;
}
