"""Checks the Debian packages of one build against the table below, as
dpkg-deb shows them: name, version, architecture, exactly the files listed,
the license and changelog every package carries, and Depends against what
the package's own binaries need (their needed libraries and the symbol
versions they require, read here with readelf, apart from the build's own
computation), Multi-Arch, and the maintainer scripts. For the build
machine's architecture, the C library's minimum is also asked of
dpkg-shlibdeps. With --c-library-floor, every symbol that a binary binds
to a newer C library version than the floor is a failure, named.

    check_debs.py [--c-library-floor 2.31] ARCH VERSION LICENSE DEB...

A further package is a further row; a library that a further binary needs
is a further entry of LIBRARY_PACKAGES.
"""

import gzip
import os
import re
import subprocess
import sys
import tempfile

# The control files of a package that ships a service: its settings file, and
# the maintainer scripts that start, stop and forget its units.
SERVICE_SCRIPTS = ["conffiles", "postinst", "prerm", "postrm"]

# name, architecture ("target": the build's), Multi-Arch ("no" when none),
# files besides its doc folder ({multiarch} is the target's library folder),
# Depends besides what its binaries need ({version} is the packages'
# version), maintainer scripts and other control files besides control and
# md5sums.
PACKAGES = [
    ("libtavoshm", "target", "same",
     ["usr/lib/{multiarch}/libtavoshm.so", "usr/share/lintian/overrides/libtavoshm"], [], ["triggers"]),
    ("libtavoshm-dev", "target", "same",
     ["usr/include/tavoshm.h", "usr/lib/{multiarch}/pkgconfig/tavoshm.pc",
      "usr/lib/{multiarch}/cmake/tavoshm/tavoshmConfig.cmake",
      "usr/lib/{multiarch}/cmake/tavoshm/tavoshmConfigVersion.cmake",
      "usr/lib/{multiarch}/cmake/tavoshm/tavoshmTargets.cmake",
      "usr/lib/{multiarch}/cmake/tavoshm/tavoshmTargets-release.cmake"],
     ["libtavoshm (= {version})"], []),
    ("tavoshm-tools", "target", "no",
     ["usr/bin/tavoshm", "usr/bin/tavoshm-publisher",
      "usr/share/man/man1/tavoshm.1.gz", "usr/share/man/man1/tavoshm-publisher.1.gz"], [], []),
    ("tavoshm-mqtt", "target", "no",
     ["usr/bin/tavoshm-mqtt", "usr/share/man/man1/tavoshm-mqtt.1.gz", "lib/systemd/system/tavoshm-mqtt.service",
      "etc/default/tavoshm-mqtt"], [], SERVICE_SCRIPTS),
    ("tavoshm-http", "target", "no",
     ["usr/bin/tavoshm-http", "usr/share/man/man1/tavoshm-http.1.gz", "usr/share/tavoshm-http/index.html",
      "usr/share/tavoshm-http/page.js", "usr/share/tavoshm-http/page.css", "lib/systemd/system/tavoshm-http.service",
      "etc/default/tavoshm-http"], ["libjs-chart.js"], SERVICE_SCRIPTS),
    ("tavoshm-modbus", "target", "no",
     ["usr/bin/tavoshm-modbus", "usr/share/man/man1/tavoshm-modbus.1.gz", "lib/systemd/system/tavoshm-modbus.service",
      "etc/default/tavoshm-modbus"], [], SERVICE_SCRIPTS),
    ("python3-tavoshm", "all", "no",
     ["usr/lib/python3/dist-packages/tavoshm/__init__.py", "usr/lib/python3/dist-packages/tavoshm/__init__.pyi",
      "usr/lib/python3/dist-packages/tavoshm/py.typed"],
     ["python3", "libtavoshm (>= {version})"], ["postinst", "prerm"]),
]

