"""Text access to the "/shm_tavo" shared-memory region, over libtavoshm.

A field is named by its byte offset; a read gives the values of `count`
consecutive fields joined by commas, and the writers take comma-separated
text. The functions are thin ctypes wrappers of the library's exports:

    >>> import tavoshm
    >>> tavoshm.write(6144, 3, "10,-3,0")
    0
    >>> tavoshm.read(6144, 3)
    '10,-3,0'

The library is found, in this order, at the path in $TAVOSHM_LIBRARY, as
libtavoshm.so next to this module, or by the system's loader (LD_LIBRARY_PATH,
the ld.so cache). It is loaded on the first call.

Texts cross the boundary as bytes: str arguments are encoded as UTF-8, and
answers are decoded as UTF-8 with "surrogateescape", so a text field holding
bytes that are no UTF-8 reads back losslessly (encode the answer with the same
error handler to get the bytes). The region is shared without any lock: a
read that spans several fields is no snapshot.

Every function may be called from any number of threads at once. The
library's shm_read and version_read answer in static buffers of its own,
which ctypes would let threads overwrite while they run without the GIL, so
read() walks the fields into a buffer of each call's own (through
shm_access_fnc, with the answer shm_read gives) and version() holds a lock.
C code in the same process that calls version_read itself is outside that
lock.
"""

import ctypes
import os
import threading

__all__ = ["read", "write", "sys_write", "version", "OK", "REFUSED", "UNAVAILABLE"]

#: Results of write() and sys_write().
OK = 0            # done (also when nothing was written)
REFUSED = 1       # an offset and count that the writer does not take
UNAVAILABLE = 2   # the region can't be attached

_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1
_ANSWER_SIZE = 65536   # TAVOSHM_ANSWER_SIZE, shm_read's buffer (a test holds them equal): answers cut alike
_library = None
_loading = threading.Lock()
_version_buffer = threading.Lock()


def _candidates():
    path = os.environ.get("TAVOSHM_LIBRARY")
    if path:
        yield path
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libtavoshm.so")
    if os.path.exists(here):
        yield here
    yield "libtavoshm.so"


def _load():
    errors = []
    for name in _candidates():
        try:
            lib = ctypes.CDLL(name)
        except OSError as error:
            errors.append(str(error))
            continue
        lib.shm_access_fnc.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.shm_access_fnc.restype = ctypes.c_int
        for writer in (lib.shm_write, lib.shm_sys_write):
            writer.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
            writer.restype = ctypes.c_int
        lib.version_read.argtypes = []
        lib.version_read.restype = ctypes.c_char_p
        return lib
    raise OSError("libtavoshm.so not found (set TAVOSHM_LIBRARY to its path): " + "; ".join(errors))


def _lib():
    global _library
    if _library is None:
        with _loading:
            if _library is None:
                _library = _load()
    return _library


def _int(value, name):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not _INT_MIN <= value <= _INT_MAX:
        raise OverflowError(f"{name} {value} does not fit a C int")
    return value


def _text(value):
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    elif not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"text must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError("text must not hold a NUL character (the library would stop there)")
    return bytes(value)


def _decoded(answer):
    return answer.decode("utf-8", "surrogateescape")


def read(offset: int, count: int = 1) -> str:
    """The values of `count` fields from the field that begins at `offset`,
    joined by commas. Empty when no field begins there, when count <= 0, or
    when the region can't be attached (the library then prints a line
    beginning "Error! SHM:" on stderr). Cut at 65534 characters."""
    offset, count = _int(offset, "offset"), _int(count, "count")
    lib = _lib()
    if count <= 0:
        return ""   # as shm_read: no attach, no line
    answer = ctypes.create_string_buffer(_ANSWER_SIZE)
    lib.shm_access_fnc(offset, count, answer, _ANSWER_SIZE)
    # The value texts less their last character, as shm_read removes it.
    return _decoded(answer.value[:-1])


def write(offset: int, count: int, text) -> int:
    """Writes up to `count` fields of the integer bank (6144..7167) or the real
    bank (7168..9215) from the comma-separated items of `text`. Returns
    OK (0), REFUSED (1) for an offset outside the banks, or UNAVAILABLE (2)."""
    return _lib().shm_write(_int(offset, "offset"), _int(count, "count"), _text(text))


def sys_write(offset: int, count: int, text) -> int:
    """Writes a group of the system block: (2048, 3) two texts and an i32, or
    (2116, 12) twelve u16. Returns OK (0), REFUSED (1) for any other pair,
    or UNAVAILABLE (2)."""
    return _lib().shm_sys_write(_int(offset, "offset"), _int(count, "count"), _text(text))


def version() -> str:
    """The library's version text, "0,0,0,2"."""
    lib = _lib()
    with _version_buffer:
        return _decoded(lib.version_read())
