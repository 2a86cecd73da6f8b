"""Checks of what a projection returns: numbers the model cannot mean never pass in silence.

A result is impossible where a value is not finite, where a number of people (a population,
count or deaths) is below zero by more than 1e-9 of its field's scale (the field's largest
absolute value in the result, at least one person: below that it is rounding), where the
cotrimoxazole multiplier `ctx_mean` leaves 0 to 1, or where more people live with HIV than
live (by age and sex, and in total), beyond 1e-9 of the largest total population.
"""

from __future__ import annotations

import warnings
from typing import (
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Tuple,
)

import numpy as np

from tessavon._typing import Array, Years
from tessavon.exceptions import InputError, ResultWarning
from tessavon.fields import INPUTS, OUTPUTS, labels

__all__ = [
    "CHECKS",
    "ResultWarning",
    "TOLERANCE",
    "check_mode",
    "find_impossible",
    "report_impossible",
]

CHECKS = ("warn", "raise", "ignore")
TOLERANCE = 1e-9
_INF_BITS = np.uint64(0x7FF0000000000000)
# The reduction itself, without the method's wrapper: a run has 26 fields to look at.
_largest = np.maximum.reduce


_PEOPLE = tuple(o.name for o in OUTPUTS if o.units == "people")


def _concern(name: str) -> Tuple[str, ...]:
    """The inputs that name the concern `name` among their suspects, likeliest first."""
    named = [f for f in INPUTS if name in f.suspect]
    return tuple(f.name for f in sorted(named, key=lambda f: f.suspect[name]))


_DEMOGRAPHY, _ADULTS, _ON_ART, _CHILDREN, _CHILDREN_ON_ART = map(
    _concern, ("demography", "adults", "on_art", "children", "children_on_art")
)

# The inputs most likely at fault for an impossible value of each field, likeliest first.
SUSPECTS: Dict[str, Tuple[str, ...]] = {
    "p_total_pop": _DEMOGRAPHY + _concern("fertility"),
    "births": _concern("fertility") + _DEMOGRAPHY,
    "p_total_pop_natural_deaths": _DEMOGRAPHY,
    "p_hiv_pop": _DEMOGRAPHY + _ADULTS + _CHILDREN,
    "p_hiv_pop_natural_deaths": _DEMOGRAPHY + _ADULTS,
    "h_hiv_adult": _ADULTS + _DEMOGRAPHY,
    "h_art_adult": _ON_ART + _DEMOGRAPHY,
    "h_hiv_deaths_no_art": _ADULTS,
    "p_infections": _concern("infections") + _DEMOGRAPHY,
    "h_hiv_deaths_art": _ON_ART,
    "h_art_initiation": _concern("adult_target") + _ON_ART,
    "p_hiv_deaths": _ADULTS + _ON_ART + _CHILDREN,
    "hiv_births": _concern("hiv_births"),
    "hc_art_init": _concern("child_target") + _CHILDREN_ON_ART,
    "hc_art_need_init": _CHILDREN,
    "ctx_need": _CHILDREN,
    "ctx_mean": _concern("cotrimoxazole"),
}
_PREVALENCE = _DEMOGRAPHY + _concern("prevalence")


def _suspects(name: str) -> Tuple[str, ...]:
    if name in SUSPECTS:
        return SUSPECTS[name]
    return _CHILDREN_ON_ART if "art" in name else _CHILDREN


def check_mode(checks: str) -> str:
    """`checks` if it is one of CHECKS, else a ValueError."""
    if checks not in CHECKS:
        raise InputError(f"checks is {checks!r}; it must be 'warn', 'raise' or 'ignore'")
    return checks


def _dims(name: str) -> Tuple[str, ...]:
    # The one-element fields come back as plain series by year.
    return tuple(d for d in next(o.dims for o in OUTPUTS if o.name == name) if d != "one")


