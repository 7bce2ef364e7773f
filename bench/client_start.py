"""What the tools cost the people who call them, in instructions (callgrind),
each beside its baseline in the same run and its goal:

  tavoshm read NAME, a map of all 1441 fields   against  tavoshm read OFFSET
  import tavoshm (its bytecode compiled)         against  an empty interpreter
  tavoshm.read() of one field                    against  the bare shm_access_fnc call through ctypes

Run by bench/run.sh clients, inside a private /dev/shm with the stand-in
publisher: python3 client_start.py BUILD_DIR PYTHON_DIR.
"""

import os
import shutil
import subprocess
import sys
import tempfile

build, python_dir = sys.argv[1], sys.argv[2]
TOOL = os.path.join(build, "tools", "cli", "tavoshm")
LIBRARY = next(os.path.join(folder, "libtavoshm.so") for folder in (build, os.path.join(build, "src"))
               if os.path.exists(os.path.join(folder, "libtavoshm.so")))
PYTHON = "/usr/bin/python3"


def instructions(command, **environment):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                            capture_output=True, text=True, env={**os.environ, **environment})
    return int(next(line for line in result.stderr.splitlines() if "Collected :" in line).split()[-1])


def per_call(script, calls, **environment):
    """Instructions of one pass of `script`'s loop: two runs apart by their counts."""
    runs = [instructions([PYTHON, "-c", script.replace("CALLS", str(n))], **environment) for n in (calls, 3 * calls)]
    return (runs[1] - runs[0]) / (2 * calls)


def row(what, own, baseline, goal):
    print(f"{what:<44} {own:>14,.0f} {baseline:>14,.0f} {own / baseline:>7.2f}x {'<= ' + goal:>8}")


publisher = subprocess.Popen([os.path.join(build, "tools", "publisher", "tavoshm-publisher")], stdout=subprocess.PIPE,
                             text=True)
publisher.stdout.readline()
with tempfile.TemporaryDirectory() as folder:
    print(f"{'what':<44} {'own (Ir)':>14} {'baseline (Ir)':>14} {'ratio':>8} {'goal':>8}")
    all_fields = os.path.join(folder, "all.csv")
    with open(all_fields, "w") as f:
        f.write(subprocess.run([TOOL, "map", "template"], capture_output=True, text=True, check=True).stdout)
    row("tavoshm read NAME (1441 named fields)", instructions([TOOL, "read", "field_1800", "--map", all_fields]),
        instructions([TOOL, "read", "0x1800"]), "3x")

    shutil.copy(os.path.join(python_dir, "tavoshm.py"), folder)
    subprocess.run([PYTHON, "-m", "py_compile", os.path.join(folder, "tavoshm.py")], check=True)
    compiled = {"PYTHONPATH": folder, "PYTHONDONTWRITEBYTECODE": "", "TAVOSHM_LIBRARY": LIBRARY}
    row("import tavoshm", instructions([PYTHON, "-c", "import tavoshm"], **compiled),
        instructions([PYTHON, "-c", "pass"], **compiled), "1.5x")

    read = per_call("import tavoshm\ntavoshm.read(6144)\nfor _ in range(CALLS): tavoshm.read(6144)", 2000, **compiled)
    bare = per_call("import ctypes\nlib = ctypes.CDLL(%r)\n" % LIBRARY +
                    "lib.shm_access_fnc.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_int]\n"
                    "answer = ctypes.create_string_buffer(65536)\nlib.shm_access_fnc(6144, 1, answer, 65536)\n"
                    "for _ in range(CALLS): lib.shm_access_fnc(6144, 1, answer, 65536)", 2000)
    row("tavoshm.read() of one field", read, bare, "2x")
publisher.terminate()
publisher.wait()
