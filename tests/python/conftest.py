"""Puts the module under test and the test-only module _veltor_testing on sys.path: the build
named by VELTOR_BUILD_DIR (CTest sets it), else the optimised build in build/release."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VELTOR_BUILD_DIR", ROOT / "build" / "release"))
MODULE_DIR = BUILD / "python"
TESTING_DIR = BUILD / "tests" / "python"
MODEL_ORACLE = TESTING_DIR / "model_oracle"

sys.path[:0] = [str(MODULE_DIR), str(TESTING_DIR)]


@pytest.fixture(scope="session")
def module_env():
    """The environment for a child interpreter that imports the module under test."""
    return dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")


@pytest.fixture(scope="session")
def model_oracle():
    """The program that prints the C++ model's results as float bit patterns."""
    return MODEL_ORACLE
