/*
 * libtavoshm: text access to the "/shm_tavo" shared-memory region.
 *
 * The region is created, sized and filled by a separate publisher process.
 * This library maps its first 18848 bytes on the first call that needs them
 * and reads or writes its fields as plain decimal text. A field is named by
 * its byte offset; consecutive fields are joined by commas.
 *
 * Usable from C99 and C++. All functions are plain C symbols. No function
 * allocates memory, throws, starts a thread or keeps a lock held on return.
 * The only output is one line on stderr, beginning "Error! SHM:", for each
 * failed attempt to attach the region.
 */
#ifndef TAVOSHM_H
#define TAVOSHM_H

#if defined(__GNUC__) || defined(__clang__)
#define TAVOSHM_API __attribute__((visibility("default")))
#else
#define TAVOSHM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The size of shm_read's answer buffer in bytes: an answer holds at most
 * TAVOSHM_ANSWER_SIZE - 2 characters and its NUL. A caller of shm_access_fnc
 * with a buffer this large gets an answer cut exactly where shm_read cuts it.
 */
#define TAVOSHM_ANSWER_SIZE 65536

/*
 * Reads `count` consecutive fields, starting with the field that begins
 * exactly at byte offset `addr`, and returns their value texts joined by
 * commas, e.g. "10,-3,0".
 *
 * - Integers are decimal; u8/u16 never show a sign; u64 up to 20 digits.
 * - Reals (f32 widened to double, and f64) as printf("%f"): six decimals,
 *   "-0.000000", "inf", "-inf", "nan", "-nan"; the decimal mark follows the
 *   process's LC_NUMERIC locale.
 * - Text fields give their bytes up to the first NUL, at most their width.
 *
 * The walk passes over reserved bytes and stops at the last field (offset
 * 18840) whatever count remains. The answer is cut at 65534 characters.
 *
 * Returns the empty text when `count` <= 0 (without attaching), when no
 * field begins at `addr`, or when the region cannot be attached.
 * The result points to a static buffer, the same on every call, valid until
 * the next shm_read. Do not free or write it. Not reentrant.
 */
TAVOSHM_API const char *shm_read(int addr, int count);

/*
 * Appends the value texts of `count` fields (at least one: a count of 0 or
 * less stands for 1) from the field at `addr`, each followed by a comma, to
 * the NUL-terminated text in `out`, a buffer of `size` bytes. Appends as
 * stradd does, so the text in `out` never exceeds size - 1 characters.
 * Attaches on demand; appends nothing if the region is unavailable, if no
 * field begins at `addr`, or if `out` is NULL. The result carries no
 * information. Safe to call from several threads with distinct buffers.
 */
TAVOSHM_API int shm_access_fnc(int addr, int count, char *out, int size);

/*
 * Bounded append: appends at most size - 1 - strlen(dst) characters of `src`
 * to `dst`, then a NUL (strncat with that limit). Leaves `dst` unchanged
 * when that limit is 0 or less, or when `dst` or `src` is NULL.
 * Returns `dst`.
 */
TAVOSHM_API char *stradd(char *dst, const char *src, int size);

/*
 * Writes the integer bank (i32 at 6144 + 4k) or the real bank (f64 at
 * 7168 + 8k), k from 0 to 255, from comma-separated items in `input`.
 *
 * `addr` may be any byte of the two banks (6144..9215): it selects the field
 * that holds that byte. At most `count` fields are written, never past the
 * end of the bank that `addr` lies in. Each item takes one field: integer
 * items as "%d" (a number outside the int range saturates), real items as
 * strtod reads them. An item that holds no number leaves its field as it
 * was. Surplus items are ignored; fields beyond the last item are kept.
 *
 * Returns 0 when done (also when nothing was written), 1 when `addr` is
 * outside 6144..9215 or `input` is NULL, 2 when the region cannot be
 * attached (checked first, whatever the other arguments).
 */
TAVOSHM_API int shm_write(int addr, int count, const char *input);

/*
 * Writes one of the two groups of the system block:
 *   (2048, 3):  text at 2048, text at 2080 (32 bytes each), i32 at 2112;
 *   (2116, 12): twelve u16 at 2116 + 2k, stored modulo 65536.
 * A text item is every byte up to the next comma; up to 31 bytes are stored
 * with a NUL after them (the rest of the field is untouched), a longer item
 * keeps its last 31 bytes. Integer items as for shm_write.
 *
 * Returns 0 when done, 1 for any other (addr, count) pair or a NULL `input`,
 * 2 when the region cannot be attached (checked first).
 */
TAVOSHM_API int shm_sys_write(int addr, int count, const char *input);

/*
 * Returns the library's version text "0,0,0,2" from a static buffer of its
 * own (apart from shm_read's). Never touches the region. Not reentrant.
 */
TAVOSHM_API const char *version_read(void);

/* Does nothing; lets a client's build check that it links. */
TAVOSHM_API void __dummy_func_for_compile_check(void);

/*
 * The loop counter of version_read: 0 at load, 4 after every call.
 * Define TAVOSHM_NO_I before including this header if a file-scope `i` of
 * your own would clash with this declaration.
 */
#ifndef TAVOSHM_NO_I
TAVOSHM_API extern int i;
#endif

#ifdef __cplusplus
}
#endif

#endif /* TAVOSHM_H */