# The package of each library a binary may need, and the prefix of the
# symbol versions whose highest one required is that package's minimum: the
# C library's parts (and its dynamic loader) are libc6, at the highest GLIBC_
# version. The C++ runtime is none of these: a binary that needs it fails.
C_LIBRARY = ("libc6", "GLIBC_")
LIBRARY_PACKAGES = {
    "libc.so.6": C_LIBRARY, "libm.so.6": C_LIBRARY, "librt.so.1": C_LIBRARY,
    "libpthread.so.0": C_LIBRARY, "libdl.so.2": C_LIBRARY,  # parts of their own before C library 2.34
    "ld-linux-armhf.so.3": C_LIBRARY, "ld-linux-x86-64.so.2": C_LIBRARY, "ld-linux-aarch64.so.1": C_LIBRARY,
    "libtavoshm.so": ("libtavoshm (= {version})", None),
    "libmosquitto.so.1": ("libmosquitto1", "MOSQ_"),
    "libmicrohttpd.so.12": ("libmicrohttpd12", None), "libcrypt.so.1": ("libcrypt1", None),
    "libz.so.1": ("zlib1g", None),
    "libmodbus.so.5": ("libmodbus5", None),
}


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def needs_of(path):
    """The libraries an ELF file needs, and the versions it requires of each."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", run("readelf", "-d", "--wide", path))
    required = {library: [] for library in needed}
    current = None
    for line in run("readelf", "-V", "--wide", path).splitlines():
        match = re.search(r"File: (\S+)\s+Cnt:", line)
        if match:
            current = match.group(1)
        match = re.search(r"Name: (\S+)\s+Flags:", line)
        if match and current:
            required.setdefault(current, []).append(match.group(1))
    return required


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, "rb") as file:
                    if file.read(4) == b"\x7fELF":
                        yield path


def expected_depends(root, version, problems, name):
    minimums = {}
    for path in elf_files(root):
        for library, versions in needs_of(path).items():
            if library not in LIBRARY_PACKAGES:
                problems.append(f"{name}: {os.path.relpath(path, root)} needs {library}, which no package named here ships")
                continue
            package, prefix = LIBRARY_PACKAGES[library]
            numbers = [v[len(prefix):] for v in versions if prefix and re.fullmatch(re.escape(prefix) + r"[0-9.]+", v)]
            minimums.setdefault(package.format(version=version), []).extend(numbers)
    return {f"{package} (>= {max(numbers, key=version_key)})" if numbers else package
            for package, numbers in minimums.items()}


def above_floor(path, floor):
    """The symbols that `path` binds to a C library version above `floor`."""
    found = re.findall(r"(\S+)@(GLIBC_([0-9.]+))", run("readelf", "--dyn-syms", "--wide", path))
    return sorted({f"{name}@{tag}" for name, tag, number in found if version_key(number) > version_key(floor)})


def shlibdeps_c_library(root):
    """dpkg-shlibdeps's libc6 clause for the package's ELF files."""
    files = list(elf_files(root))
    if not files:
        return None
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "debian"))
        with open(os.path.join(work, "debian", "control"), "w") as control:
            control.write("Source: check\n\nPackage: check\nArchitecture: any\n")
        libraries = [f"-l{os.path.dirname(path)}" for path in files if ".so" in os.path.basename(path)]
        output = run("dpkg-shlibdeps", "-O", *libraries, *files, cwd=work)
    return next((clause for clause in output.split("=", 1)[1].strip().split(", ") if clause.startswith("libc6")),
                None)


def check_docs(root, name, version, license_text, problems):
    doc = os.path.join(root, "usr/share/doc", name)
    copyright_text = open(os.path.join(doc, "copyright")).read()
    if not copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"):
        problems.append(f"{name}: copyright is not in the machine-readable format")
    # The license's words after its title and copyright line, as the
    # copyright file folds them.
    words = re.sub(r"\s+", " ", re.sub(r"(?m)^ \.$", "", copyright_text))
    if re.sub(r"\s+", " ", license_text.split("\n\n", 2)[2]).strip() not in words:
        problems.append(f"{name}: copyright lacks the license's text")
    newest = gzip.open(os.path.join(doc, "changelog.gz"), "rt").readline()
    if not newest.startswith(f"tavoshm ({version}) "):
        problems.append(f"{name}: the changelog's newest entry is '{newest.strip()}', not version {version}")


def check(deb, row, arch, version, license_text, floor, problems):
    name, architecture, multi_arch, files, extra, control_files = row
    fields = {key: run("dpkg-deb", "-f", deb, key).strip() for key in
              ["Package", "Version", "Architecture", "Depends", "Maintainer", "Description", "Multi-Arch"]}
    want_arch = arch if architecture == "target" else architecture
    for key, want in [("Package", name), ("Version", version), ("Architecture", want_arch),
                      ("Multi-Arch", multi_arch)]:
        if fields[key] != want:
            problems.append(f"{name}: {key} is '{fields[key]}', not '{want}'")
    if not fields["Maintainer"] or "\n " not in fields["Description"]:
        problems.append(f"{name}: no maintainer, or no description beyond its summary")

    multiarch = run("dpkg-architecture", f"-a{arch}", "-qDEB_HOST_MULTIARCH").strip()
    listing = run("dpkg-deb", "--contents", deb).splitlines()
    owners = {line.split()[1] for line in listing}
    shipped = {line.split()[5][2:] for line in listing if not line.startswith("d")}
    wanted = {path.format(multiarch=multiarch) for path in files}
    wanted |= {f"usr/share/doc/{name}/copyright", f"usr/share/doc/{name}/changelog.gz"}
    if shipped != wanted:
        problems.append(f"{name}: files not wanted {sorted(shipped - wanted)}, missing {sorted(wanted - shipped)}")
    if owners != {"root/root"}:
        problems.append(f"{name}: owners {sorted(owners)}")

    with tempfile.TemporaryDirectory() as control:
        run("dpkg-deb", "--control", deb, control)
        found = sorted(set(os.listdir(control)) - {"control", "md5sums"})
        if found != sorted(control_files):
            problems.append(f"{name}: control files {found}, not {sorted(control_files)}")
        # The service scripts name every unit the package ships.
        units = [os.path.basename(path) for path in shipped if path.startswith("lib/systemd/system/")]
        for script in {"postinst", "prerm", "postrm"} & set(found):
            text = open(os.path.join(control, script)).read()
            for unit in units:
                if unit not in text:
                    problems.append(f"{name}: {script} does not name {unit}")

    with tempfile.TemporaryDirectory() as root:
        run("dpkg-deb", "-x", deb, root)
        check_docs(root, name, version, license_text, problems)
        if floor:
            for path in elf_files(root):
                for symbol in above_floor(path, floor):
                    problems.append(f"{name}: {os.path.relpath(path, root)} needs {symbol}, "
                                    f"above the C library floor {floor}")
        depends = expected_depends(root, version, problems, name)
        depends |= {clause.format(version=version) for clause in extra}
        given = set(fields["Depends"].split(", ")) if fields["Depends"] else set()
        if given != depends:
            problems.append(f"{name}: Depends '{fields['Depends']}', but its files need {sorted(depends)}")
        if arch == run("dpkg", "--print-architecture").strip():
            theirs = shlibdeps_c_library(root)
            ours = next((clause for clause in given if clause.startswith("libc6")), None)
            if theirs != ours:
                problems.append(f"{name}: dpkg-shlibdeps says {theirs}, the package {ours}")
    print(f"{os.path.basename(deb)}: Depends: {fields['Depends']}")


def main():
    arguments = sys.argv[1:]
    floor = None
    if arguments[:1] == ["--c-library-floor"]:
        floor, arguments = arguments[1], arguments[2:]
    arch, version, license_path, *debs = arguments
    license_text = open(license_path).read()
    problems = []
    by_name = {row[0]: row for row in PACKAGES}
    found = {}
    for deb in debs:
        found[run("dpkg-deb", "-f", deb, "Package").strip()] = deb
    for name in sorted(set(found) - set(by_name)):
        problems.append(f"{name}: a package that the table does not name")
    for name, row in by_name.items():
        if name not in found:
            problems.append(f"{name}: not made")
        else:
            check(found[name], row, arch, version, license_text, floor, problems)
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
