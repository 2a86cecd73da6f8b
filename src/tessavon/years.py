"""Calendar years: the projection years, the base year and the treatment start's year."""

from __future__ import annotations

import warnings
from typing import Any, Iterable, Optional, Set

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon._text import range_text, short
from tessavon._typing import Inputs
from tessavon.exceptions import InputError, InputWarning

__all__ = [
    "ART_START_YEAR",
    "FIRST_YEAR",
    "LAST_YEAR",
    "art_start_step",
    "base_year",
    "consecutive_years",
    "projection_years",
    "refuse_repeats",
    "whole_years",
    "with_art_start",
    "year_labels",
]

# The calendar years a projection may name: beyond these a year is a slip, not a year.
FIRST_YEAR, LAST_YEAR = 1, 9999

# A Dataset may give the treatment start as the calendar year a modeller knows, in place of
# Options.ts_art_start, the step counted from the base year.
ART_START_YEAR = "art_start_year"


def art_start_step(value: Any, years: npt.NDArray[Any]) -> int:
    """ts_art_start for the calendar year `value` (art_start_year) of a projection over
    `years`; a ValueError where it is not a year from the base year to the year after the
    last."""
    data = np.asarray(value)
    if data.ndim != 0:
        raise InputError(
            f"{ART_START_YEAR} has dimensions {data.shape}; it needs a single calendar year"
        )
    year = int(whole_years([data.item()], ART_START_YEAR)[0])
    first, last = int(years[0]), int(years[-1])
    if not first <= year <= last + 1:
        raise InputError(
            f"{ART_START_YEAR} is {year}; it must lie within {first} to "
            f"{last + 1} (a projection year, or {last + 1} for no treatment in "
            f"the projection {first}-{last})"
        )
    return year - first


def with_art_start(inputs: Inputs, years: npt.NDArray[Any]) -> Inputs:
    """`inputs` with an `art_start_year` replaced by the ts_art_start it means."""
    keys = inputs.data_vars if isinstance(inputs, xr.Dataset) else inputs
    if ART_START_YEAR not in keys:
        return inputs
    if "ts_art_start" in keys:
        raise InputError(
            f"the inputs give both {ART_START_YEAR} and Options.ts_art_start; "
            f"give one: {ART_START_YEAR} (a calendar year) or ts_art_start (the "
            f"step counted from the base year {int(years[0])})"
        )
    step = art_start_step(inputs[ART_START_YEAR], years)
    if isinstance(inputs, xr.Dataset):
        return inputs.drop_vars(ART_START_YEAR).assign(ts_art_start=step)
    out = {k: v for k, v in inputs.items() if k != ART_START_YEAR}
    out["ts_art_start"] = step
    return out


def whole_years(values: Iterable[Any], name: str) -> npt.NDArray[Any]:
    """`values` as calendar years (whole numbers), or a ValueError/TypeError naming `name`."""
    out = []
    for value in values:
        if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)
        ):
            raise TypeError(
                f"{name} must hold calendar years as whole numbers, got "
                f"{value!r} ({type(value).__name__})"
            )
        if not float(value).is_integer():
            raise InputError(f"{name} must hold calendar years as whole numbers, got {value!r}")
        if not FIRST_YEAR <= value <= LAST_YEAR:
            raise InputError(
                f"{name} holds {value!r}, which is not a calendar year; years run "
                f"from {FIRST_YEAR} to {LAST_YEAR}"
            )
        out.append(int(value))
    return np.asarray(out, dtype=np.int64)


