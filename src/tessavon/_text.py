"""Short renderings of values for messages."""

from __future__ import annotations

from typing import Any, Sequence

__all__ = ["range_text", "short", "span"]


def short(values: Any) -> str:
    """`values` listed, or their first two and last where there are more than six."""
    values = list(values)
    if len(values) > 6:
        return f"{values[0]}, {values[1]}, ..., {values[-1]} ({len(values)} values)"
    return ", ".join(str(v) for v in values)


def span(years: Any) -> str:
    """'first-last' of `years`, or the one year."""
    years = list(years)
    return f"{years[0]}-{years[-1]}" if len(years) > 1 else str(years[0])


def range_text(values: Sequence[Any]) -> str:
    """'first to last' of `values`, or the one value."""
    return f"{values[0]} to {values[-1]}" if len(values) > 1 else ", ".join(map(str, values))
