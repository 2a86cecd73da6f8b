"""Labelled Datasets of inputs: variables, coordinates and attrs from the field tables."""

from __future__ import annotations

from typing import Any, Dict, Iterable, Mapping, Optional

import numpy as np
import xarray as xr

from tessavon.align import convert_input
from tessavon.exceptions import InputError
from tessavon.fields import DIMENSIONS, INPUTS, Input, labels
from tessavon.years import projection_years

__all__ = ["base_year_coordinate", "coordinate", "inputs_to_dataset", "variable_attrs"]


def inputs_to_dataset(
    inputs: Mapping[str, Any], years: Iterable[int], attrs: Optional[Mapping[str, Any]] = None
) -> xr.Dataset:
    """A labelled Dataset from a mapping of every field to its plain array or number.

    The arrays are in the records' index order, with exactly `len(years)` years. Each
    variable gets its dimensions, the coordinates of those dimensions, and attrs with its
    long name, units and description; the first year is the base year, the scalar
    coordinate `base_year` (a `base_year` in `attrs` must agree with it).

    Parameters
    ----------
    inputs : mapping of str to array_like or number
        Every input field, keyed by name (as `example.build_inputs` returns them).
    years : iterable of int
        The calendar years of the arrays' year axis.
    attrs : mapping, optional
        The Dataset's attrs.

    Returns
    -------
    xarray.Dataset
        One labelled variable per input field.
    """
    proj_years = projection_years(inputs, years)
    coords: Dict[str, Any] = {}
    data_vars: Dict[str, Any] = {}
    for f in INPUTS:
        value = convert_input(f, inputs[f.name], proj_years)
        data_vars[f.name] = xr.Variable(
            f.dims, np.asarray(value, dtype=f.dtype), attrs=variable_attrs(f)
        )
        for dim in f.dims:
            if dim not in coords:
                coords[dim] = coordinate(dim, proj_years)
    base = int(proj_years[0])
    given = dict(attrs or {})
    if "base_year" in given and int(given["base_year"]) != base:
        raise InputError(
            f"the base_year attribute is {given['base_year']}, but the years start in {base}"
        )
    coords["base_year"] = base_year_coordinate(base)
    return xr.Dataset(data_vars, coords=coords, attrs=given)


def base_year_coordinate(year: int) -> xr.Variable:
    """The scalar coordinate `base_year` of an inputs Dataset.

    A coordinate, not an attribute: xarray's operations (map, arithmetic, merge, NetCDF)
    keep it, and each variable taken from the Dataset carries it.
    """
    return xr.Variable(
        (),
        np.int64(year),
        attrs={
            "long_name": "base year",
            "description": "the year whose end base_pop describes; ts_art_start counts steps "
            "from it",
        },
    )


def variable_attrs(f: Input) -> Dict[str, str]:
    """The attrs of the Dataset variable of input `f`: its words from the field table."""
    return {
        "long_name": f.long_name,
        "units": f.units,
        "scale": f.scale,
        "valid": f.valid,
        "description": f.meaning,
        "record": f.record,
    }


def coordinate(dim: str, years: Optional[Iterable[int]] = None) -> xr.Variable:
    """The coordinate variable of dimension `dim`, with its labels and long name (the
    projection `years` for `year`)."""
    d = DIMENSIONS[dim]
    attrs = {"long_name": d.long_name}
    if d.description:
        attrs["description"] = d.description
    values = labels(dim, years)
    if values.dtype.kind == "U":
        values = values.astype(object)
    return xr.Variable((dim,), values, attrs=attrs)