def year_labels(values: Any, what: str) -> npt.NDArray[np.int64]:
    """The labels of a year coordinate as calendar years, or an error saying what it holds
    instead (`what` names the coordinate) and how to store years."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise InputError(f"{what} has dimensions {values.shape}; it needs one label per year")
    kind = values.dtype.kind
    items = values.tolist() if kind == "O" else []
    if kind == "M" or (items and all(hasattr(v, "year") for v in items)):
        # Dates decoded from CF time units (or cftime objects): say which years they are.
        if kind == "M":
            dates = [str(v) for v in values.astype("datetime64[D]")]
            years = (values.astype("datetime64[Y]").astype(np.int64) + 1970).tolist()
        else:
            dates, years = [str(v)[:10] for v in items], [v.year for v in items]
        raise InputError(
            f"{what} holds dates ({range_text(dates)}), not calendar years; "
            f"store the years ({range_text(years)}) as whole numbers without "
            "time units, e.g. "
            "ds['year'] = ds['year'].dt.year"
        )
    if kind in "US" or any(isinstance(v, (str, bytes)) for v in items):
        shown = ", ".join(repr(v) for v in values.tolist()[:3])
        raise TypeError(
            f"{what} holds strings ({shown}{', ...' if len(values) > 3 else ''}), "
            "not calendar years; "
            "store the years as whole numbers, e.g. "
            "ds['year'] = ds['year'].astype(int)"
        )
    if kind in "iu" and values.size and FIRST_YEAR <= values.min() <= values.max() <= LAST_YEAR:
        return np.asarray(values, dtype=np.int64)
    if kind == "f" and not np.all(np.isfinite(values)):
        raise InputError(
            f"{what} holds {short(values.tolist())}; every year must be a whole number"
        )
    return whole_years(values.tolist(), what)


def consecutive_years(years: npt.NDArray[Any]) -> None:
    """An InputError unless `years` (calendar years) are one or more, each the year after the
    one before."""
    if years.ndim != 1 or len(years) < 1:
        raise InputError("years must be a non-empty sequence of years")
    if len(years) > 1 and not np.all(np.diff(years) == 1):
        raise InputError(
            f"the projection years must be consecutive and increasing, got {short(years)}"
        )


def base_year(inputs: xr.Dataset) -> int:
    """The year whose end `base_pop` describes.

    The Dataset's scalar `base_year` coordinate (which xarray's operations keep), else its
    `base_year` attribute (files of earlier versions), else the first year of its `year`
    coordinate, with an `InputWarning` naming it. A coordinate and an attribute that disagree
    are refused (`ValueError`).
    """
    coord = attr = None
    if "base_year" in inputs.coords:
        value = inputs.variables["base_year"]
        if value.ndim != 0:
            dims = ", ".join(map(str, value.dims))
            raise InputError(
                f"the base_year coordinate has dimensions ({dims}); it must be a single year"
            )
        coord = int(whole_years([value.values.item()], "the base_year coordinate")[0])
    if "base_year" in inputs.attrs:
        attr = int(whole_years([inputs.attrs["base_year"]], "the base_year attribute")[0])
    if coord is not None and attr is not None and coord != attr:
        raise InputError(
            f"the inputs' base_year coordinate is {coord} but their base_year "
            f"attribute is {attr}; drop the attribute or make the two agree"
        )
    if coord is not None:
        return coord
    if attr is not None:
        return attr
    first = int(year_labels(inputs["year"].values, "the year coordinate")[0])
    warnings.warn(
        InputWarning(
            f"the inputs give no base_year (coordinate or attribute): {first}, the first year of "
            f"their year coordinate, is taken as the base year of base_pop and ts_art_start; "
            f"set it with ds.coords['base_year'] = {first}"
        ),
        stacklevel=4,
    )
    return first


def projection_years(inputs: Inputs, years: Optional[Iterable[int]] = None) -> npt.NDArray[Any]:
    """The projection years: `years` when given, else the `year` coordinate of a Dataset from
    its base year on. A Dataset's projection starts in its base year, since `base_pop` is the
    population of that year and `ts_art_start` counts steps from it."""
    if isinstance(years, (str, bytes)):
        raise TypeError(f"years must be a sequence of calendar years, got {years!r}")
    base = have = None
    if isinstance(inputs, xr.Dataset) and "year" in inputs.coords:
        # The coordinate's variable: a DataArray of it would cost more than reading it.
        have = inputs.variables["year"].values
        refuse_repeats("the inputs' year coordinate", have)
        base = base_year(inputs)
    if years is not None:
        out = whole_years(years, "years")
        refuse_repeats("years", out)
    elif base is not None:
        out = year_labels(have, "the year coordinate")
        out = out[out >= base]
    elif isinstance(inputs, xr.Dataset):
        raise InputError("the inputs have no year coordinate; give the projection years as years=")
    else:
        raise TypeError("inputs given as a mapping need the projection years as years=")
    consecutive_years(out)
    if base is not None and out[0] != base:
        raise InputError(
            f"the projection starts in {out[0]}, but these inputs start in {base}: "
            f"base_pop is the population of {base} and ts_art_start counts steps from it. "
            f"Project from {base} (a projection may end earlier), or give base_pop of "
            f"{out[0]}, ts_art_start counted from {out[0]} and the base year "
            f"ds.coords['base_year'] = {out[0]}"
        )
    return out


def refuse_repeats(what: str, values: Any, dim: str = "year") -> None:
    """A ValueError naming the first label of `values` that appears more than once."""
    items = np.asarray(values).tolist()
    if len(set(items)) == len(items):
        return
    seen: Set[Any] = set()
    for value in items:
        if value in seen:
            raise InputError(
                f"{what} has {dim} {value!r} more than once; each label along "
                f"{dim} must be unique, or it is unclear which entry is meant"
            )
        seen.add(value)
