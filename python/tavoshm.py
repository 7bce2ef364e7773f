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
read() walks the fields into a buffer of each thread's own (through
shm_access_fnc, with the answer shm_read gives) and version() holds a lock.
C code in the same process that calls version_read itself is outside that
lock.
"""

import _thread
import os
from time import monotonic as _monotonic

# ctypes, and csv for a map, are imported when first needed: a client that
# imports the module pays for neither until it calls.

__all__ = ["read", "write", "sys_write", "version", "OK", "REFUSED", "UNAVAILABLE", "FieldMap", "NamedField",
           "MapError"]

#: Results of write() and sys_write().
OK = 0            # done (also when nothing was written)
REFUSED = 1       # an offset and count that the writer does not take
UNAVAILABLE = 2   # the region can't be attached

_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1
_ANSWER_SIZE = 65536   # TAVOSHM_ANSWER_SIZE, shm_read's buffer (a test holds them equal): answers cut alike
_library = None
_loading = _thread.allocate_lock()
_version_buffer = _thread.allocate_lock()
_per_thread = _thread._local()   # each thread's answer buffer


def _candidates():
    path = os.environ.get("TAVOSHM_LIBRARY")
    if path:
        yield path
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libtavoshm.so")
    if os.path.exists(here):
        yield here
    yield "libtavoshm.so"


def _load():
    import ctypes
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


def _value_texts(lib, offset, count):
    """The value texts of `count` fields, each with its comma, in this
    thread's answer buffer: b"" when none were appended."""
    try:
        answer = _per_thread.answer
    except AttributeError:
        import ctypes
        answer = _per_thread.answer = ctypes.create_string_buffer(_ANSWER_SIZE)
    answer[0] = b"\0"   # the library appends to the text there
    lib.shm_access_fnc(offset, count, answer, _ANSWER_SIZE)
    return answer.value


def read(offset: int, count: int = 1) -> str:
    """The values of `count` fields from the field that begins at `offset`,
    joined by commas. Empty when no field begins there, when count <= 0, or
    when the region can't be attached (the library then prints a line
    beginning "Error! SHM:" on stderr). Cut at 65534 characters."""
    offset, count = _int(offset, "offset"), _int(count, "count")
    lib = _library or _lib()
    if count <= 0:
        return ""   # as shm_read: no attach, no line
    # The value texts less their last character, as shm_read removes it.
    return _decoded(_value_texts(lib, offset, count)[:-1])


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


# ---- fields by name ----------------------------------------------------------
#
# The field map: names, units, scales and descriptions for fields of the
# region, from the integrator's CSV file, read by the same rules as the
# tools' (tavoshm map --help tells the format) with the same messages.

