#!/usr/bin/env python3
"""A Python client as users write it: only the standard library's ctypes.

Loads libtavoshm.so (path as the first argument), declares every export with
the argument and result types of tavoshm.h, stands in for the publisher by
creating and filling /shm_tavo itself (run it in a private /dev/shm), and
checks what the library reads and writes.
"""
import ctypes
import mmap
import os
import struct
import sys

from region_facts import OBJECT_NAME, REGION_SIZE  # generated from the region's map

SHM_PATH = "/dev/shm" + OBJECT_NAME  # where the C library keeps it

failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def load(path):
    lib = ctypes.CDLL(path)
    c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
    lib.shm_read.argtypes = [c_int, c_int]
    lib.shm_read.restype = c_char_p
    lib.shm_access_fnc.argtypes = [c_int, c_int, c_char_p, c_int]
    lib.shm_access_fnc.restype = c_int
    # stradd returns its dst: keep it an address to compare with the buffer.
    lib.stradd.argtypes = [c_char_p, c_char_p, c_int]
    lib.stradd.restype = ctypes.c_void_p
    for writer in (lib.shm_write, lib.shm_sys_write):
        writer.argtypes = [c_int, c_int, c_char_p]
        writer.restype = c_int
    lib.version_read.argtypes = []
    lib.version_read.restype = c_char_p
    probe = getattr(lib, "__dummy_func_for_compile_check")
    probe.argtypes = []
    probe.restype = None
    return lib


def make_region():
    fd = os.open(SHM_PATH, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.ftruncate(fd, REGION_SIZE)
        return mmap.mmap(fd, REGION_SIZE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
    finally:
        os.close(fd)


def publish(region):
    struct.pack_into("<3i", region, 6144, 10, -3, 0)
    struct.pack_into("<d", region, 7168, 1.5)
    struct.pack_into("<2Q", region, 18460, 2**64 - 1, 0x0123456789ABCDEF)  # on a 4-byte boundary
    struct.pack_into("<f", region, 0x0710, -0.25)
    region[2048:2048 + 10] = b"publisher\0"


def check_reads(lib):
    expect("i32 bank", lib.shm_read(6144, 3), b"10,-3,0")
    expect("f64 bank", lib.shm_read(7168, 1), b"1.500000")
    expect("unaligned u64", lib.shm_read(18460, 2), b"18446744073709551615,81985529216486895")
    expect("f32", lib.shm_read(0x0710, 1), b"-0.250000")
    expect("text", lib.shm_read(2048, 1), b"publisher")
    expect("no field there", lib.shm_read(6145, 1), b"")
    expect("negative count", lib.shm_read(6144, -1), b"")


def check_writes(lib, region):
    expect("shm_write ints", lib.shm_write(6144, 2, b"42,-7"), 0)
    expect("ints read back", lib.shm_read(6144, 3), b"42,-7,0")
    expect("i32 bytes", struct.unpack_from("<i", region, 6148)[0], -7)
    expect("shm_write real", lib.shm_write(7176, 1, b"-2.25"), 0)
    expect("real read back", lib.shm_read(7168, 2), b"1.500000,-2.250000")
    expect("f64 bytes", struct.unpack_from("<d", region, 7176)[0], -2.25)
    expect("shm_write outside the banks", lib.shm_write(100, 1, b"1"), 1)
    expect("shm_write without text", lib.shm_write(6144, 1, None), 1)
    expect("shm_sys_write texts", lib.shm_sys_write(2048, 3, b"alpha,beta,-5"), 0)
    expect("texts read back", lib.shm_read(2048, 3), b"alpha,beta,-5")
    expect("shm_sys_write u16", lib.shm_sys_write(2116, 12, b"1,2,3,4,5,6,7,8,9,10,65535,65536"), 0)
    expect("u16 read back", lib.shm_read(2116, 12), b"1,2,3,4,5,6,7,8,9,10,65535,0")
    expect("u16 bytes", struct.unpack_from("<H", region, 2136)[0], 65535)
    expect("shm_sys_write other group", lib.shm_sys_write(2048, 2, b"x,y"), 1)


def check_other_exports(lib):
    out = ctypes.create_string_buffer(b"x:", 16)
    expect("shm_access_fnc result", lib.shm_access_fnc(6144, 2, out, len(out)), 0)
    expect("shm_access_fnc text", out.value, b"x:42,-7,")
    small = ctypes.create_string_buffer(b"ab", 8)
    expect("stradd returns dst", lib.stradd(small, b"cdefghij", len(small)), ctypes.addressof(small))
    expect("stradd bounded", small.value, b"abcdefg")
    expect("version_read", lib.version_read(), b"0,0,0,2")
    expect("i after version_read", ctypes.c_int.in_dll(lib, "i").value, 4)
    expect("probe", getattr(lib, "__dummy_func_for_compile_check")(), None)


def main():
    lib = load(sys.argv[1])
    expect("i at load", ctypes.c_int.in_dll(lib, "i").value, 0)
    region = make_region()
    publish(region)
    check_reads(lib)
    check_writes(lib, region)
    check_other_exports(lib)
    for failure in failures:
        print("FAIL", failure, file=sys.stderr)
    if failures:
        return 1
    print("ctypes client: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
