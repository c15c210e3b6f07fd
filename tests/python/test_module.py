"""Loading _pyveltor: its attributes, one registration per interpreter, the interpreter checks."""
import ast
import glob
import importlib
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _pyveltor

DOC = "libveltor Python bindings \u2014 variable-frequency arm control SDK"
# What the interpreter sets on every extension module.
STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
# In the order of registration.
REGISTERED = [
    "Exception", "NetworkException", "ControlException", "CommandException",
    "InvalidOperationException", "RealtimeException",
    "ControllerMode", "FirmwareType", "DeviceAccessStatus", "DeviceCompatibility",
    "ArmConnectionState", "BusState", "MotorRegister",
    "Version", "DeviceInfo", "DeviceDescriptor", "DeviceSelector",
    "discover_devices", "wait_for_device",
    "TorqueFoldParameters", "JointLimits", "DeviceSettings", "Duration", "ArmState", "ArmControl",
    "Arm",
    "JointDiag", "GripperDiag", "ArmDiagnostics",
    "JointMIT", "JointPosVel", "JointVel", "JointPVT", "CartesianPose", "CartesianVelocities",
    "ActiveJointMIT", "ActiveJointPosVel", "ActiveJointVel", "ActiveJointPVT",
    "ActiveCartesianPose", "ActiveCartesianVelocities",
    "Model",
    "GripperState", "Gripper",
]


def test_docstring():
    assert _pyveltor.__doc__ == DOC


def test_defines_only_the_registered_names_in_their_order():
    assert [name for name in vars(_pyveltor) if name not in STANDARD_ATTRIBUTES] == REGISTERED


def test_arm_registers_its_factories_before_its_methods():
    members = [name for name in vars(_pyveltor.Arm) if not name.startswith("__")]
    assert members[:5] == ["create", "connect", "connect_device", "connect_by_serial",
                           "connect_by_name"]
    assert members[5:] == [
        "home", "enable", "drag", "disable", "read_once", "firmware_period_us", "stop",
        "automatic_error_recovery", "gripper", "start_joint_mit_control",
        "start_joint_posvel_control", "start_joint_vel_control", "start_joint_pvt_control",
        "start_cartesian_pose_control", "start_cartesian_velocity_control",
        "read_motor_register", "write_motor_register", "store_parameters", "set_zero_point",
        "device_info", "device_settings", "set_custom_name", "set_device_settings",
        "read_diagnostics", "connection_state", "wait_until_ready"]


def import_after_removal():
    del sys.modules["_pyveltor"]
    return importlib.import_module("_pyveltor")


@pytest.mark.parametrize("again", [import_after_removal, lambda: importlib.reload(_pyveltor)],
                         ids=["import after removal", "reload"])
def test_importing_again_gives_the_same_module(again):
    before = {name: getattr(_pyveltor, name) for name in REGISTERED}
    assert again() is _pyveltor
    assert sys.modules["_pyveltor"] is _pyveltor
    # Nothing was registered again: a second registration would have made new objects.
    assert all(getattr(_pyveltor, name) is obj for name, obj in before.items())
    assert _pyveltor.__doc__ == DOC


def test_numpy_is_imported_by_the_first_array_call_not_by_loading(module_env):
    code = (
        "import sys, _pyveltor\n"
        "print('numpy' in sys.modules)\n"
        "_pyveltor.Model().fk([0.0] * 6)\n"
        "print('numpy' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=module_env, capture_output=True,
                         text=True, check=True).stdout.split()
    assert out == ["False", "True"]


def test_a_subinterpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    read_end, write_end = os.pipe()
    code = (
        "import os, sys\n"
        f"sys.path.insert(0, {os.path.dirname(_pyveltor.__file__)!r})\n"
        "try:\n"
        "    import _pyveltor\n"
        "    result = 'imported'\n"
        "except ImportError as e:\n"
        "    result = 'ImportError: ' + str(e)\n"
        f"os.write({write_end}, result.encode())\n"
    )
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)
        os.close(write_end)
    with os.fdopen(read_end) as reader:
        result = reader.read()
    assert result == "ImportError: module _pyveltor does not support loading in subinterpreters"
    # The main interpreter's module is untouched.
    assert _pyveltor.Model().fk([0.0] * 6).shape == (16,)


def other_interpreters():
    """CPython 3 interpreters on this machine whose minor release differs from ours."""
    found = {}
    names = [f"python3.{minor}" for minor in range(8, 30) if minor != sys.version_info.minor]
    candidates = [shutil.which(name) for name in names]
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv, "versions", "3.*", "bin", "python3")))
    for path in filter(None, candidates):
        try:
            out = subprocess.run([path, "-c", "import sys; print(sys.version_info[1])"],
                                 capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode != 0:
            continue
        minor = int(out.stdout)
        if minor >= 8 and minor != sys.version_info.minor:
            found.setdefault(minor, path)
    return list(found.values())


def test_another_interpreter_release_is_refused():
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no CPython 3 interpreter of another minor release on this machine")
    built_for = f"{sys.version_info[0]}.{sys.version_info[1]}"
    # The file name carries our release's suffix, so the loader is named explicitly; lazy
    # binding lets the entry point run before any symbol the other release lacks is needed.
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        "path = sys.argv[1]\n"
        "loader = importlib.machinery.ExtensionFileLoader('_pyveltor', path)\n"
        "spec = importlib.util.spec_from_file_location('_pyveltor', path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "    message = 'imported'\n"
        "except ImportError as e:\n"
        "    message = str(e)\n"
        "print(repr((message, sys.version)))\n"
    )
    for interpreter in interpreters:
        out = subprocess.run([interpreter, "-c", code, _pyveltor.__file__], capture_output=True,
                             text=True, timeout=60, check=True).stdout
        message, version = ast.literal_eval(out)
        assert message == (f"Python version mismatch: module was compiled for Python {built_for}, "
                           f"but the interpreter version is incompatible: {version}."), interpreter