# ---- the region's fields: generated by python/field_table.cpp, do not edit ----
_FIELD_RUNS = (  # offset, kind, count, width
    (0, "i8", 4, 1), (4, "u16", 2, 2), (8, "i32", 1, 4), (12, "u16", 1, 2),
    (232, "u64", 3, 8), (256, "i32", 3, 4), (268, "u8", 20, 1), (288, "i32", 72, 4),
    (576, "u8", 192, 1), (768, "i32", 128, 4), (1280, "u16", 2, 2), (1284, "i32", 2, 4),
    (1292, "u16", 4, 2), (1300, "i32", 5, 4), (1320, "i16", 9, 2), (1344, "u16", 2, 2),
    (1348, "i32", 2, 4), (1356, "u16", 4, 2), (1364, "i32", 5, 4), (1384, "i16", 9, 2),
    (1408, "u16", 2, 2), (1412, "i32", 2, 4), (1420, "u16", 4, 2), (1428, "i32", 5, 4),
    (1448, "i16", 9, 2), (1472, "u16", 2, 2), (1476, "i32", 2, 4), (1484, "u16", 4, 2),
    (1492, "i32", 5, 4), (1512, "i16", 9, 2), (1536, "u16", 2, 2), (1540, "i32", 2, 4),
    (1548, "u16", 4, 2), (1556, "i32", 5, 4), (1576, "i16", 9, 2), (1600, "u16", 2, 2),
    (1604, "i32", 2, 4), (1612, "u16", 4, 2), (1620, "i32", 5, 4), (1640, "i16", 9, 2),
    (1664, "u16", 2, 2), (1668, "i32", 2, 4), (1676, "u16", 4, 2), (1684, "i32", 5, 4),
    (1704, "i16", 9, 2), (1728, "u16", 2, 2), (1732, "i32", 2, 4), (1740, "u16", 4, 2),
    (1748, "i32", 5, 4), (1768, "i16", 9, 2), (1792, "u8", 1, 1), (1793, "i8", 1, 1),
    (1808, "f32", 16, 4), (1872, "f64", 8, 8), (2048, "text", 2, 32), (2112, "i32", 1, 4),
    (2116, "u16", 12, 2), (6144, "i32", 256, 4), (7168, "f64", 256, 8), (10240, "u16", 3, 2),
    (10246, "u8", 18, 1), (11264, "text", 2, 36), (11336, "i32", 7, 4), (11364, "u8", 40, 1),
    (11404, "i32", 18, 4), (11476, "u8", 24, 1), (12288, "f64", 8, 8), (12352, "i32", 4, 4),
    (12368, "f64", 9, 8), (12440, "i32", 2, 4), (12448, "f64", 8, 8), (12512, "i32", 2, 4),
    (12520, "f64", 16, 8), (12648, "i32", 5, 4), (12668, "u16", 2, 2), (12672, "i32", 2, 4),
    (12680, "f64", 18, 8), (12824, "u8", 4, 1), (12828, "i32", 18, 4), (12900, "u16", 2, 2),
    (12904, "i32", 2, 4), (12912, "f64", 4, 8), (12944, "i32", 1, 4), (14312, "f64", 3, 8),
    (18432, "u64", 3, 8), (18456, "u16", 2, 2), (18460, "u64", 6, 8), (18508, "u16", 2, 2),
    (18512, "u64", 6, 8), (18560, "u16", 2, 2), (18564, "u64", 6, 8), (18612, "u16", 2, 2),
    (18616, "u64", 6, 8), (18664, "u16", 2, 2), (18668, "u64", 6, 8), (18716, "u16", 2, 2),
    (18720, "u64", 6, 8), (18768, "u16", 2, 2), (18772, "u64", 6, 8), (18820, "u16", 2, 2),
    (18824, "u64", 3, 8),
)
_WRITABLE_RUNS = {  # offset of the first field, count
    "system_texts": (2048, 2),
    "system_int": (2112, 1),
    "system_u16": (2116, 12),
    "integer_bank": (6144, 256),
    "real_bank": (7168, 256),
}
_BANKS = (6144, 9216)  # shm_write's span
_SYSTEM_GROUPS = ((2048, 3), (2116, 12), )
# ---- end of the generated field table ----

_MAX_MAP_BYTES = 1 << 20
_MAX_FIELD_BYTES = 4096
_MAX_SCALE_CHARS = 24
_REGION_SIZE = _FIELD_RUNS[-1][0] + _FIELD_RUNS[-1][2] * _FIELD_RUNS[-1][3]
_COLUMNS = ("offset", "name", "unit", "scale", "writable", "description", "stale_after", "low", "high", "hysteresis",
            "deadband")
_LIMITS = ("stale_after", "low", "high", "hysteresis", "deadband")
_INTEGER_RANGES = {"i8": (-128, 127), "u8": (0, 255), "i16": (-32768, 32767), "u16": (0, 65535),
                   "i32": (-2 ** 31, 2 ** 31 - 1), "u64": (0, 2 ** 64 - 1)}
