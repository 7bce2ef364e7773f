"""The pages restate what the code owns only where a check holds them to it:
the README's C code is lines of examples/read_write.c, the layout table of
doc/layout.md is the one the map makes (through `tavoshm layout --runs`),
the limits table of doc/http.md gives the server's own constants, the
options table of doc/building.md names every option of the build, and every
link between the pages leads to a file and a heading that exist.

Run it with TAVOSHM_TOOL naming the built `tavoshm`; a failing table check
prints the table the page should hold."""

import os
import re
import shlex
import subprocess
import unittest

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGES = ["README.md", "ARCHITECTURE.md", "bench/README.md", "tests/README.md",
         *sorted(os.path.join("doc", name) for name in os.listdir(os.path.join(TOP, "doc")) if name.endswith(".md"))]
# Pages that another program's change brings; a link to one is checked once it exists.
PENDING = set()
TOOL = [*shlex.split(os.environ.get("TAVOSHM_EMULATOR", "")), os.environ["TAVOSHM_TOOL"]]


def page(path):
    with open(os.path.join(TOP, path), encoding="utf-8") as f:
        return f.read()


def between_markers(text, name):
    """The lines between <!-- NAME:begin --> and <!-- NAME:end -->."""
    match = re.search(rf"<!-- {name}:begin -->\n(.*?)<!-- {name}:end -->", text, re.S)
    if not match:
        raise AssertionError(f"no <!-- {name}:begin --> ... <!-- {name}:end --> in the page")
    return match.group(1)


def table_rows(text):
    """The cells of each row of the one Markdown table in `text`, after its header and rule."""
    lines = [line.strip() for line in text.splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in lines[2:]]


class CExample(unittest.TestCase):
    def test_the_readme_code_is_lines_of_the_example(self):
        shown = re.search(r"^## Use from C\n.*?```c\n(.*?)```", page("README.md"), re.S | re.M).group(1)
        self.assertIn(shown, page("examples/read_write.c"))
        self.assertTrue(shown.startswith("#include") and shown.endswith("}\n"), shown)


# The layout table, from the rows of `tavoshm layout --runs`.

RUN_ROW = re.compile(r"^ *(\d+) +0x([0-9A-F]+) +0x([0-9A-F]+) +(\w+) +(\d+) +(\d+)(.*)$")
SHAPE_ROW = re.compile(r"^ +\+(\d+) +\+(\d+) +(\w+) +(\d+) +(\d+)$")


def map_rows():
    """The map's rows as dicts (first, last, kind, count, width, shape, cut)."""
    listing = subprocess.run([*TOOL, "layout", "--runs"], capture_output=True, text=True, check=True, timeout=60)
    rows = []
    for line in listing.stdout.splitlines()[1:]:
        if match := RUN_ROW.match(line):
            first, last, kind, count, width, rest = match.groups()[1:]
            rows.append({"first": int(first, 16), "last": int(last, 16), "kind": kind, "count": int(count),
                         "width": int(width), "shape": [], "cut": "cut" in rest})
        elif match := SHAPE_ROW.match(line):
            rows[-1]["shape"].append({"kind": match.group(3), "count": int(match.group(4)),
                                      "width": int(match.group(5))})
        else:
            raise AssertionError(f"a line of tavoshm layout --runs not understood: {line!r}")
    return rows


def runs_text(runs):
    def one(run):
        if run["kind"] == "text":
            return f"{run['count']} texts of {run['width']} bytes"
        if run["kind"] == "reserved":
            return f"{run['count']} reserved bytes"
        return f"{run['count']} {run['kind']}"
    if len(runs) <= 6:
        return ", ".join(one(run) for run in runs)
    kinds = list(dict.fromkeys(run["kind"] for run in runs))
    named = ", ".join(kinds[:-1]) + " and " + kinds[-1]
    return f"{sum(run['count'] for run in runs)} fields in {len(runs)} runs of {named}"


def layout_table(rows):
    """(offsets, fields) of each block: the field runs between two reserved
    spans, each record row a block of its own."""
    blocks, runs = [], []

    def close():
        if runs:
            blocks.append((runs[0]["first"], runs[-1]["last"], runs_text(runs)))
            runs.clear()
    for row in rows:
        if row["kind"] == "reserved":
            close()
        elif row["kind"] == "records":
            close()
            cut = "; the last cut by the region's end" if row["cut"] else ""
            blocks.append((row["first"], row["last"],
                           f"{row['count']} records of {row['width']} bytes: {runs_text(row['shape'])} each{cut}"))
        else:
            runs.append(row)
    close()
    return [(f"0x{first:04X} to 0x{last:04X}", what) for first, last, what in blocks]


