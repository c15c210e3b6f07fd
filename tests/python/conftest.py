"""Puts the module under test and the test-only module _veltor_testing on sys.path: the build
named by VELTOR_BUILD_DIR (CTest sets it), else the optimised build in build/release. The
fixtures below run that build's simulated controller program and connect to it."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VELTOR_BUILD_DIR", ROOT / "build" / "release"))
MODULE_DIR = BUILD / "python"
TESTING_DIR = BUILD / "tests" / "python"
MODEL_ORACLE = TESTING_DIR / "model_oracle"
SIM_PROGRAM = BUILD / "tests" / "support" / "veltor_sim_udp"

sys.path[:0] = [str(MODULE_DIR), str(TESTING_DIR)]


@pytest.fixture(scope="session")
def module_env():
    """The environment for a child interpreter that imports the module under test."""
    return dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONDONTWRITEBYTECODE="1")


@pytest.fixture(scope="session")
def model_oracle():
    """The program that prints the C++ model's results as float bit patterns."""
    return MODEL_ORACLE



# ---------------------------------------------------------------- the simulated controller

import gc

from simulated import ALL_CAPABILITIES, GRIPPER, SimulatedController, settled_thread_ids


@pytest.fixture
def simulated_controller():
    """Starts a simulated controller with the program's options; each is stopped afterwards."""
    started = []

    def start(*options):
        sim = SimulatedController(SIM_PROGRAM, options)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def sim(simulated_controller):
    """A simulated controller that advertises every command kind and reports GRIPPER."""
    return simulated_controller("--capabilities", ALL_CAPABILITIES,
                                "--gripper", ",".join(map(str, GRIPPER)))


@pytest.fixture
def arm(sim):
    """An Arm connected to `sim`, closed (by garbage collection) before the controller stops."""
    import _pyveltor
    connected = _pyveltor.Arm.create(sim.uri)
    assert connected is not None
    yield connected
    del connected
    gc.collect()


@pytest.fixture
def thread_baseline():
    """The process's threads before the test connects (see settled_thread_ids)."""
    return settled_thread_ids()
