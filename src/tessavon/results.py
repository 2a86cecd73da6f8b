"""Labelled results: a whole projection as an `xarray.Dataset`."""

from __future__ import annotations

import warnings
from typing import (
    Any,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
)

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core, _fast
from tessavon._typing import ProjectionInputs
from tessavon.datasets import coordinate
from tessavon.exceptions import InputError
from tessavon.fields import OUTPUTS
from tessavon.inputs import prepare
from tessavon.result_checks import ResultWarning, check_mode, find_impossible, report_impossible
from tessavon.targets import describe_unmet
from tessavon.years import whole_years

__all__ = ["project", "results_to_dataset", "saved_steps"]


def project(
    inputs: ProjectionInputs,
    *,
    save: Optional[Iterable[int]] = None,
    years: Optional[Iterable[int]] = None,
    fields: Optional[Sequence[str]] = None,
    checks: str = "warn",
) -> xr.Dataset:
    """Project and return the state fields (all 26 unless `fields`) as a labelled Dataset.

    Parameters
    ----------
    inputs : xarray.Dataset or Parameters
        Inputs of the form `example_inputs()` returns (checked by `build_parameters`),
        whose `year` coordinate gives the projection years unless `years` is given; or
        `Parameters`: those `build_parameters` returns know their years, those built with
        the record constructors need `years`.
    save : sequence of int, optional
        The years to keep, each one of the projection years (default: every year).
    years : sequence of int, optional
        The projection years (consecutive); required with `Parameters` built by the record
        constructors, and refused when they differ from the years the inputs were built
        for.
    fields : sequence of str, optional
        The state fields to return (default: all); the others are never stored.
    checks : {"warn", "raise", "ignore"}
        What an impossible result does (a value that is not finite, a negative number of
        people, more people living with HIV than people): a `tessavon.ResultWarning`
        naming the field, the first year, the cell and the inputs most likely at fault; a
        `ValueError` with that message; or nothing. Unless "ignore", a treatment target
        (`adults_on_art`, or a number of children in `hc_art_val`) missed by more than 1 %
        in a saved year is a `tessavon.ResultWarning` naming the input, the first such year
        and sex, and the figures (a warning also with "raise": the projection is possible,
        the programme input is not what it delivers).

    Returns
    -------
    xarray.Dataset
        One variable per state field kept, with the field's dimensions followed by `year`
        (the one-element fields by `year` alone), coordinates for every dimension, and
        attrs giving each variable's long name, units and timing ("state at year end" or
        "events during the year"). The global attrs of a Dataset input are carried over.

    Raises
    ------
    ValueError
        Inputs that fail their checks, or (with ``checks="raise"``) an impossible result.
    """
    check_mode(checks)
    pars, proj_years, attrs = prepare(inputs, years)
    saved, steps = saved_steps(proj_years, save)
    out = _core.run_model_cpp(
        pars, len(proj_years), steps, fields=None if fields is None else list(fields)
    )
    if checks != "ignore":
        problem = find_impossible(out, saved)
        report_impossible([] if problem is None else [(0, problem)], 1, checks, single=True)
        # A missed target is possible, only worth knowing: a warning even with "raise".
        for message in describe_unmet(pars, np.asarray(steps), saved, out):
            warnings.warn(ResultWarning(message), stacklevel=2)
    return results_to_dataset(out, saved, attrs)


def saved_steps(
    proj_years: npt.NDArray[Any], save: Optional[Iterable[int]] = None
) -> Tuple[npt.NDArray[Any], List[int]]:
    """The years to save (default: all) and their steps in the projection."""
    if save is None:
        saved = proj_years
    else:
        if isinstance(save, (str, bytes)):
            raise TypeError(f"save must be a sequence of calendar years, got {save!r}")
        saved = whole_years(save, "save")
        outside = [int(y) for y in saved if not proj_years[0] <= y <= proj_years[-1]]
        if outside:
            raise InputError(
                f"save asks for year {outside[0]}, outside the projection years "
                f"{proj_years[0]}-{proj_years[-1]}"
            )
        repeated = sorted({int(y) for y in saved if np.count_nonzero(saved == y) > 1})
        if repeated:
            raise InputError(
                f"save asks for year {repeated[0]} more than once; each saved "
                "year is one entry of the results' year coordinate"
            )
    return saved, (np.asarray(saved, dtype=np.int64) - int(proj_years[0])).tolist()


def results_to_dataset(
    out: Mapping[str, npt.NDArray[Any]],
    years: Iterable[int],
    attrs: Optional[Mapping[str, Any]] = None,
) -> xr.Dataset:
    """Label the dictionary `run_model_cpp` returns; `years` are the saved years in order.

    The arrays are taken as they are (no copy); the Dataset has the fields `out` holds.

    Parameters
    ----------
    out : mapping of str to numpy.ndarray
        State fields as `run_model_cpp` returns them, the saved years along the last axis.
    years : iterable of int
        The calendar years saved, in the order of that axis.
    attrs : mapping, optional
        The Dataset's attrs.

    Returns
    -------
    xarray.Dataset
        One labelled variable per field of `out`.
    """
    saved = np.asarray(list(years), dtype=np.int64)
    names = tuple(o.name for o in OUTPUTS if o.name in out)
    return _fast.results_dataset(out, names, saved, attrs, _labelled)


def _labelled(
    out: Mapping[str, npt.NDArray[Any]],
    saved: npt.NDArray[np.int64],
    attrs: Optional[Mapping[str, Any]],
) -> xr.Dataset:
    """results_to_dataset by xarray's own constructor, which checks everything."""
    data_vars: Dict[str, xr.Variable] = {}
    used: Dict[str, None] = {}
    for o in OUTPUTS:
        if o.name not in out:
            continue
        dims = tuple(d for d in o.dims if d != "one") + ("year",)
        used.update(dict.fromkeys(dims))
        data_vars[o.name] = xr.Variable(dims, out[o.name], attrs=_attrs(o))
    # Only the dimensions of the fields held get coordinates (and year always).
    coords = {d: coordinate(d, saved) for d in _COORDINATE_ORDER if d in used or d == "year"}
    return xr.Dataset(data_vars, coords=coords, attrs=dict(attrs or {}))


def _attrs(o: Any) -> Dict[str, str]:
    return {
        "long_name": o.long_name,
        "units": o.units,
        "timing": o.timing,
        "description": o.meaning,
    }


# The results' coordinates in the order of the fields' dimensions, year last.
_COORDINATE_ORDER = tuple(
    dict.fromkeys([d for o in OUTPUTS for d in o.dims if d not in ("one", "year")] + ["year"])
)