_REAL_LIMITS = {"f32": 3.4028234663852886e38, "f64": 1.7976931348623157e308}
_fields = {}   # offset -> (kind, width), filled on first use


def _field(offset):
    if not _fields:
        for first, kind, count, width in _FIELD_RUNS:
            for k in range(count):
                _fields[first + k * width] = (kind, width)
    return _fields.get(offset)


def _in_writable_group(offset):
    for first, count in _WRITABLE_RUNS.values():
        if first <= offset < first + count * _field(first)[1]:
            return True
    return False


class MapError(ValueError):
    """A bad field map: str() is one line, "FILE:LINE: fault"."""


class NamedField:
    """One named field: kind and width from the region's layout, the rest
    from the map. `scale` is None for an unscaled field; `scale_text` is
    its plain decimal form. Read-only.
    `stale_after` (seconds) makes it a heartbeat of the region; `low` and
    `high` are alarm limits in displayed units, `hysteresis` how far back a
    value comes before its alarm clears, `deadband` the moves the bridge
    leaves unpublished."""
    __slots__ = ("offset", "kind", "width", "name", "unit", "scale", "scale_text", "writable", "description", "line",
                 "stale_after", "low", "high", "hysteresis", "deadband")

    def __init__(self, offset, kind, width, name, unit="", scale=None, scale_text="", writable=False, description="",
                 line=0, stale_after=None, low=None, high=None, hysteresis=0.0, deadband=None):
        for slot, value in zip(self.__slots__, (offset, kind, width, name, unit, scale, scale_text, writable,
                                                description, line, stale_after, low, high, hysteresis, deadband)):
            object.__setattr__(self, slot, value)

    def __setattr__(self, name, value):
        raise AttributeError(f"a NamedField is read-only: can't set {name}")

    def _values(self):
        return tuple(getattr(self, slot) for slot in self.__slots__)

    def __eq__(self, other):
        return self._values() == other._values() if isinstance(other, NamedField) else NotImplemented

    def __hash__(self):
        return hash(self._values())

    def __repr__(self):
        return "NamedField(" + ", ".join(f"{slot}={getattr(self, slot)!r}" for slot in self.__slots__) + ")"

    def alarm(self, value, last=None):
        """"high", "low" or None for a displayed (scaled) value: above high
        or below low; with `last`, the previous result, an alarm clears only
        once the value is back past the hysteresis."""
        if self.high is not None and (value > self.high or (last == "high" and value > self.high - self.hysteresis)):
            return "high"
        if self.low is not None and (value < self.low or (last == "low" and value < self.low + self.hysteresis)):
            return "low"
        return None


_DIGITS = frozenset("0123456789")
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def _good_name(text):
    """[a-z][a-z0-9_]* groups joined by '.'."""
    return all(group and "a" <= group[0] <= "z" and all("a" <= c <= "z" or c in _DIGITS or c == "_" for c in group)
               for group in text.split("."))


# Decimal numbers as (negative, digits, fraction digits), for exact products:
# [+-]? then digits with one optional point and at least one digit.
def _decimal(text):
    negative = text[:1] == "-"
    body = text[1:] if text[:1] in ("+", "-") else text
    whole, point, part = body.partition(".")
    digits = whole + part
    if not digits or not set(digits) <= _DIGITS:
        return None
    return negative, digits, len(part)


def _decimal_text(number):
    negative, digits, fraction = number
    whole, part = digits[:len(digits) - fraction], digits[len(digits) - fraction:]
    whole, part = whole.lstrip("0") or "0", part.rstrip("0")
    zero = not digits.strip("0")
    return ("-" if negative and not zero else "") + whole + ("." + part if part else "")


def _quotient(a, b):
    """The double nearest the exact quotient a / b (b not zero): Python's
    division of integers rounds correctly; inf where it overflows."""
    numerator, denominator = int(a[1]) * 10 ** b[2], int(b[1]) * 10 ** a[2]
    try:
        quotient = numerator / denominator
    except OverflowError:
        quotient = float("inf")
    return -quotient if a[0] != b[0] else quotient


