"""The ctypes module python/tavoshm.py against the stand-in publisher, in a
private /dev/shm."""

import ast
import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import tavoshm
from region import placed, raw, raw_value, refuse_unless_private, start_publisher, stop_publisher


def setUpModule():
    unittest.addModuleCleanup(stop_publisher, start_publisher())


class Module(unittest.TestCase):
    def test_read(self):
        self.assertEqual(tavoshm.read(0x1800, 3), "6144,6148,6152")
        self.assertEqual(tavoshm.read(0x2C00), "demo text at 0x2C00")
        self.assertEqual(tavoshm.read(9, 1), "")
        self.assertEqual(tavoshm.read(0, 0), "")

    def test_write_and_read_back(self):
        self.assertEqual(tavoshm.write(6144 + 4 * 10, 2, "41,-42"), tavoshm.OK)
        self.assertEqual(tavoshm.read(6144 + 4 * 10, 2), "41,-42")
        self.assertEqual(raw_value("i", 6144 + 4 * 11), -42)
        self.assertEqual(tavoshm.write(7168, 1, b"0.5"), 0)
        self.assertEqual(tavoshm.read(7168), "0.500000")
        self.assertEqual(tavoshm.write(100, 1, "1"), tavoshm.REFUSED)

    def test_sys_write_and_bytes_that_are_no_utf8(self):
        self.assertEqual(tavoshm.sys_write(2048, 3, "caf\u00e9,\udcff\udcfe,7"), 0)
        self.assertEqual(tavoshm.read(2048, 3), "caf\u00e9,\udcff\udcfe,7")
        self.assertEqual(tavoshm.read(2080).encode("utf-8", "surrogateescape"), b"\xff\xfe")
        self.assertEqual(tavoshm.sys_write(2048, 2, "x"), tavoshm.REFUSED)

    def test_version(self):
        self.assertEqual(tavoshm.version(), "0,0,0,2")

    def test_read_answers_as_shm_read(self):
        library = ctypes.CDLL(os.environ["TAVOSHM_LIBRARY"])
        library.shm_read.argtypes = [ctypes.c_int, ctypes.c_int]
        library.shm_read.restype = ctypes.c_char_p
        cases = [(0, 1441), (0, 8), (12, 2), (2138, 2), (18840, 10), (13, 1), (9, 1), (-4, 1), (18848, 1),
                 (0, 0), (0, -1), (0, -2 ** 31), (2048, 3), (0x2C24, 1), (7168, 256), (7168, 255)]
        # Texts that hold a comma or nothing at all, and a bank of 1e300 that cuts the answer at 65534.
        pieces = {0x0800: b"a,b\0", 0x0820: b"\0", 0x2C24: b"\0", 0x1C00: struct.pack("<d", 1e300) * 256}
        with placed(pieces):
            self.assertEqual(len(tavoshm.read(7168, 256)), 65534)
            for offset, count in cases:
                with self.subTest(offset=offset, count=count):
                    self.assertEqual(tavoshm.read(offset, count), library.shm_read(offset, count).decode())

    def test_every_function_is_safe_from_threads(self):
        bank = ",".join(map(str, struct.unpack_from("<256i", raw(), 6144)))
        calls = [(lambda: tavoshm.read(6144, 256), bank),
                 (lambda: tavoshm.read(0, 8), "-1,-2,-3,-4,4,6,8,12"),
                 (lambda: tavoshm.read(0x2C00, 2), "demo text at 0x2C00,demo text at 0x2C24"),
                 (lambda: tavoshm.version(), "0,0,0,2"),
                 (lambda: tavoshm.write(7168 + 8 * 200, 1, "-7"), tavoshm.OK)] * 2
        wrong = []

        def run(call, expected):
            for _ in range(2000):
                answer = call()
                if answer != expected:
                    wrong.append(answer)

        threads = [threading.Thread(target=run, args=call) for call in calls]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(wrong), 0, f"wrong answers of {2000 * len(calls)}, such as {wrong[:3]}")

    def test_arguments_are_checked_before_the_call(self):
        cases = [(lambda: tavoshm.read("0", 1), TypeError), (lambda: tavoshm.read(2 ** 31, 1), OverflowError),
                 (lambda: tavoshm.read(True, 1), TypeError), (lambda: tavoshm.write(6144, 1, 5), TypeError),
                 (lambda: tavoshm.write(6144, 1, "1\0" + "2"), ValueError),
                 (lambda: tavoshm.sys_write(2048, -2 ** 31 - 1, "a"), OverflowError)]
        before = raw_value("i", 6144)
        for call, error in cases:
            with self.subTest(error=error):
                self.assertRaises(error, call)
        self.assertEqual(raw_value("i", 6144), before)

    def test_the_readme_example(self):
        readme = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
        example = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
        shown = [line.split("# ")[1] for line in example.splitlines() if line.startswith("print(")]
        with placed({6144: raw()[6144:6156], 2048: raw()[2048:2116]}):   # put back what the example writes
            result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.stdout.splitlines(), shown, result.stderr)

    def test_finds_the_library_next_to_the_module(self):
        with tempfile.TemporaryDirectory() as folder:
            if os.path.basename(tavoshm.__file__) == "__init__.py":   # pip's package
                beside = shutil.copytree(os.path.dirname(tavoshm.__file__), os.path.join(folder, "tavoshm"))
            else:
                beside = shutil.copy(tavoshm.__file__, folder) and folder
            shutil.copy(os.environ["TAVOSHM_LIBRARY"], beside)
            env = {k: v for k, v in os.environ.items() if k not in ("TAVOSHM_LIBRARY", "PYTHONPATH")}
            result = subprocess.run([sys.executable, "-c", "import tavoshm; print(tavoshm.version())"],
                                    cwd=folder, env=env, capture_output=True, text=True, timeout=30)
            self.assertEqual(result.stdout, "0,0,0,2\n", result.stderr)

    def test_its_type_stubs_declare_every_export(self):
        # pip installs the module as a package: stubs and the py.typed marker
        # a type checker looks for; from the sources, the stubs lie beside it.
        module = tavoshm.__file__
        stubs = os.path.splitext(module)[0] + ".pyi"
        if os.path.basename(module) == "__init__.py":
            self.assertTrue(os.path.isfile(os.path.join(os.path.dirname(module), "py.typed")))
        with open(stubs) as f:
            tree = ast.parse(f.read())
        declared = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
        declared |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
        self.assertEqual(set(tavoshm.__all__) - declared, set())

    def test_says_where_it_looked_when_the_library_is_missing(self):
        env = dict(os.environ, TAVOSHM_LIBRARY="/nonexistent/libtavoshm.so", LD_LIBRARY_PATH="/nonexistent")
        result = subprocess.run([sys.executable, "-c", "import tavoshm; tavoshm.version()"], env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TAVOSHM_LIBRARY", result.stderr)


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
