"""Labelled results: a whole projection as an `xarray.Dataset`."""
from __future__ import annotations

import functools
import warnings
from typing import (
    Any,
    Callable,
    Dict,
    Hashable,
    Iterable,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
    Union,
)

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon.exceptions import InputError
from tessavon.fields import DIMENSIONS, OUTPUTS
from tessavon.inputs import build_parameters, coordinate, resolve_years, whole_years
from tessavon.result_checks import ResultWarning, check_mode, find_impossible, report_impossible
from tessavon.targets import describe_unmet

__all__ = ["prepare", "project", "results_to_dataset", "saved_steps"]

Inputs = Union[xr.Dataset, _core.Parameters]


def project(inputs: Inputs, *, save: Optional[Iterable[int]] = None,
            years: Optional[Iterable[int]] = None,
            fields: Optional[Sequence[str]] = None, checks: str = "warn") -> xr.Dataset:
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
    out = _core.run_model_cpp(pars, len(proj_years), steps,
                              fields=None if fields is None else list(fields))
    if checks != "ignore":
        problem = find_impossible(out, saved)
        report_impossible([] if problem is None else [(0, problem)], 1, checks, single=True)
        # A missed target is possible, only worth knowing: a warning even with "raise".
        for message in describe_unmet(pars, np.asarray(steps), saved, out):
            warnings.warn(ResultWarning(message), stacklevel=2)
    return results_to_dataset(out, saved, attrs)


def prepare(inputs: Inputs, years: Optional[Iterable[int]] = None
            ) -> Tuple[_core.Parameters, npt.NDArray[Any], Mapping[str, Any]]:
    """The Parameters of `inputs`, the projection years and the attrs for the results."""
    if isinstance(inputs, _core.Parameters):
        return inputs, resolve_years(inputs, years), {}
    if isinstance(inputs, xr.Dataset):
        pars = build_parameters(inputs, years=years)
        return pars, pars.years, inputs.attrs
    raise TypeError(f"inputs must be an xarray.Dataset or tessavon.Parameters, got "
                    f"{type(inputs).__name__}")


def saved_steps(proj_years: npt.NDArray[Any], save: Optional[Iterable[int]] = None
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
            raise InputError(f"save asks for year {outside[0]}, outside the projection years "
                             f"{proj_years[0]}-{proj_years[-1]}")
        repeated = sorted({int(y) for y in saved if np.count_nonzero(saved == y) > 1})
        if repeated:
            raise InputError(f"save asks for year {repeated[0]} more than once; each saved "
                             "year is one entry of the results' year coordinate")
    return saved, (np.asarray(saved, dtype=np.int64) - int(proj_years[0])).tolist()


_STATIC_COORDS: Optional[xr.Coordinates] = None


def _static_coords() -> xr.Coordinates:
    # The coordinates of every dimension but year, with their indexes, made once. Every
    # result shares them, so their arrays are read-only: a write into one result's labels
    # would relabel all the others.
    global _STATIC_COORDS
    if _STATIC_COORDS is None:
        dims = [d for o in OUTPUTS for d in o.dims if d != "one"]
        static = xr.Coordinates({d: coordinate(d) for d in dict.fromkeys(dims)})
        for var in static.variables.values():
            var.values.setflags(write=False)
        for index in static.xindexes.values():
            np.asarray(index.to_pandas_index()).setflags(write=False)
        _STATIC_COORDS = static
    return _STATIC_COORDS


def results_to_dataset(out: Mapping[str, npt.NDArray[Any]], years: Iterable[int],
                       attrs: Optional[Mapping[str, Any]] = None) -> xr.Dataset:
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
    layout = _layout(tuple(o.name for o in OUTPUTS if o.name in out), tuple(saved.tolist()))
    if _construct_direct is None or not all(
            type(out[name]) is np.ndarray and out[name].shape == shape
            for name, (_, shape, _) in layout.fields.items()):
        return _labelled(out, saved, attrs)
    # What xarray's constructor would check (names, dimensions, sizes, indexes) holds by
    # construction, so the Dataset is assembled directly: that is most of the cost saved.
    # Every variable is a shallow copy with attrs of its own; the labels and their indexes
    # are shared, read-only.
    variables: Dict[Any, xr.Variable] = {
        name: xr.Variable(dims, out[name], attrs=dict(var_attrs), fastpath=True)
        for name, (dims, _, var_attrs) in layout.fields.items()}
    variables.update((name, var.copy(deep=False)) for name, var in layout.coords.items())
    return _construct_direct(variables, set(layout.coords), dict(layout.sizes),
                             dict(attrs or {}), dict(layout.indexes))


def _labelled(out: Mapping[str, npt.NDArray[Any]], saved: npt.NDArray[np.int64],
              attrs: Optional[Mapping[str, Any]]) -> xr.Dataset:
    """results_to_dataset by xarray's own constructor, which checks everything."""
    data_vars: Dict[str, xr.Variable] = {}
    used: Set[str] = set()
    for o in OUTPUTS:
        if o.name not in out:
            continue
        dims = tuple(d for d in o.dims if d != "one") + ("year",)
        used.update(dims)
        data_vars[o.name] = xr.Variable(dims, out[o.name], attrs=_attrs(o))
    static = _static_coords()
    year = xr.Coordinates({"year": coordinate("year", saved)})
    # Reusing the indexes spares most of the cost of labelling; the variables are copied
    # shallowly so that each result has attrs of its own. Only the dimensions of the fields
    # held get coordinates (and year always).
    variables: Dict[Hashable, xr.Variable] = {
        name: var.copy(deep=False) for name, var in static.variables.items() if name in used}
    variables.update(year.variables)
    indexes = {name: index for name, index in static.xindexes.items() if name in used}
    coords = xr.Coordinates(coords=variables, indexes={**indexes, **year.xindexes})
    return xr.Dataset(data_vars, coords=coords, attrs=dict(attrs or {}))


def _attrs(o: Any) -> Dict[str, str]:
    return {"long_name": o.long_name, "units": o.units, "timing": o.timing,
            "description": o.meaning}


_construct_direct: Optional[Callable[..., xr.Dataset]] = getattr(
    xr.Dataset, "_construct_direct", None)


class _Layout(NamedTuple):
    """What the results of one set of fields and saved years share."""

    # By field: dimensions, shape and attrs.
    fields: Dict[str, Tuple[Tuple[Hashable, ...], Tuple[int, ...], Dict[Any, Any]]]
    coords: Dict[Hashable, xr.Variable]
    indexes: Dict[Hashable, Any]
    sizes: Dict[Hashable, int]


@functools.lru_cache(maxsize=64)
def _layout(names: Tuple[str, ...], saved: Tuple[int, ...]) -> _Layout:
    # Zeros of the results' shapes that take no memory.
    shapes = {o.name: tuple(DIMENSIONS[d].size or 0 for d in o.dims if d != "one")
              + (len(saved),) for o in OUTPUTS if o.name in names}
    template = _labelled({name: np.broadcast_to(np.float64(0), shape)
                          for name, shape in shapes.items()},
                         np.asarray(saved, dtype=np.int64), None)
    # The year labels are shared by the results of these years, read-only like the others.
    year = template.variables["year"]
    year.values.setflags(write=False)
    np.asarray(template.xindexes["year"].to_pandas_index()).setflags(write=False)
    fields = {name: (template.variables[name].dims, template.variables[name].shape,
                     dict(template.variables[name].attrs)) for name in names}
    coords = {name: template.variables[name] for name in template.coords}
    return _Layout(fields, coords, dict(template.xindexes), dict(template.sizes))
