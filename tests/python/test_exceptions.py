"""The module's exception types and the translation of native exceptions leaving a bound call."""
import builtins

import pytest

import _pyveltor
import _veltor_testing as testing

NAMES = ["Exception", "NetworkException", "ControlException", "CommandException",
         "InvalidOperationException", "RealtimeException"]


@pytest.mark.parametrize("name", NAMES)
def test_each_type_derives_from_runtime_error_alone(name):
    cls = getattr(_pyveltor, name)
    assert cls.__bases__ == (RuntimeError,)
    assert cls.__module__ == "_pyveltor"
    assert cls.__qualname__ == name
    assert cls.__doc__ is None


def test_the_module_exception_is_not_the_builtin_one():
    assert _pyveltor.Exception is not builtins.Exception


# What a native exception of each kind becomes in Python.
TRANSLATIONS = {
    "Exception": _pyveltor.Exception,
    "NetworkException": _pyveltor.NetworkException,
    "ControlException": _pyveltor.ControlException,
    "CommandException": _pyveltor.CommandException,
    "InvalidOperationException": _pyveltor.InvalidOperationException,
    "RealtimeException": _pyveltor.RealtimeException,
    # Members of the family without a type of their own become the module's Exception.
    "ProtocolException": _pyveltor.Exception,
    "IncompatibleVersionException": _pyveltor.Exception,
    # Standard exceptions take pybind11's standard translation.
    "runtime_error": RuntimeError,
    "domain_error": ValueError,
}


@pytest.mark.parametrize("kind", TRANSLATIONS)
def test_native_exceptions_are_translated_with_their_text(kind):
    message = f"enable failed (endpoint=4) from {kind}"
    with pytest.raises(BaseException) as raised:
        testing.raise_exception(kind, message)
    assert type(raised.value) is TRANSLATIONS[kind]
    assert str(raised.value) == message
    assert raised.value.args == (message,)


def test_a_network_exception_is_no_module_exception():
    def caught_by(handler):
        try:
            testing.raise_exception("NetworkException", "link lost")
        except handler:
            return True
        except BaseException:
            return False

    assert caught_by(RuntimeError)
    assert caught_by(_pyveltor.NetworkException)
    assert not caught_by(_pyveltor.Exception)


def test_importing_every_name_hides_the_builtin_exception():
    namespace = {}
    exec("from _pyveltor import *", namespace)
    assert namespace["Exception"] is _pyveltor.Exception