def _product(a, b):
    digits = str(int(a[1]) * int(b[1])).rjust(a[2] + b[2] + 1, "0")
    return a[0] != b[0], digits, a[2] + b[2]


def _shown(text):
    data = text.encode("utf-8", "surrogateescape")
    out = "".join(chr(b) if 0x20 <= b < 0x7F and b not in b"'\\" else f"\\x{b:02x}" for b in data[:40])
    return "'" + out + ("..." if len(data) > 40 else "") + "'"


def _line_of(data, at):
    head = data[:at]
    return 1 + head.count(b"\r") + head.count(b"\n") - head.count(b"\r\n")


def _csv_fault(error):
    message = str(error)
    if "expected after" in message:
        return "malformed row: text after a closing quote"
    if "unexpected end of data" in message:
        return "malformed row: a quoted field never closes"
    if "field larger than field limit" in message:
        return f"a field longer than {_MAX_FIELD_BYTES} bytes"
    return "malformed row: " + message


def _has_control(text):
    return any(ord(c) < 0x20 or ord(c) == 0x7F for c in text)


class _Rows:
    """The checks of one map's rows, in the order the tools make them."""

    def __init__(self, order):
        self.order = order
        self.offsets = {}
        self.names = {}

    def entry(self, fields, line):
        if len(fields) != len(self.order):
            raise _Fault(f"malformed row: {len(fields)} fields, the header has {len(self.order)}")
        cell = dict.fromkeys(_COLUMNS, "")
        cell.update(zip(self.order, fields))
        offset, kind, width = self.offset(cell["offset"])
        name = self.name(cell["name"])
        scale, scale_text = self.scale(cell["scale"], kind)
        writable = self.writable(cell["writable"], offset)
        for column in ("unit", "description"):
            if _has_control(cell[column]):
                raise _Fault(f"a control character in the {column}")
        limits = self.limits(cell, kind)
        self.offsets[offset] = line
        self.names[name] = line
        return NamedField(offset, kind, width, name, cell["unit"], scale, scale_text, writable, cell["description"],
                          line, **limits)

    @staticmethod
    def limits(cell, kind):
        numbers = {}
        for column in _LIMITS:
            text = cell[column]
            if not text:
                continue
            if len(text.encode()) > _MAX_SCALE_CHARS or not _decimal(text):
                raise _Fault(f"bad {column} {_shown(text)}: a decimal number such as 2.5")
            numbers[column] = (float(text), _decimal_text(_decimal(text)))
        value = {column: number[0] for column, number in numbers.items()}
        if "stale_after" in value and value["stale_after"] <= 0:
            raise _Fault(f"stale_after {numbers['stale_after'][1]}: give seconds above 0")
        limited = "low" in value or "high" in value
        if (limited or "hysteresis" in value or "deadband" in value) and kind == "text":
            raise _Fault("a limit on a text field")
        if limited and value.get("low", float("-inf")) > value.get("high", float("inf")):
            raise _Fault(f"low {numbers['low'][1]} lies above high {numbers['high'][1]}")
        if "hysteresis" in value and not limited:
            raise _Fault("a hysteresis without low or high")
        if value.get("hysteresis", 0) < 0:
            raise _Fault("a negative hysteresis")
        if value.get("deadband", 0) < 0:
            raise _Fault("a negative deadband")
        return value

    def offset(self, text):
        if not text:
            raise _Fault("no offset")
        if set(text) <= _DIGITS:
            offset = int(text)
        elif len(text) > 2 and text[:2] in ("0x", "0X") and set(text[2:]) <= _HEX_DIGITS:
            offset = int(text[2:], 16)
        else:
            raise _Fault(f"bad offset {_shown(text)}: decimal, or hex with 0x")
        if offset >= _REGION_SIZE:
            raise _Fault(f"offset {_shown(text)} lies past the region's {_REGION_SIZE} bytes")
        field = _field(offset)
        if not field:
            raise _Fault(f"no field begins at offset {offset} (0x{offset:04X})")
        if offset in self.offsets:
            raise _Fault(f"offset {offset} (0x{offset:04X}) given twice, first on line {self.offsets[offset]}")
        return (offset, *field)

    def name(self, text):
        if not text:
            raise _Fault("no name")
        if not _good_name(text):
            raise _Fault(f"bad name {_shown(text)}: lower-case letters, digits and _, from a letter on, "
                         "groups joined by '.'")
        if text in self.names:
            raise _Fault(f"name '{text}' given twice, first on line {self.names[text]}")
        return text

    @staticmethod
    def scale(text, kind):
        if not text:
            return None, ""
        number = _decimal(text) if len(text.encode()) <= _MAX_SCALE_CHARS else None
        if not number:
            raise _Fault(f"bad scale {_shown(text)}: a decimal number such as 0.1")
        if not number[1].strip("0"):
            raise _Fault("a scale of zero")
        if kind == "text":
            raise _Fault("a scale on a text field")
        return float(text), _decimal_text(number)

    @staticmethod
    def writable(text, offset):
        if not text:
            return False
        if text != "yes":
            raise _Fault(f"bad writable {_shown(text)}: yes or empty")
        if not _in_writable_group(offset):
            raise _Fault(f"writable, but 0x{offset:04X} lies in no group that clients write "
                         "(the banks, the system block's groups)")
        return True