def _describe(
    name: str, data: Array, bad: Array, years: Years, what: str, suspects: Tuple[str, ...]
) -> str:
    """The first year with a flagged cell, that cell's labels and value, and the suspects."""
    by_year = bad.reshape(-1, bad.shape[-1], order="F").any(axis=0)
    t = int(np.argmax(by_year))
    cells = bad[..., t]
    idx = np.unravel_index(int(np.argmax(cells)), cells.shape) if cells.ndim else ()
    value = float(data[idx + (t,)])
    named = [f"{d}={labels(d)[int(i)]}" for d, i in zip(_dims(name), idx)]
    at = f" at {', '.join(named)}" if named else ""
    return (
        f"{name} is {value:.6g} in {int(years[t])}{at}: {what}; the inputs most likely "
        f"at fault: {', '.join(suspects)}"
    )


def find_impossible(out: Mapping[str, Array], years: Years) -> Optional[str]:
    """The description of the first impossible value of a run (the dictionary
    `run_model_cpp` returns, over the saved `years`), or None where there is none."""
    for name, data in out.items():
        if data.size == 0:
            continue
        # One pass over the bits: as unsigned integers, every negative number (its sign bit
        # set), infinity and NaN lie at or above the bits of +inf, every finite number >= 0
        # below them. Only a field that fails this is looked at as numbers.
        if _largest(data.view(np.uint64), axis=None) < _INF_BITS and (
            name != "ctx_mean" or data.max() <= 1 + TOLERANCE
        ):
            continue
        lo, hi = float(data.min()), float(data.max())
        if not (np.isfinite(lo) and np.isfinite(hi)):
            with np.errstate(invalid="ignore"):
                return _describe(
                    name,
                    data,
                    ~np.isfinite(data),
                    years,
                    "a value that is not finite",
                    _suspects(name),
                )
        floor = -TOLERANCE * max(abs(lo), abs(hi), 1.0)
        if name in _PEOPLE and lo < floor:
            return _describe(
                name, data, data < floor, years, "a number of people below zero", _suspects(name)
            )
        if name == "ctx_mean" and (lo < -TOLERANCE or hi > 1 + TOLERANCE):
            return _describe(
                name,
                data,
                (data < -TOLERANCE) | (data > 1 + TOLERANCE),
                years,
                "a mortality multiplier outside 0 to 1",
                _suspects(name),
            )
    if "p_hiv_pop" in out and "p_total_pop" in out and out["p_total_pop"].size:
        # Both are finite and >= 0 by now; the slack is 1e-9 of the largest population.
        hiv, total = out["p_hiv_pop"], out["p_total_pop"]
        hiv_all, total_all = hiv.sum(axis=(0, 1)), total.sum(axis=(0, 1))
        slack = TOLERANCE * max(float(total_all.max()), 1.0)
        excess = hiv - total
        if excess.max() > slack:
            return _describe(
                "p_hiv_pop",
                hiv,
                excess > slack,
                years,
                "more people living with HIV than people (a prevalence above 1)",
                _PREVALENCE,
            )
        over_all = hiv_all - total_all > slack
        if over_all.any():
            t = int(np.argmax(over_all))
            return (
                f"p_hiv_pop sums to {hiv_all[t]:.6g} in {int(years[t])}, above the "
                f"population of {total_all[t]:.6g} (a prevalence above 1); the inputs "
                f"most likely at fault: {', '.join(_PREVALENCE)}"
            )
    return None


def report_impossible(
    problems: Iterable[Tuple[int, str]],
    total: Optional[int],
    checks: str,
    single: bool = False,
    stacklevel: int = 3,
) -> None:
    """Warn (ResultWarning) or raise (ValueError) once for the impossible results found,
    `(position, description)` in order; a single projection says no position."""
    found: List[Tuple[int, str]] = list(problems)
    if not found or checks == "ignore":
        return
    if single:
        message = f"impossible result: {found[0][1]}"
    else:
        of = f" of {total}" if total is not None else ""
        many = "variant holds" if len(found) == 1 else "variants hold"
        message = (
            f"{len(found)}{of} {many} impossible results; the first, variants"
            f"[{found[0][0]}]: {found[0][1]}"
        )
    if checks == "raise":
        raise ValueError(message)
    warnings.warn(ResultWarning(message), stacklevel=stacklevel)
