/*
 * A client as users write it: plain C99 against the installed header, linked
 * with -ltavoshm. It stands in for the publisher too: it creates and sizes
 * "/shm_tavo" and places field bytes itself (run it in a private /dev/shm),
 * then reads, writes and reads back through the library, and checks the
 * bytes that the writes left in the region.
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tavoshm.h>

/* The object must be as large as the region the library maps: a shorter one is refused, and reads
   would then give empty text. */
#define REGION_SIZE 18848

/* A failed check is counted and the run goes on, so one run reports all mismatches; main turns the
   count into the exit status. */
static int failures = 0;

static void expect_text(const char *what, const char *got, const char *want) {
    /* NULL is tested before strcmp, and replaced in the message, because neither strcmp nor "%s"
       accepts a null pointer. */
    if (got == NULL || strcmp(got, want) != 0) {
        fprintf(stderr, "FAIL %s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
        ++failures;
    }
}

static void expect_int(const char *what, long long got, long long want) {
    if (got != want) {
        fprintf(stderr, "FAIL %s: got %lld, want %lld\n", what, got, want);
        ++failures;
    }
}

static unsigned char *make_region(void) {
    /* O_EXCL makes the run stop if the object already exists, so it can't overwrite another
       publisher's data or pass on leftover bytes. */
    int fd = shm_open("/shm_tavo", O_RDWR | O_CREAT | O_EXCL, 0600);
    void *at;
    if (fd < 0) {
        perror("shm_open /shm_tavo");
        return NULL;
    }
    /* The bytes that ftruncate adds are zero, so fields that publish doesn't set read as 0 or as
       empty text. */
    if (ftruncate(fd, REGION_SIZE) != 0) {
        perror("ftruncate");
        return NULL;
    }
    at = mmap(NULL, REGION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* The mapping stays valid after its descriptor is closed. mmap reports failure as MAP_FAILED,
       which isn't NULL, so the return converts it for the caller. */
    close(fd);
    return at == MAP_FAILED ? NULL : (unsigned char *)at;
}

static void put(unsigned char *region, int offset, const void *bytes, size_t n) {
    /* A byte copy, because an offset need not suit the type: 18460 is no multiple of 8, yet a u64
       goes there. */
    memcpy(region + offset, bytes, n);
}

static void publish(unsigned char *region) {
    const int32_t ints[3] = {10, -3, 0};
    const double real = 1.5;
    const uint64_t big = UINT64_C(18446744073709551615);  /* a u64 on a 4-byte boundary */
    const uint64_t next = UINT64_C(0x0123456789ABCDEF);
    const float single = -0.25f;
    put(region, 6144, ints, sizeof ints);
    put(region, 7168, &real, sizeof real);
    put(region, 18460, &big, sizeof big);
    put(region, 18468, &next, sizeof next);
    put(region, 0x0710, &single, sizeof single);
    /* Ten bytes: the nine letters and the NUL that ends the text within its field. */
    put(region, 2048, "publisher", 10);
}

static void read_published(void) {
    expect_text("i32 bank", shm_read(6144, 3), "10,-3,0");
    expect_text("f64 bank", shm_read(7168, 1), "1.500000");
    expect_text("unaligned u64", shm_read(18460, 2), "18446744073709551615,81985529216486895");
    /* -0.25 and the other reals here are exact in binary, so their six decimals involve no
       rounding. */
    expect_text("f32", shm_read(0x0710, 1), "-0.250000");
    expect_text("text", shm_read(2048, 1), "publisher");
    /* 6145 lies inside the first i32 field, one byte past its start, and gives empty text, not a
       value read across two fields. */
    expect_text("no field there", shm_read(6145, 1), "");
    expect_text("count 0", shm_read(6144, 0), "");
}

static void write_and_read_back(const unsigned char *region) {
    int32_t stored_int;
    double stored_real;
    uint16_t stored_u16;

    expect_int("shm_write ints", shm_write(6144, 2, "42,-7"), 0);
    expect_text("ints read back", shm_read(6144, 3), "42,-7,0");
    /* Read through the client's own mapping, which shows that the write reached the shared object
       and not just the library's view of it. 6148 is the second i32, 6144 + 4. */
    memcpy(&stored_int, region + 6148, sizeof stored_int);
    expect_int("i32 bytes", stored_int, -7);

    expect_int("shm_write real", shm_write(7168 + 8, 1, "-2.25"), 0);
    expect_text("real read back", shm_read(7168, 2), "1.500000,-2.250000");
    memcpy(&stored_real, region + 7176, sizeof stored_real);
    expect_int("f64 bytes", stored_real == -2.25, 1);

    expect_int("shm_write outside the banks", shm_write(100, 1, "1"), 1);

    expect_int("shm_sys_write texts", shm_sys_write(2048, 3, "alpha,beta,-5"), 0);
    expect_text("texts read back", shm_read(2048, 3), "alpha,beta,-5");
    /* A u16 field takes the low 16 bits of its item: 65535 fits, and 65536 becomes 0. */
    expect_int("shm_sys_write u16", shm_sys_write(2116, 12, "1,2,3,4,5,6,7,8,9,10,65535,65536"), 0);
    expect_text("u16 read back", shm_read(2116, 12), "1,2,3,4,5,6,7,8,9,10,65535,0");
    /* Twenty bytes on is the eleventh field, at two bytes each, which holds 65535. */
    memcpy(&stored_u16, region + 2116 + 20, sizeof stored_u16);
    expect_int("u16 bytes", stored_u16, 65535);
    /* The group at 2048 is written only with its full count of 3; a count of 2 names no group and
       stores nothing. */
    expect_int("shm_sys_write other group", shm_sys_write(2048, 2, "x,y"), 1);
}

static void other_exports(void) {
    char out[16] = "x:";
    char small[8] = "ab";

    /* Relies on the 42 and -7 that write_and_read_back left in the bank, so it must run after it. */
    shm_access_fnc(6144, 2, out, (int)sizeof out);
    expect_text("shm_access_fnc", out, "x:42,-7,");
    expect_int("stradd returns dst", stradd(small, "cdefghij", (int)sizeof small) == small, 1);
    /* Eight bytes hold "ab", five more letters and the NUL; "hij" is dropped. */
    expect_text("stradd bounded", small, "abcdefg");

    expect_text("version_read", version_read(), "0,0,0,2");
    /* version_read uses the exported i as its loop counter, and four version numbers leave it at
       4. */
    expect_int("i after version_read", i, 4);
    __dummy_func_for_compile_check();
}

int main(void) {
    unsigned char *region = make_region();
    if (region == NULL) return 2;
    /* Checked before any call into the library, since version_read changes i. */
    expect_int("i at load", i, 0);
    publish(region);
    read_published();
    write_and_read_back(region);
    other_exports();
    if (failures) return 1;
    printf("c99 client: all checks passed\n");
    return 0;
}
