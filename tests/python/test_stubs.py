"""The type stubs python/_pyveltor.pyi against the module itself, so that they cannot drift: the
same names at module level and in every class, constructors where the module has them, static
methods as static, read-only properties as read-only, and the parameters that pybind11 names with
their names and defaults (the unnamed ones positional only)."""
import ast
import pathlib
import re
import types

import pytest

import _pyveltor

STUBS = pathlib.Path(__file__).resolve().parents[2] / "python" / "_pyveltor.pyi"
# What the interpreter sets on every extension module.
STANDARD_ATTRIBUTES = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}

TREE = ast.parse(STUBS.read_text(), str(STUBS))
STUB_CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
STUB_FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


def public(names):
    return {name for name in names if not name.startswith("_")}


def decorators(node):
    return {ast.unparse(d) for d in node.decorator_list}


def stub_members(name):
    """Name -> the stub's definitions of it in class `name`, with those of its stub-only bases
    (private names, such as the enums' common base)."""
    node = STUB_CLASSES[name]
    members = {}
    for base in node.bases:
        base_name = base.value if isinstance(base, ast.Subscript) else base  # _Base[T]
        if isinstance(base_name, ast.Name) and base_name.id.startswith("_") and base_name.id in STUB_CLASSES:
            members.update(stub_members(base_name.id))
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members.setdefault(item.name, []).append(item)
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = [item]
    return members


def runtime_classes():
    return {name: obj for name, obj in vars(_pyveltor).items() if isinstance(obj, type)}


def bound_classes():
    return [name for name, obj in runtime_classes().items() if not issubclass(obj, BaseException)]


def signature_parameters(doc):
    """(name, has default) of each parameter of the first signature in a pybind11 docstring, self
    left out."""
    first = doc.strip().splitlines()[0]
    inside = first[first.index("(") + 1:first.rindex(") ->")]
    parameters, depth, current = [], 0, ""
    for ch in inside + ",":
        if ch == "," and depth == 0:
            if current.strip():
                parameters.append(current.strip())
            current = ""
            continue
        depth += ch in "[(" and 1 or 0
        depth -= ch in "])" and 1 or 0
        current += ch
    named = [(p.split(":")[0].strip(), "=" in p) for p in parameters]
    return [p for p in named if p[0] != "self"]


def stub_parameters(function):
    """(name or None for a positional-only one, has default) of each parameter, self left out."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [False] * (len(positional) - len(args.defaults)) + [True] * len(args.defaults)
    out = [(None if a in args.posonlyargs else a.arg, d) for a, d in zip(positional, defaults)]
    return [p for p, a in zip(out, positional) if a.arg != "self"]


def check_parameters(where, runtime, stub):
    expected = [(None if re.fullmatch(r"arg\d+", n) else n, d) for n, d in runtime]
    assert stub_parameters(stub) == expected, where


def test_module_level_names_match():
    runtime = public(set(vars(_pyveltor)) - STANDARD_ATTRIBUTES)
    assert public(STUB_CLASSES) | public(STUB_FUNCTIONS) == runtime


@pytest.mark.parametrize("name", [n for n, o in vars(_pyveltor).items()
                                  if isinstance(o, types.BuiltinFunctionType)])
def test_module_function_parameters_match(name):
    check_parameters(name, signature_parameters(getattr(_pyveltor, name).__doc__),
                     STUB_FUNCTIONS[name])


@pytest.mark.parametrize("name", [n for n, o in runtime_classes().items() if issubclass(o, BaseException)])
def test_exceptions_derive_from_runtime_error(name):
    bases = [ast.unparse(b) for b in STUB_CLASSES[name].bases]
    assert bases == [base.__name__ for base in getattr(_pyveltor, name).__bases__] == ["RuntimeError"]


@pytest.mark.parametrize("name", bound_classes())
def test_class_members_match(name):
    cls = getattr(_pyveltor, name)
    members = stub_members(name)
    assert public(members) == public(vars(cls)), name
    # A class without a constructor of its own refuses to be made; the stub declares none.
    constructible = not isinstance(vars(cls)["__init__"], types.WrapperDescriptorType)
    assert ("__init__" in members) == constructible, name
    for dunder in ("__repr__",):
        assert (dunder in members) == (dunder in vars(cls)), f"{name}.{dunder}"


@pytest.mark.parametrize("name", bound_classes())
def test_properties_and_methods_have_their_kind(name):
    cls = getattr(_pyveltor, name)
    members = stub_members(name)
    for member, value in vars(cls).items():
        if member.startswith("_") or member not in members:
            continue
        where = f"{name}.{member}"
        stub = members[member]
        if isinstance(value, property) and not hasattr(cls, "__members__"):
            writable_stub = isinstance(stub[0], ast.AnnAssign) or any(
                f"{member}.setter" in decorators(s) for s in stub)
            assert writable_stub == (value.fset is not None), where
        elif isinstance(value, staticmethod):
            assert "staticmethod" in decorators(stub[0]), where
            check_parameters(where, signature_parameters(getattr(cls, member).__doc__), stub[0])
        elif callable(value) and not isinstance(value, cls):
            assert not decorators(stub[0]), where
            check_parameters(where, signature_parameters(value.__doc__), stub[0])


@pytest.mark.parametrize("name", [n for n in bound_classes() if hasattr(getattr(_pyveltor, n), "__members__")])
def test_enum_members_match(name):
    members = stub_members(name)
    declared = [m for m, nodes in members.items() if isinstance(nodes[0], ast.AnnAssign)
                and ast.unparse(nodes[0].annotation) == f"ClassVar[{name}]"]
    assert declared == list(getattr(_pyveltor, name).__members__)
