"""The warnings the package gives about its inputs."""
from __future__ import annotations

__all__ = ["InputWarning"]


class InputWarning(UserWarning):
    """A value is legal but likely a slip (for example of units)."""
