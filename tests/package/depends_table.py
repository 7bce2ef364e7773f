"""Holds the documentation's table of the Debian packages to the packages
themselves: its Depends and C library floor columns are what dpkg-deb shows
of the device packages of each architecture, and it has a row for each
package made, no more. The table is the one between the markers
<!-- depends:begin --> and <!-- depends:end --> of PAGE (doc/building.md).

    depends_table.py [--write] PAGE AMD64-PACKAGES-FOLDER ARMHF-PACKAGES-FOLDER

Without --write, a table that differs fails, with each difference named;
with --write, the two columns are written anew from the packages (the
other columns stay as written). A cell shows a clause once where every
architecture has it, and otherwise each architecture's clause followed by
the architecture's name, e.g. `libc6 (>= 2.17)` (amd64), `libc6 (>= 2.28)`
(armhf); the floor is the version that the libc6 clause asks for.
"""

import glob
import os
import re
import subprocess
import sys

BEGIN, END = "<!-- depends:begin -->", "<!-- depends:end -->"
DEPENDS_COLUMN, FLOOR_COLUMN = 2, 3


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], check=True, capture_output=True, text=True).stdout.strip()


def depends_by_package(folder):
    """Each package's Depends clauses, in the order the package gives them."""
    depends = {}
    for deb in sorted(glob.glob(os.path.join(folder, "*.deb"))):
        text = control_field(deb, "Depends")
        depends[control_field(deb, "Package")] = text.split(", ") if text else []
    return depends


def clause_name(clause):
    return clause.split(" ", 1)[0]


def per_architecture(values):
    """One text where every architecture has the same, else each one's named."""
    if len(set(values.values())) == 1:
        return next(iter(values.values()))
    return ", ".join(f"{value} ({arch})" for arch, value in values.items() if value)


def depends_cell(clauses_by_arch):
    names = []
    for clauses in clauses_by_arch.values():
        names += [clause_name(clause) for clause in clauses if clause_name(clause) not in names]
    cells = []
    for name in names:
        values = {arch: next((f"`{clause}`" for clause in clauses if clause_name(clause) == name), "")
                  for arch, clauses in clauses_by_arch.items()}
        cells.append(per_architecture(values))
    return ", ".join(cells) if cells else "—"


def floor_cell(clauses_by_arch):
    values = {}
    for arch, clauses in clauses_by_arch.items():
        match = next((re.fullmatch(r"libc6 \(>= ([0-9.]+)\)", clause) for clause in clauses
                      if clause_name(clause) == "libc6"), None)
        values[arch] = match.group(1) if match else ""
    return per_architecture(values) or "—"


def split_page(page):
    """The page's text before the table, the table's lines, and the text after."""
    text = open(page).read()
    if text.count(BEGIN) != 1 or text.count(END) != 1:
        sys.exit(f"FAIL {page}: not one {BEGIN} and one {END}")
    head, rest = text.split(BEGIN, 1)
    table, tail = rest.split(END, 1)
    return head, table.strip("\n").split("\n"), tail


def held_to_packages(lines, made):
    """The table's lines with their two columns from the packages, the cells
    that differ, and the rows missing or too many."""
    rows, differences, listed = [], [], set()
    for line in lines:
        cells = line.strip("|").split(" | ")
        name = re.match(r"\| `([^`]+)`", line)
        if not name or name.group(1) not in made["amd64"]:
            rows.append(line)
            if name:
                listed.add(name.group(1))
            continue
        name = name.group(1)
        listed.add(name)
        clauses = {arch: made[arch][name] for arch in made}
        for column, cell in [(DEPENDS_COLUMN, depends_cell(clauses)), (FLOOR_COLUMN, floor_cell(clauses))]:
            if cells[column].strip() != cell:
                differences.append(f"{name}: the table says {cells[column].strip()}, the packages {cell}")
            cells[column] = cell
        rows.append("|" + " | ".join(cells) + "|")
    unmatched = [f"{name}: a row for a package that is not made" for name in sorted(listed - set(made["amd64"]))]
    unmatched += [f"{name}: made, but the table has no row for it" for name in sorted(set(made["amd64"]) - listed)]
    return rows, differences, unmatched


def main():
    arguments = sys.argv[1:]
    write = arguments[:1] == ["--write"]
    page, amd64, armhf = arguments[1:] if write else arguments
    head, lines, tail = split_page(page)
    made = {"amd64": depends_by_package(amd64), "armhf": depends_by_package(armhf)}
    if not made["amd64"] or set(made["amd64"]) != set(made["armhf"]):
        sys.exit(f"FAIL the packages of amd64 {sorted(made['amd64'])} and armhf {sorted(made['armhf'])} differ")
    rows, differences, unmatched = held_to_packages(lines, made)
    if write:
        with open(page, "w") as file:
            file.write(head + BEGIN + "\n" + "\n".join(rows) + "\n" + END + tail)
        print(f"{page}: the Depends and floor columns written from the packages")
        differences = []
    for problem in differences + unmatched:
        print(f"FAIL {page}: {problem}")
    if not differences + unmatched:
        print(f"{page}: the Depends table matches the packages of amd64 and armhf, {len(made['amd64'])} rows")
    return 1 if differences + unmatched else 0


if __name__ == "__main__":
    sys.exit(main())