class _Fault(Exception):
    pass


def _header(fields):
    order = []
    for text in fields:
        if text not in _COLUMNS:
            raise _Fault(f"unknown column {_shown(text)} (columns: {', '.join(_COLUMNS)})")
        if text in order:
            raise _Fault(f"column {_shown(text)} given twice")
        order.append(text)
    for required in ("offset", "name"):
        if required not in order:
            raise _Fault(f"no '{required}' column")
    return order


def _parse_map(data, path):
    import csv
    import io

    def fail(line, fault):
        raise MapError(f"{path}:{line}: {fault}") from None

    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    if b"\0" in data:
        fail(_line_of(data, data.index(b"\0")), "a NUL byte")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        fail(_line_of(data, error.start), "not UTF-8")
    # A field as long as the file may be: the tools read any record whole.
    if csv.field_size_limit() < _MAX_MAP_BYTES:
        csv.field_size_limit(_MAX_MAP_BYTES)
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    rows, entries, line = None, [], 1
    while True:
        try:
            fields = next(reader)
        except StopIteration:
            break
        except csv.Error as error:
            fail(line, _csv_fault(error))
        start, line = line, reader.line_num + 1
        if not any(fields):
            continue   # a blank line, or a row of empty cells as spreadsheets save them
        try:
            if any(len(field.encode()) > _MAX_FIELD_BYTES for field in fields):
                raise _Fault(f"a field longer than {_MAX_FIELD_BYTES} bytes")
            if rows is None:
                rows = _Rows(_header(fields))
            else:
                entries.append(rows.entry(fields, start))
        except _Fault as fault:
            fail(start, str(fault))
    if rows is None:
        fail(1, "no header row (" + ",".join(_COLUMNS) + ")")
    return FieldMap(entries)


def _value_text(offset):
    """One field's value text through the library, or None when the region
    can't be attached (a value text always has its comma)."""
    texts = _value_texts(_lib(), offset, 1)
    return _decoded(texts[:-1]) if texts else None


def _plain(text):
    """A float's repr without its exponent: 1e-05 as 0.00001."""
    if "e" not in text:
        return text
    mantissa, exponent = text.split("e")
    sign, mantissa = ("-", mantissa[1:]) if mantissa.startswith("-") else ("", mantissa)
    whole, _, part = mantissa.partition(".")
    digits, point = whole + part, len(whole) + int(exponent)
    if point <= 0:
        return sign + "0." + "0" * -point + digits
    if point >= len(digits):
        return sign + digits + "0" * (point - len(digits))
    return sign + digits[:point] + "." + digits[point:]


