"""Fixtures of the nebuapi tests: the tool, the samples and the C++ writer that ctest names in the environment."""

import os

import pytest


def _environment_path(name, what):
    path = os.environ.get(name, "")
    if not path:
        pytest.skip(f"{name} is not set: {what}")
    if not os.path.exists(path):
        pytest.fail(f"{name}={path} does not exist")
    return path


@pytest.fixture(scope="session")
def nebu_tool():
    """The nebu command-line tool."""
    return _environment_path("NEBU_TOOL", "the path of the nebu tool")


@pytest.fixture(scope="session")
def samples():
    """The folder of the sample scans shipped with the project."""
    return _environment_path("NEBU_SAMPLES", "the project's samples folder")


@pytest.fixture(scope="session")
def cxx_writer():
    """The C++ program that writes a seeded cloud archive from raw point records."""
    return _environment_path("NEBU_CXX_WRITER", "the C++ seeded cloud writer")
