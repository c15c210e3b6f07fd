"""libveltor Python bindings — variable-frequency arm control SDK

Type stubs of the extension module _pyveltor. The module's classes are made by the SDK where they
define no constructor (Arm, ArmControl, DeviceDescriptor, Gripper, GripperState and the six
Active* classes); a float array read from a record or a result is a new float32 array that owns
its copy. Every SDK failure raises one of the six exceptions, all direct subclasses of
RuntimeError; a failed connect or discovery raises RuntimeError itself.
"""
from collections.abc import Iterable
from typing import Any, ClassVar, Generic, TypeVar

import numpy
from numpy.typing import ArrayLike, NDArray

_Floats = NDArray[numpy.float32]

# ---------------------------------------------------------------- exceptions

class Exception(RuntimeError): ...
class NetworkException(RuntimeError): ...
class ControlException(RuntimeError): ...
class CommandException(RuntimeError): ...
class InvalidOperationException(RuntimeError): ...
class RealtimeException(RuntimeError): ...

# ---------------------------------------------------------------- enums

class _Enum:
    """What every enum of the module has: its members compare only with members of their own
    enum, and convert to their number with int()."""

    __members__: ClassVar[dict[str, Any]]
    def __init__(self, value: int) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __repr__(self) -> str: ...
    def __str__(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class ControllerMode(_Enum):
    JointImpedance: ClassVar[ControllerMode]
    CartesianImpedance: ClassVar[ControllerMode]

class FirmwareType(_Enum):
    StandardArm: ClassVar[FirmwareType]
    MobileArm: ClassVar[FirmwareType]
    CobotArm: ClassVar[FirmwareType]
    Unknown: ClassVar[FirmwareType]

class DeviceAccessStatus(_Enum):
    NotProbed: ClassVar[DeviceAccessStatus]
    Ready: ClassVar[DeviceAccessStatus]
    PermissionDenied: ClassVar[DeviceAccessStatus]
    Busy: ClassVar[DeviceAccessStatus]
    Disconnected: ClassVar[DeviceAccessStatus]
    Unavailable: ClassVar[DeviceAccessStatus]

class DeviceCompatibility(_Enum):
    Unknown: ClassVar[DeviceCompatibility]
    Compatible: ClassVar[DeviceCompatibility]
    ProtocolMismatch: ClassVar[DeviceCompatibility]
    IdentityMismatch: ClassVar[DeviceCompatibility]
    ProbeFailed: ClassVar[DeviceCompatibility]

class ArmConnectionState(_Enum):
    Ready: ClassVar[ArmConnectionState]
    Disconnected: ClassVar[ArmConnectionState]
    Reconnecting: ClassVar[ArmConnectionState]
    ControlUnavailable: ClassVar[ArmConnectionState]
    Closed: ClassVar[ArmConnectionState]

class BusState(_Enum):
    ErrorActive: ClassVar[BusState]
    ErrorWarning: ClassVar[BusState]
    ErrorPassive: ClassVar[BusState]
    BusOff: ClassVar[BusState]
    Stopped: ClassVar[BusState]
    Unknown: ClassVar[BusState]

class MotorRegister(_Enum):
    TorqueConstant: ClassVar[MotorRegister]
    GearEfficiency: ClassVar[MotorRegister]
    CurrentLoopBandwidth: ClassVar[MotorRegister]
    SpeedLoopKp: ClassVar[MotorRegister]
    SpeedLoopKi: ClassVar[MotorRegister]
    PositionLoopKp: ClassVar[MotorRegister]
    PositionLoopKi: ClassVar[MotorRegister]
    SpeedLoopDamping: ClassVar[MotorRegister]
    SpeedLoopFilterBW: ClassVar[MotorRegister]
    CurrentEnhanceFactor: ClassVar[MotorRegister]
    VelocityEnhanceFactor: ClassVar[MotorRegister]
    VoltageUnder: ClassVar[MotorRegister]
    VoltageOver: ClassVar[MotorRegister]
    TemperatureLimit: ClassVar[MotorRegister]
    OvercurrentLimit: ClassVar[MotorRegister]
    Acceleration: ClassVar[MotorRegister]
    Deceleration: ClassVar[MotorRegister]
    MaxSpeed: ClassVar[MotorRegister]
    PositionMax: ClassVar[MotorRegister]
    VelocityMax: ClassVar[MotorRegister]
    TorqueMax: ClassVar[MotorRegister]
    DampingCoefficient: ClassVar[MotorRegister]
    Inertia: ClassVar[MotorRegister]
    HardwareVersion: ClassVar[MotorRegister]
    SoftwareVersion: ClassVar[MotorRegister]
    PolePairs: ClassVar[MotorRegister]
    PhaseResistance: ClassVar[MotorRegister]
    PhaseInductance: ClassVar[MotorRegister]
    FluxLinkage: ClassVar[MotorRegister]
    GearRatio: ClassVar[MotorRegister]
    SubVersion: ClassVar[MotorRegister]
    MotorPosition: ClassVar[MotorRegister]
    OutputPosition: ClassVar[MotorRegister]

# ---------------------------------------------------------------- device records and discovery

class Version:
    major: int
    minor: int
    patch: int
    def __init__(self) -> None: ...

class DeviceInfo:
    def __init__(self) -> None: ...
    @property
    def protocol_version(self) -> Version:
        """A view into this record."""
    @property
    def fw_version(self) -> Version:
        """A view into this record."""
    @property
    def board_name(self) -> str: ...
    @property
    def custom_name(self) -> str: ...
    @property
    def fw_type(self) -> FirmwareType: ...
    @property
    def serial_number(self) -> str: ...

class DeviceDescriptor:
    """A discovered device; made by discover_devices and wait_for_device."""

    @property
    def vendor_id(self) -> int: ...
    @property
    def product_id(self) -> int: ...
    @property
    def bus_number(self) -> int: ...
    @property
    def device_address(self) -> int: ...
    @property
    def port_path(self) -> list[int]: ...
    @property
    def manufacturer(self) -> str: ...
    @property
    def product(self) -> str: ...
    @property
    def serial_number(self) -> str: ...
    @property
    def uri(self) -> str: ...
    @property
    def display_name(self) -> str: ...
    @property
    def device_info(self) -> DeviceInfo | None:
        """The probed identity, a view into this descriptor; None when not probed."""
    @property
    def access(self) -> DeviceAccessStatus: ...
    @property
    def compatibility(self) -> DeviceCompatibility: ...
    @property
    def error_message(self) -> str: ...

class DeviceSelector:
    serial_number: str | None
    custom_name: str | None
    firmware_type: FirmwareType | None
    def __init__(self) -> None: ...
    @staticmethod
    def by_serial(serial: str, /) -> DeviceSelector: ...
    @staticmethod
    def by_custom_name(name: str, /) -> DeviceSelector: ...

def discover_devices(probe: bool = False, probe_timeout_ms: int = 1500) -> list[DeviceDescriptor]:
    """Discover Veltor USB Bulk devices; optional probing reads identity without taking control."""

def wait_for_device(selector: DeviceSelector, timeout_ms: int = 10000) -> DeviceDescriptor: ...

# ---------------------------------------------------------------- settings, state and control

class TorqueFoldParameters:
    continuous_torque: float
    peak_torque: float
    thermal_capacity: float
    torque_ramp_rate: float
    def __init__(self) -> None: ...

class JointLimits:
    min: float
    max: float
    def __init__(self) -> None: ...

class DeviceSettings:
    firmware_period_us: int
    def __init__(self) -> None: ...
    @property
    def gravity_scale(self) -> list[float]:
        """Six scales; set from any iterable of exactly six numbers."""
    @gravity_scale.setter
    def gravity_scale(self, value: Iterable[float]) -> None: ...
    @property
    def torque_fold(self) -> list[TorqueFoldParameters]:
        """Seven views into this record; set from any iterable of exactly seven."""
    @torque_fold.setter
    def torque_fold(self, value: Iterable[TorqueFoldParameters]) -> None: ...
    @property
    def joint_limits(self) -> list[JointLimits]:
        """Six views into this record; set from any iterable of exactly six."""
    @joint_limits.setter
    def joint_limits(self, value: Iterable[JointLimits]) -> None: ...

class Duration:
    def __init__(self) -> None: ...
    def to_sec(self) -> float: ...
    def to_msec(self) -> float: ...
    def to_usec(self) -> int: ...
    def __repr__(self) -> str: ...

class ArmState:
    time: float
    seq: int
    mode: int
    source_timestamp_us: int
    errors: int
    def __init__(self) -> None: ...
    @property
    def q(self) -> _Floats: ...
    @property
    def dq(self) -> _Floats: ...
    @property
    def tau(self) -> _Floats: ...
    @property
    def base_gravity(self) -> _Floats: ...
    @property
    def O_T_EE(self) -> _Floats:
        """The end-effector pose, 16 values of a column-major 4x4 transform."""
    @property
    def F_ext(self) -> _Floats: ...
    @property
    def gripper_q(self) -> float: ...
    @property
    def gripper_dq(self) -> float: ...
    @property
    def gripper_tau(self) -> float: ...

class ArmControl:
    def firmware_period(self) -> Duration: ...
    def state_age(self) -> Duration: ...
    def estimated_latency(self) -> Duration: ...
    def receive_jitter_us(self) -> float: ...
    def receive_hz(self) -> float: ...
    def finish_motion(self) -> None: ...
    def stop_control(self) -> None: ...

# ---------------------------------------------------------------- the arm

class Arm:
    """One arm connection, made by create or one of the connect operations. It closes (the
    control lease released, every thread joined) when this object and every active-control
    object started from it are gone."""

    @staticmethod
    def create(uri: str) -> Arm | None:
        """Create arm from URI (e.g. 'usb://2fe3:514e/SERIAL' or 'udp://192.168.1.50:5080').
        None on failure, with the reason on standard error."""
    @staticmethod
    def connect() -> Arm:
        """Connect the only visible Veltor USB Bulk device."""
    @staticmethod
    def connect_device(device: DeviceDescriptor) -> Arm: ...
    @staticmethod
    def connect_by_serial(serial_number: str) -> Arm: ...
    @staticmethod
    def connect_by_name(custom_name: str) -> Arm: ...
    def home(self) -> None: ...
    def enable(self) -> None: ...
    def drag(self) -> None: ...
    def disable(self) -> None: ...
    def read_once(self) -> ArmState:
        """The newest state if nobody has taken it yet, else an all-zero state (seq 0)."""
    def firmware_period_us(self) -> int: ...
    def stop(self) -> None: ...
    def automatic_error_recovery(self) -> None: ...
    def gripper(self) -> Gripper:
        """The arm's gripper, a view that keeps the arm alive."""
    def start_joint_mit_control(self) -> ActiveJointMIT: ...
    def start_joint_posvel_control(self) -> ActiveJointPosVel: ...
    def start_joint_vel_control(self) -> ActiveJointVel: ...
    def start_joint_pvt_control(self) -> ActiveJointPVT: ...
    def start_cartesian_pose_control(self) -> ActiveCartesianPose: ...
    def start_cartesian_velocity_control(self) -> ActiveCartesianVelocities: ...
    def read_motor_register(self, motor: int, register: MotorRegister, /) -> float | None: ...
    def write_motor_register(self, motor: int, register: MotorRegister, value: float, /) -> bool: ...
    def store_parameters(self, motor: int, /) -> bool: ...
    def set_zero_point(self, motor: int, /) -> bool: ...
    def device_info(self) -> DeviceInfo:
        """The connection's device information, a view that keeps the arm alive."""
    def device_settings(self) -> DeviceSettings:
        """The connection's device settings, a view that keeps the arm alive."""
    def set_custom_name(self, name: str, /) -> bool: ...
    def set_device_settings(self, settings: DeviceSettings, /) -> bool: ...
    def read_diagnostics(self) -> ArmDiagnostics: ...
    def connection_state(self) -> ArmConnectionState: ...
    def wait_until_ready(self, timeout_ms: int = 10000) -> bool: ...

# ---------------------------------------------------------------- diagnostics

class JointDiag:
    def __init__(self) -> None: ...
    @property
    def healthy(self) -> bool: ...
    @property
    def temp_c(self) -> float: ...

class GripperDiag:
    def __init__(self) -> None: ...
    @property
    def healthy(self) -> bool: ...
    @property
    def temp_c(self) -> float: ...

class ArmDiagnostics:
    def __init__(self) -> None: ...
    @property
    def uptime_s(self) -> int: ...
    @property
    def tick_count(self) -> int: ...
    @property
    def mode_entry_ms(self) -> int: ...
    @property
    def bus_healthy(self) -> bool: ...
    @property
    def bus_state(self) -> BusState: ...
    @property
    def tx_err_count(self) -> int: ...
    @property
    def rx_err_count(self) -> int: ...
    @property
    def joints(self) -> list[JointDiag]: ...
    @property
    def gripper(self) -> GripperDiag:
        """A view into this record."""

# ---------------------------------------------------------------- commands
# Each array property reads as a new float32 array and is set from a NumPy array that converts
# to float32 safely, holding at least the field's number of elements.

class _CommandArray:
    def __get__(self, instance: object, owner: type | None = None) -> _Floats: ...
    def __set__(self, instance: object, value: NDArray[Any]) -> None: ...

class JointMIT:
    firmware_gravity: bool
    motion_finished: bool
    q: _CommandArray
    dq: _CommandArray
    tau: _CommandArray
    kp: _CommandArray
    kd: _CommandArray
    def __init__(self) -> None: ...

class JointPosVel:
    motion_finished: bool
    q: _CommandArray
    dq: _CommandArray
    def __init__(self) -> None: ...

class JointVel:
    motion_finished: bool
    dq: _CommandArray
    def __init__(self) -> None: ...

class JointPVT:
    motion_finished: bool
    q: _CommandArray
    dq_limit: _CommandArray
    current_limit_norm: _CommandArray
    def __init__(self) -> None: ...

class CartesianPose:
    motion_finished: bool
    T: _CommandArray
    kp: _CommandArray
    kd: _CommandArray
    def __init__(self) -> None: ...

class CartesianVelocities:
    motion_finished: bool
    v: _CommandArray
    kp: _CommandArray
    kd: _CommandArray
    def __init__(self) -> None: ...

# ---------------------------------------------------------------- active control
# Made by the start operations of Arm and Gripper; each holds a share of the connection.

_Command = TypeVar("_Command")

class _ActiveControl(Generic[_Command]):
    def read_once(self) -> ArmState:
        """The newest state if nobody has taken it yet, else an all-zero state (seq 0)."""
    def write_once(self, command: _Command) -> None:
        """Queues the command; CommandException when the connection refuses it."""

class ActiveJointMIT(_ActiveControl[JointMIT]): ...
class ActiveJointPosVel(_ActiveControl[JointPosVel]): ...
class ActiveJointVel(_ActiveControl[JointVel]): ...
class ActiveJointPVT(_ActiveControl[JointPVT]): ...
class ActiveCartesianPose(_ActiveControl[CartesianPose]): ...
class ActiveCartesianVelocities(_ActiveControl[CartesianVelocities]): ...

# ---------------------------------------------------------------- the model
# Arguments convert to float32 with forced casting and must hold at least the elements read
# (6 angles or velocities, 3 gravity components); results are new one-dimensional arrays.

class Model:
    def __init__(self) -> None: ...
    def fk(self, q: ArrayLike) -> _Floats:
        """The flange pose: 16 values of a column-major 4x4 transform."""
    def zero_jacobian(self, q: ArrayLike) -> _Floats: ...
    def body_jacobian(self, q: ArrayLike) -> _Floats: ...
    def mass(self, q: ArrayLike) -> _Floats: ...
    def gravity(self, q: ArrayLike, g_vec: ArrayLike) -> _Floats: ...
    def coriolis(self, q: ArrayLike, dq: ArrayLike) -> _Floats: ...

# ---------------------------------------------------------------- the gripper

class GripperState:
    @property
    def q(self) -> float: ...
    @property
    def dq(self) -> float: ...
    @property
    def tau(self) -> float: ...

class Gripper:
    """The arm's gripper, from Arm.gripper(); it keeps its arm alive."""

    def read_once(self) -> GripperState: ...
    def start_joint_mit_control(self) -> ActiveJointMIT: ...