# The enums are left out: unpickling one makes it bare and then sets its number.
CLASSES = [obj for obj in vars(_pyveltor).values() if isinstance(obj, type)
           and not issubclass(obj, BaseException) and not hasattr(obj, "__members__")]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_no_instance_is_made_without_its_object(cls):
    # An instance allocated but not constructed would hand its methods garbage memory: every
    # __new__ on the way up refuses to make one.
    for base in cls.__mro__:
        with pytest.raises(TypeError):
            base.__new__(cls)


# The classes that register a constructor; every other class refuses to be instantiated.
CONSTRUCTIBLE_NAMES = [
    "Version", "DeviceInfo", "DeviceSelector",
    "TorqueFoldParameters", "JointLimits", "DeviceSettings", "Duration", "ArmState",
    "JointDiag", "GripperDiag", "ArmDiagnostics",
    "JointMIT", "JointPosVel", "JointVel", "JointPVT", "CartesianPose", "CartesianVelocities",
    "Model",
]
CONSTRUCTIBLE = [getattr(_pyveltor, name) for name in CONSTRUCTIBLE_NAMES]
NO_CONSTRUCTOR = [cls for cls in CLASSES if cls not in CONSTRUCTIBLE]
# What the classes without properties show, through their methods.
SHOWN_BY_METHODS = {
    _pyveltor.Duration: lambda d: (d.to_msec(), d.to_usec(), repr(d)),
    _pyveltor.Model: lambda m: m.fk([0.25] * 6).tolist(),
}


def shows(obj):
    """Everything an instance of a module class shows: its properties' values (arrays, lists and
    sub-records as plain values), or what its methods compute."""
    if isinstance(obj, np.ndarray):
        return obj.tolist()
    if isinstance(obj, list):
        return [shows(item) for item in obj]
    base = next((cls for cls in type(obj).__mro__ if cls in CLASSES), None)
    if base is None:  # a number, a text, an enum member, None
        return obj
    if base in SHOWN_BY_METHODS:
        return SHOWN_BY_METHODS[base](obj)
    return {name: shows(getattr(obj, name))
            for name, attr in vars(base).items() if isinstance(attr, property)}


def test_the_classes_that_construct_and_those_that_do_not():
    registers = [cls for cls in CLASSES
                 if not isinstance(vars(cls)["__init__"], type(object.__init__))]
    assert registers == CONSTRUCTIBLE
    assert [cls.__name__ for cls in NO_CONSTRUCTOR] == [
        "DeviceDescriptor", "ArmControl", "Arm",
        "ActiveJointMIT", "ActiveJointPosVel", "ActiveJointVel", "ActiveJointPVT",
        "ActiveCartesianPose", "ActiveCartesianVelocities", "GripperState", "Gripper"]


@pytest.mark.parametrize("cls", CONSTRUCTIBLE, ids=lambda cls: cls.__name__)
def test_a_subclass_with_arguments_of_its_own_is_made_like_its_base(cls):
    class Mine(cls):
        def __init__(self, note, *, times=1):
            super().__init__()
            self.note = note * times

    mine = Mine("ab", times=2)
    assert isinstance(mine, cls) and mine.note == "abab"
    assert shows(mine) == shows(cls())
    # Its base's constructor still takes no argument of its own.
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls("ab")


@pytest.mark.parametrize("cls", CONSTRUCTIBLE, ids=lambda cls: cls.__name__)
def test_an_instance_its_init_did_not_construct_is_refused(cls):
    before = re.escape(f"{cls.__module__}.{cls.__name__}.__init__() must be called before the "
                       "instance is used")

    class Early(cls):
        def __init__(self):
            shows(self)
            super().__init__()

    with pytest.raises(TypeError, match=before):
        Early()

    kept = []

    class Never(cls):
        def __init__(self):
            kept.append(self)

    with pytest.raises(TypeError, match="must be called when overriding __init__"):
        Never()
    # Kept from the refused call, or made by the type's own call, which skips that check: used,
    # it is refused, never run on memory that holds no object.
    for bare in (kept[0], type.__call__(Never)):
        with pytest.raises(TypeError, match=before):
            shows(bare)


@pytest.mark.parametrize("cls", NO_CONSTRUCTOR, ids=lambda cls: cls.__name__)
def test_a_class_without_a_constructor_refuses_its_subclasses_too(cls):
    qualified = f"{cls.__module__}.{cls.__name__}"
    with pytest.raises(TypeError, match=f"^{qualified}: No constructor defined!$"):
        cls()

    class Mine(cls):
        def __init__(self, note):
            super().__init__()
            self.note = note

    with pytest.raises(TypeError, match="Mine: No constructor defined!$"):
        Mine("note")


def test_python_subclasses_are_constructed():
    class State(_pyveltor.ArmState):
        def __init__(self):
            super().__init__()
            self.note = "mine"

    state = State()
    assert state.note == "mine"
    assert state.seq == 0 and not state.q.any()

    class MyArm(_pyveltor.Arm):
        pass

    with pytest.raises(TypeError):
        MyArm()
