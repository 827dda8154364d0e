"""The argument and result rules of the C++ modules' function objects, in plain Python, for
the plain-Python twins of the benchmark (bench/plain_*.py).

The twins check their arguments in a plain function that then returns the coroutine of an
inner `async def`, so a refused argument raises at the call, before any coroutine exists,
as with the modules.
"""


def _is_number(value):
    # The host's number check: an object whose type converts with __index__, __int__ or
    # __float__, or a complex number.
    kind = type(value)
    return (
        hasattr(kind, "__index__")
        or hasattr(kind, "__int__")
        or hasattr(kind, "__float__")
        or isinstance(value, complex)
    )


def wrong_type(name, expected, value):
    raise TypeError(
        f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})"
    )


def convert_int(value, name):
    """The "int" rule for an argument that is not exactly an int (callers test that first)."""
    if _is_number(value):
        return int(value)
    wrong_type(name, "int", value)


def check_str_result(value):
    if isinstance(value, str) or value is None:
        return value
    raise TypeError(f"Expected str, got {type(value).__name__}")


def named(name):
    """Gives an inner coroutine function the public name, so its coroutines carry it
    (repr, the never-awaited warning) as the module's do."""

    def rename(function):
        function.__name__ = function.__qualname__ = name
        return function

    return rename
