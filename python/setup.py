"""Builds the module as a package, tavoshm/, so that its type stubs come with
a py.typed marker (type checkers take the marker from a package only): the
wheel holds tavoshm.py as tavoshm/__init__.py, tavoshm.pyi as
tavoshm/__init__.pyi, and an empty tavoshm/py.typed. Everything else is in
pyproject.toml."""

import os

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

FILES = {"tavoshm.py": "__init__.py", "tavoshm.pyi": "__init__.pyi", None: "py.typed"}


class BuildPackage(build_py):
    def run(self):
        package = os.path.join(self.build_lib, "tavoshm")
        self.mkpath(package)
        for source, target in FILES.items():
            if source:
                self.copy_file(source, os.path.join(package, target), preserve_mode=False)
            else:
                with open(os.path.join(package, target), "w"):
                    pass

    def get_outputs(self, include_bytecode=True):
        return [os.path.join(self.build_lib, "tavoshm", target) for target in FILES.values()]


class WithPackage(Distribution):
    def has_pure_modules(self):
        return True   # the package, which build_py makes


setup(distclass=WithPackage, cmdclass={"build_py": BuildPackage})
