"""The class Model: its results against the C++ kernels bit for bit, argument conversion and
refusal, and the form of its results."""
import subprocess

import numpy as np
import pytest

import _pyveltor

# Each operation's arguments with the number of elements it reads, and its result's length.
OPS = {
    "fk": ({"q": 6}, 16),
    "zero_jacobian": ({"q": 6}, 36),
    "body_jacobian": ({"q": 6}, 36),
    "mass": ({"q": 6}, 36),
    "gravity": ({"q": 6, "g_vec": 3}, 6),
    "coriolis": ({"q": 6, "dq": 6}, 6),
}
SPREAD = {"q": 3.0, "g_vec": 10.0, "dq": 2.0}
STATES_PER_OP = 12

# Ways a caller may hand over the same values (a float64 vector). Each must reach the kernels as
# the vector rounded to float32, read in C order, extra elements ignored.
FORMS = {
    "list of floats": lambda v: [float(x) for x in v],
    "tuple": lambda v: tuple(float(x) for x in v),
    "float64 array": lambda v: v.copy(),
    "float32 array": lambda v: v.astype(np.float32),
    "strided view": lambda v: np.repeat(v, 2)[::2],
    "rows of three": lambda v: v.reshape(-1, 3),
    "column-major rows": lambda v: np.asfortranarray(v.reshape(-1, 3)),
    "one extra element": lambda v: np.append(v, 1234.5),
}


def bits(values):
    return " ".join(f"{b:08x}" for b in np.asarray(values, np.float32).view(np.uint32))


@pytest.fixture(scope="session")
def kernel_results(model_oracle):
    """For each operation, (float64 inputs, the C++ kernels' result bits on them rounded to
    float32) for random states and the zero state."""
    rng = np.random.default_rng(20240611)
    cases = []
    for op, (args, _) in OPS.items():
        for n in range(STATES_PER_OP):
            inputs = [np.zeros(k) if n == 0 else rng.uniform(-SPREAD[a], SPREAD[a], k)
                      for a, k in args.items()]
            cases.append((op, inputs))
    request = "".join(f"{op} {' '.join(bits(v) for v in inputs)}\n" for op, inputs in cases)
    out = subprocess.run([str(model_oracle)], input=request, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert len(out) == len(cases)
    results = {op: [] for op in OPS}
    for (op, inputs), line in zip(cases, out):
        expected = np.array([int(word, 16) for word in line.split()], np.uint32)
        results[op].append((inputs, expected))
    return results


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("op", OPS)
def test_results_are_the_kernels_bits(kernel_results, op, form):
    model = _pyveltor.Model()
    for inputs, expected in kernel_results[op]:
        result = getattr(model, op)(*(FORMS[form](v) for v in inputs))
        assert result.dtype == np.float32
        assert result.shape == (OPS[op][1],)
        np.testing.assert_array_equal(result.view(np.uint32), expected)


def test_float64_values_are_rounded_to_float32_before_use():
    model = _pyveltor.Model()
    q = np.array([0.3, -1.1, 0.7, 2.9, -0.4, 1.3])
    assert (q.astype(np.float32).astype(np.float64) != q).all()
    np.testing.assert_array_equal(model.mass(q), model.mass(q.astype(np.float32)))


def test_fk_at_zero_is_the_identity_rotation_at_the_flange_position():
    pose = _pyveltor.Model().fk(np.zeros(6, np.float32))
    assert pose.dtype == np.float32 and pose.shape == (16,)
    matrix = pose.reshape(4, 4, order="F")
    np.testing.assert_allclose(matrix[:3, :3], np.eye(3), atol=1e-7)
    np.testing.assert_allclose(matrix[:3, 3], [0.212599, 0, 0.1576391], rtol=1e-6, atol=1e-7)
    assert list(matrix[3]) == [0, 0, 0, 1]


def test_gravity_at_zero_by_name():
    torques = _pyveltor.Model().gravity(q=[0.0] * 6, g_vec=[0.0, 0.0, -9.81])
    np.testing.assert_allclose(torques, [0, 1.069647, 4.998949, 1.279306, 0, 0], rtol=1e-5,
                               atol=1e-6)


def test_coriolis_without_velocity_is_zero():
    q = [0.4, -0.2, 1.0, 0.3, -0.8, 0.6]
    assert not _pyveltor.Model().coriolis(q=q, dq=np.zeros(6)).any()


def test_results_are_new_arrays_that_share_nothing():
    model = _pyveltor.Model()
    q = np.linspace(-1.0, 1.0, 6).astype(np.float32)
    kept = q.copy()
    first, second = model.zero_jacobian(q), model.zero_jacobian(q)
    for result in (first, second):
        assert result.flags.owndata and result.flags.writeable and result.flags.c_contiguous
        assert not np.shares_memory(result, q)
    assert not np.shares_memory(first, second)
    first[:] = 7.0
    np.testing.assert_array_equal(second, model.zero_jacobian(q))
    np.testing.assert_array_equal(q, kept)


Q = [0.0] * 6


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.fk({}),
        lambda m: m.fk({"a": 1.0}),
        lambda m: m.fk("abc"),
        lambda m: m.fk([0.0, "x", 0.0, 0.0, 0.0, 0.0]),
        lambda m: m.fk(),
        lambda m: m.gravity(Q),
        lambda m: m.coriolis(Q, dq={}),
        lambda m: m.fk(q=Q, dq=Q),
        lambda m: _pyveltor.Model.fk(object(), Q),
        lambda m: _pyveltor.Model.mass(None, Q),
    ],
    ids=["empty dict", "dict", "non-numeric string", "string element", "no argument",
         "missing g_vec", "dict dq", "unknown keyword", "not a Model", "None as the Model"],
)
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(_pyveltor.Model())


# Arguments holding fewer elements than the kernel reads, as a function of the count it reads.
SHORT = {
    "None": lambda n: None,
    "0-d array": lambda n: np.array(0.5),
    "scalar": lambda n: 0.5,
    "empty list": lambda n: [],
    "empty array": lambda n: np.zeros((0, 6)),
    "half": lambda n: [0.1] * (n // 2),
    "one short": lambda n: np.ones(n - 1),
}


@pytest.mark.parametrize("short", SHORT)
@pytest.mark.parametrize(
    "op, arg", [(op, arg) for op, (args, _) in OPS.items() for arg in args])
def test_short_arguments_raise_value_error_naming_them(op, arg, short):
    args, _ = OPS[op]
    kwargs = {name: np.zeros(n) for name, n in args.items()}
    kwargs[arg] = SHORT[short](args[arg])
    given = np.asarray(kwargs[arg], np.float32).size
    with pytest.raises(ValueError, match=rf"^{arg} must hold at least {args[arg]} elements, "
                                         rf"got {given}$"):
        getattr(_pyveltor.Model(), op)(**kwargs)
