"""Builds the extension module _pyveltor with the project's CMake build and installs it with its
type stubs (_pyveltor.pyi) at the top level of site-packages.

The CMake build is configured in setuptools' build folder (build/pip/ under the project) for the
interpreter that runs this, with the tests and benchmarks left out, and only the module's target
is built; CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs. VELTOR_CMAKE_BUILD_DIR names an
existing CMake build of the project to take the module from instead (it is brought up to date
first), which must be a build for this interpreter.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
MODULE = "_pyveltor"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(veltor\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        existing = os.environ.get("VELTOR_CMAKE_BUILD_DIR")
        if existing:
            build_dir = pathlib.Path(existing).resolve()
            if not (build_dir / "CMakeCache.txt").is_file():
                raise RuntimeError(f"VELTOR_CMAKE_BUILD_DIR={existing} is no CMake build")
        else:
            build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
            self.spawn(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVELTOR_BUILD_TESTS=OFF",
                        "-DVELTOR_BUILD_BENCH=OFF", "-DVELTOR_INSTALL=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"])
        self.spawn(["cmake", "--build", str(build_dir), "--target", MODULE])

        # The module's file name carries the interpreter's tag, so a build for another one is
        # not taken by mistake.
        built = build_dir / "python" / (MODULE + sysconfig.get_config_var("EXT_SUFFIX"))
        if not built.is_file():
            raise RuntimeError(f"{built} is missing: is {build_dir} a build for {sys.executable}?")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copyfile(ROOT / "python" / (MODULE + ".pyi"), target.with_name(MODULE + ".pyi"))


setup(
    version=project_version(),
    ext_modules=[CMakeExtension(MODULE)],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(ROOT / "build" / "pip")}},
    zip_safe=False,
)
