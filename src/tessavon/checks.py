"""The former name of `tessavon.result_checks` (the checks of results; the rules of inputs
are `tessavon.rules`), kept for one release: every name read from it warns."""

import importlib
import warnings
from typing import Any


def __getattr__(name: str) -> Any:
    if name.startswith("__"):
        raise AttributeError(name)
    warnings.warn(
        "tessavon.checks is deprecated; use tessavon.result_checks",
        DeprecationWarning,
        stacklevel=2,
    )
    return getattr(importlib.import_module("tessavon.result_checks"), name)