def _value_argument(value):
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "surrogateescape")
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if isinstance(value, float):
        return _plain(repr(value))
    raise TypeError(f"value must be str, bytes, int or float, not {type(value).__name__}")


class FieldMap:
    """Fields by name, from a field map file:

        >>> fields = tavoshm.FieldMap.load("/etc/tavoshm/fields.csv")
        >>> fields.get("boiler.flow_temp")
        '21.5'
        >>> fields.set("boiler.flow_temp", "22")
        0
    """

    #: Where a device keeps its map.
    DEFAULT_PATH = "/etc/tavoshm/fields.csv"

    def __init__(self, entries=()):
        self.entries = sorted(entries, key=lambda entry: entry.offset)   # in layout order
        self._by_name = {entry.name: entry for entry in self.entries}
        self._by_offset = {entry.offset: entry for entry in self.entries}

    @property
    def heartbeats(self):
        """The fields with a stale_after: they must change for the region to be live."""
        return [entry for entry in self.entries if entry.stale_after is not None]

    def heartbeat_texts(self):
        """The heartbeats' value texts now, with the monotonic time they were
        read at: one of the two reads that live() compares."""
        return _monotonic(), {entry.offset: _value_text(entry.offset) for entry in self.heartbeats}

    def live(self, earlier, later):
        """Whether the region was live over two reads of heartbeat_texts():
        every heartbeat changed between them, and they lie no further apart
        than its stale_after (further apart, a change proves nothing of
        the last stale_after). True for a map without heartbeats."""
        (earlier_at, earlier_texts), (later_at, later_texts) = earlier, later
        return all(later_texts[entry.offset] is not None and earlier_texts[entry.offset] != later_texts[entry.offset]
                   and later_at - earlier_at <= entry.stale_after for entry in self.heartbeats)

    @classmethod
    def load(cls, path) -> "FieldMap":
        """Reads and checks the map at `path`; raises MapError ("FILE:LINE:
        fault") for a bad map, OSError when the file can't be read."""
        path = os.fspath(path)
        with open(path, "rb") as file:
            data = file.read(_MAX_MAP_BYTES + 1)
        if len(data) > _MAX_MAP_BYTES:
            raise MapError(f"{path}: larger than {_MAX_MAP_BYTES} bytes, more than any map needs")
        return _parse_map(data, path)

    @staticmethod
    def find(option=None):
        """The map path a tool would use: `option`, else $TAVOSHM_MAP, else
        DEFAULT_PATH when it exists; None when there is none."""
        path = option or os.environ.get("TAVOSHM_MAP") or None
        if path is None and os.path.exists(FieldMap.DEFAULT_PATH):
            path = FieldMap.DEFAULT_PATH
        return path

    def by_name(self, name):
        return self._by_name.get(name)

    def by_offset(self, offset):
        return self._by_offset.get(offset)

    def _entry(self, name):
        entry = self._by_name.get(name)
        if entry is None:
            raise KeyError(f"no field named {name!r} in the map")
        return entry

    @staticmethod
    def scaled(entry, value_text):
        """The display text of a value text: times the scale, exactly (215
        with scale 0.1 is 21.5); unchanged for a text or unscaled field."""
        if entry.scale is None or entry.kind == "text":
            return value_text
        scale = _decimal(entry.scale_text)
        if "n" in value_text or "i" in value_text:   # inf, -inf, nan as %f writes them
            if "nan" in value_text:
                return "nan"
            return "-inf" if value_text.startswith("-") != scale[0] else "inf"
        value = _decimal(value_text)
        return value_text if value is None else _decimal_text(_product(value, scale))

    def get(self, name) -> str:
        """The named field's value, scaled, as text (without the unit).
        Raises KeyError for an unknown name, OSError when the region can't
        be attached."""
        entry = self._entry(name)
        value = _value_text(entry.offset)
        if value is None:
            raise OSError("the region /shm_tavo can't be attached")
        return self.scaled(entry, value)

    @staticmethod
    def unscaled_item(entry, value):
        """The write item that stores `value` (scaled, as get() gives it)
        into the entry's field; ValueError when it doesn't fit the kind."""
        if entry.kind == "text":
            if "," in value:
                raise ValueError("a text field can't hold a comma")
            size = len(value.encode("utf-8", "surrogateescape"))
            if size >= entry.width:
                raise ValueError(f"a text of {size} bytes is too long for this field (at most {entry.width - 1})")
            return value
        number = _decimal(value) if len(value.encode("utf-8", "surrogateescape")) <= 64 else None
        if number is None:
            raise ValueError(f"{_shown(value)} is no decimal number (such as 21.5 or -3)")
        unscaled = _quotient(number, _decimal(entry.scale_text) if entry.scale is not None else (False, "1", 0))
        if entry.kind in _REAL_LIMITS:
            if not abs(unscaled) <= _REAL_LIMITS[entry.kind]:
                raise ValueError(f"the value is out of the range of {entry.kind}")
            return repr(unscaled)
        low, high = _INTEGER_RANGES[entry.kind]
        per_scale = f" divided by the scale {entry.scale_text}" if entry.scale is not None else ""
        if not low - 0.5 <= unscaled <= high + 0.5:
            raise ValueError(f"the value{per_scale} is out of the range of {entry.kind}")
        if abs(unscaled) >= 2 ** 53:
            raise ValueError(f"the value{per_scale} is too large to set exactly")
        whole = int(unscaled + (-0.5 if unscaled < 0 else 0.5))   # the nearest, as the tools take it
        back = _decimal(str(whole))
        if entry.scale is not None:
            back = _product(back, _decimal(entry.scale_text))
        if _decimal_text(back) != _decimal_text(number):
            raise ValueError(f"the value{per_scale} is not a whole number, as {entry.kind} needs")
        return str(whole)

    def set(self, name, value) -> int:
        """Writes `value` into a field the map marks writable, divided by its
        scale in decimal (0.3 over a scale of 0.1 stores exactly 3). `value`
        is a str (a number such as "21.5", or a text), bytes (the same, as
        the text's bytes), an int, or a float, which stands for the shortest
        decimal that reads back as it (0.3 for 0.3, 0.00001 for 1e-05; nan
        and inf are refused). Any other type (bool too) raises TypeError. Returns OK, or UNAVAILABLE
        when the region can't be attached; raises KeyError for an unknown
        name and ValueError for a field not marked writable or a value that
        doesn't fit its kind (nothing is written then)."""
        entry = self._entry(name)
        if not entry.writable:
            raise ValueError(f"{name} is not marked writable in the map")
        item = self.unscaled_item(entry, _value_argument(value))
        (texts, count), (numbers, twelve) = _SYSTEM_GROUPS
        if _BANKS[0] <= entry.offset < _BANKS[1]:
            return write(entry.offset, 1, item)
        if entry.offset >= numbers:
            width = _field(numbers)[1]
            return sys_write(numbers, twelve, "," * ((entry.offset - numbers) // width) + item)
        # The text group: the texts before the field go back as they are.
        width = _field(texts)[1]
        before = []
        for at in range(texts, entry.offset, width):
            text = _value_text(at)
            if text is None:
                return UNAVAILABLE
            if "," in text or len(text.encode("utf-8", "surrogateescape")) >= width:
                raise ValueError(f"the text at {at} before it can't be written back as it is")
            before.append(text + ",")
        return sys_write(texts, count, "".join(before) + item)