def layout_summary(rows):
    listing = subprocess.run([*TOOL, "layout"], capture_output=True, text=True, check=True, timeout=60)
    fields = len(listing.stdout.splitlines()) - 1
    end = rows[-1]["last"]
    return f"{fields} fields in {end + 1} bytes (0x0000 to 0x{end:04X})"


class Layout(unittest.TestCase):
    def test_the_table_is_the_maps(self):
        rows = map_rows()
        want = layout_table(rows)
        checked = between_markers(page("doc/layout.md"), "layout")
        got = [tuple(row[:2]) for row in table_rows(checked)]
        shown = "\n".join(f"| {offsets} | {what} | |" for offsets, what in want)
        self.assertEqual(got, want, f"doc/layout.md's table should read (notes in the last column):\n{shown}")
        self.assertIn(layout_summary(rows), checked)


# The build's options: every TAVOSHM_ cache entry of the CMake files is a
# row of doc/building.md's table, and every row one of them.

def declared_options():
    names = set()
    for folder, subfolders, files in os.walk(TOP):
        subfolders[:] = [name for name in subfolders if name not in ("build", ".git")]
        for file in files:
            if file == "CMakeLists.txt" or file.endswith(".cmake"):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    text = f.read()
                names |= set(re.findall(r"option\((TAVOSHM_\w+)", text))
                names |= set(re.findall(r"set\((TAVOSHM_\w+) [^)]*\bCACHE\b", text))
    return names


class BuildOptions(unittest.TestCase):
    def test_the_table_names_every_option(self):
        rows = table_rows(between_markers(page("doc/building.md"), "options"))
        documented = {name for row in rows for name in re.findall(r"`(TAVOSHM_\w+)`", row[0])}
        self.assertEqual(documented, declared_options())


# The server's bounds, from its sources: a constant, a default member or a
# macro, in any file of tools/http.

def http_constant(name):
    folder = os.path.join(TOP, "tools", "http")
    for file in sorted(os.listdir(folder)):
        if file.endswith((".h", ".cpp")):
            with open(os.path.join(folder, file), encoding="utf-8") as f:
                match = re.search(rf"\b{name} = ([0-9 *<]+);|#define {name} ([0-9]+)\n", f.read())
            if match:
                return eval(match.group(1) or match.group(2), {"__builtins__": {}})   # digits, *, << only
    raise AssertionError(f"no constant {name} in tools/http")


UNITS = {"KiB": 1024, "MiB": 1 << 20, "s": 1, "": 1}


class HttpLimits(unittest.TestCase):
    def test_the_table_gives_the_servers_constants(self):
        rows = table_rows(between_markers(page("doc/http.md"), "http-limits"))
        self.assertGreater(len(rows), 5)
        for what, value, constant in rows:
            with self.subTest(what=what):
                number, unit = re.fullmatch(r"(\d+) ?(KiB|MiB|s|)", value).groups()
                self.assertEqual(int(number) * UNITS[unit], http_constant(constant.strip("`")), value)


# Links between the pages: relative targets exist, and a #heading is one of
# the target page's headings as Markdown renderers name them.

def anchors(text):
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", text, re.M)}


class Links(unittest.TestCase):
    def test_every_link_leads_somewhere(self):
        for source in PAGES:
            text = re.sub(r"```.*?```", "", page(source), flags=re.S)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", target):
                    continue
                path, _, heading = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(source), path)) if path else source
                with self.subTest(page=source, link=target):
                    if full in PENDING and not os.path.exists(os.path.join(TOP, full)):
                        continue
                    self.assertTrue(os.path.exists(os.path.join(TOP, full)), f"{full} does not exist")
                    if heading and full.endswith(".md"):
                        self.assertIn(heading, anchors(page(full)))

    def test_the_readme_links_every_page(self):
        linked = set(re.findall(r"\]\(([^)#\s]+)", page("README.md")))
        for other in PAGES[1:]:
            with self.subTest(page=other):
                self.assertIn(other, linked)


if __name__ == "__main__":
    unittest.main()
