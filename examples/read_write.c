/*
 * Writes three fields of the integer bank and reads them back, then reads two
 * fields of the real bank: the README's C example. Build it with
 * `cc read_write.c -ltavoshm`, or with the CMakeLists.txt beside it.
 */
#include <stdio.h>
#include <tavoshm.h>

int main(void) {
    /* Three i32 fields of the integer bank, from offset 6144. */
    if (shm_write(6144, 3, "10,-3,0") != 0) return 1;
    printf("%s\n", shm_read(6144, 3));          /* 10,-3,0 */
    printf("%s\n", shm_read(7168, 2));          /* two f64, e.g. 1.500000,-2.250000 */
    return 0;
}
