"""Builds nebuapi._core from the extension's sources and the library's own, compiled into it (POSIX
platform layer, static linkage), with the export header the library's CMake build would generate."""

import os
from glob import glob
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
LIBRARY = HERE.parent
LIBRARY_PARTS = ["foundation", "format", "writer", "reader", "build", "archives", "api"]

EXPORT_HEADER = """// Written by setup.py: the library is compiled into the extension.
#pragma once
#define NEBUAPI_EXPORT
#define NEBUAPI_NO_EXPORT
"""


def relative(path):
    """A source path relative to this folder, as setuptools wants them."""
    return os.path.relpath(path, HERE)


def library_sources():
    """The library's sources with the POSIX platform layer only."""
    sources = []
    for part in LIBRARY_PARTS:
        sources += sorted(glob(str(LIBRARY / "src" / part / "*.cpp")))
    return [relative(source) for source in sources if not source.endswith("platform_win32.cpp")]


class BuildWithExportHeader(build_ext):
    """Writes nebuapi/export.h into the build folder before compiling."""

    def build_extensions(self):
        generated = Path(self.build_temp) / "generated"
        (generated / "nebuapi").mkdir(parents=True, exist_ok=True)
        (generated / "nebuapi" / "export.h").write_text(EXPORT_HEADER)
        for extension in self.extensions:
            extension.include_dirs.insert(0, str(generated))
        super().build_extensions()


# Compiles in parallel; NEBUAPI_BUILD_JOBS sets how many at once.
ParallelCompile("NEBUAPI_BUILD_JOBS", default=4).install()

core = Pybind11Extension(
    "nebuapi._core",
    sorted(relative(source) for source in glob(str(HERE / "src" / "*.cpp"))) + library_sources(),
    include_dirs=[str(LIBRARY / "include"), str(LIBRARY / "src")],
    define_macros=[("NEBUAPI_STATIC_DEFINE", "1")],
    cxx_std=17,
    extra_compile_args=["-fvisibility=hidden"],
    extra_link_args=["-pthread"],
)

setup(ext_modules=[core], cmdclass={"build_ext": BuildWithExportHeader})
