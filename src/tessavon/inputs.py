"""Parameters from labelled or plain inputs: built from copies of the inputs, aligned by label
(`tessavon.align`) over the projection years (`tessavon.years`), and checked."""

from __future__ import annotations

import difflib
import os
import re
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon._text import short, span
from tessavon._typing import Inputs, ProjectionInputs
from tessavon.align import by_name, convert_input, dims_text, labelled_values, rule_context
from tessavon.datasets import base_year_coordinate, coordinate, inputs_to_dataset, variable_attrs
from tessavon.exceptions import InputError, InputWarning
from tessavon.fields import INPUTS, record_arguments
from tessavon.years import (
    ART_START_YEAR,
    art_start_step,
    base_year,
    consecutive_years,
    projection_years,
    whole_years,
    with_art_start,
    year_labels,
)

# The names that moved to years, align and datasets stay importable from here, where earlier
# versions had them.
__all__ = [
    "ART_START_YEAR",
    "BuiltParameters",
    "InputWarning",
    "art_start_step",
    "base_year",
    "base_year_coordinate",
    "build_parameters",
    "by_name",
    "check_inputs",
    "convert_input",
    "coordinate",
    "inputs_to_dataset",
    "open_inputs",
    "prepare",
    "parameters_from_arrays",
    "projection_years",
    "resolve_years",
    "validate_argument",
    "variable_attrs",
    "warn_unknown",
    "whole_years",
    "with_art_start",
    "year_labels",
    "years_of",
]

_FIELD_NAMES = tuple(f.name for f in INPUTS)
_KNOWN_NAMES = frozenset(_FIELD_NAMES + (ART_START_YEAR,))


def warn_unknown(names: Iterable[Any], stacklevel: int = 3) -> None:
    """Warn (InputWarning), naming each, about names that are no input field; only the
    names are looked at, never the values."""
    for name in names:
        if name in _KNOWN_NAMES:
            continue
        close = difflib.get_close_matches(str(name), _FIELD_NAMES + (ART_START_YEAR,), n=1)
        hint = f"; did you mean {close[0]}?" if close else " (see docs/inputs.md)"
        warnings.warn(
            InputWarning(f"{name} is not an input field: it is ignored{hint}"),
            stacklevel=stacklevel,
        )


def validate_argument(function: str, validate: bool, check: Optional[bool]) -> bool:
    """`validate`, or the value given under its former name `check`, with a warning."""
    if check is None:
        return validate
    warnings.warn(
        f"{function}(check=...) is deprecated; use {function}(validate=...)",
        DeprecationWarning,
        stacklevel=3,
    )
    return check


def build_parameters(
    inputs: Union[Inputs, str, os.PathLike[str]],
    *,
    years: Optional[Iterable[int]] = None,
    validate: bool = True,
    check: Optional[bool] = None,
) -> BuiltParameters:
    """Build a `Parameters` record from labelled or plain inputs.

    Parameters
    ----------
    inputs : xarray.Dataset, path or mapping
        A Dataset with one variable per field (as `example_inputs()` returns, or any NetCDF
        file of that form, also given by its path), or a mapping of every field name, the three
        `Options` integers
        included, to its array in the record's index order (or to its number). Values of a
        mapping may also be `xarray.DataArray` objects, which are aligned by label like the
        variables of a Dataset. A variable `art_start_year` (a calendar year) may stand for
        `ts_art_start` (giving both is an error). Inputs written before the transmission
        term may lack `transmission_rate` and `relative_infectiousness_art`: they are then
        0 (no transmission term) and 0.1.
    years : sequence of int, optional
        The projection years (consecutive). Default: the Dataset's `year` coordinate; required
        for a mapping, whose plain arrays must then have exactly this many years.
    validate : bool
        Refuse values outside their valid range, and values no country can have (rates one
        sub-step cannot carry, fertility above 1 child per woman a year, ...), with
        `InputError`; warn (`InputWarning`) about likely slips (unit slips, a stale
        treatment start, variables that are no input field). False skips these rules,
        never the shape checks. docs/inputs.md lists every rule.
    check : bool, optional
        The former name of `validate`, deprecated.

    Returns
    -------
    Parameters
        Records over arrays of their own: later changes of `inputs` do not reach them. They
        know their projection years (`years`, `base_year`), which `project` and
        `project_many` take and keep.

    Raises
    ------
    InputError
        A field missing, of the wrong dimensions or shape, a projection year missing, or
        (with `validate`) a value outside its range; the message names the field and the
        index. It is a `ValueError`.
    TypeError
        A field whose values are not numbers, or a mapping without `years`.
    """
    check = validate_argument("build_parameters", validate, check)
    if isinstance(inputs, (str, os.PathLike)):
        with open_inputs(inputs) as opened:
            return build_parameters(opened, years=years, validate=check)
    if not isinstance(inputs, (xr.Dataset, Mapping)):
        raise TypeError(
            f"inputs must be an xarray.Dataset, the path of a NetCDF file of that "
            f"form, or a mapping of field names to arrays; got "
            f"{type(inputs).__name__}"
        )
    proj_years = projection_years(inputs, years)
    if check:
        warn_unknown(_keys(inputs))
    inputs = with_art_start(inputs, proj_years)
    arrays: Dict[str, Any] = {}
    values, positions = labelled_values(inputs)
    keys = _keys(inputs)
    for f in INPUTS:
        if f.name not in keys and f.absent is not None:
            arrays[f.name] = np.full(len(proj_years), f.absent) if f.has_year else f.absent
            continue
        if f.name not in keys:
            raise InputError(
                f"{f.record}.{f.name} is missing from the inputs; it needs "
                f"{dims_text(f)} ({f.long_name})"
            )
        arrays[f.name] = convert_input(f, values[f.name], proj_years, positions)
    if check:
        check_inputs(arrays, proj_years)
    return parameters_from_arrays(arrays, proj_years)


def open_inputs(path: Union[str, os.PathLike[str]]) -> xr.Dataset:
    """The inputs file at `path` opened lazily, with its coordinates and input fields read.

    Every other variable is still there by name but stays on disk, so a large variable the
    model does not use costs no memory. Close the Dataset (or use it in a `with` block) when
    done: that closes the file.
    """
    try:
        opened = xr.open_dataset(path)
    except ValueError as error:
        opened = _without_time_decoding(path, error)
    try:
        for name in (*(f.name for f in INPUTS), ART_START_YEAR):
            if name in opened.variables:
                variable: Any = opened.variables[name]
                variable.load()
    except BaseException:
        opened.close()
        raise
    return opened


# CF time units in years, which xarray does not decode (a year has no fixed length): a year
# coordinate of "years since 1970-01-01" holds whole years counted from 1970.
_YEARS_SINCE = re.compile(
    r"^\s*(?:common_)?years?\s+since\s+([+-]?\d{1,4})(?:\D.*)?$", re.IGNORECASE
)


def _without_time_decoding(path: Union[str, os.PathLike[str]], error: ValueError) -> xr.Dataset:
    """The file at `path`, which xarray cannot decode for its time units, read without
    decoding them: a year coordinate counting years since a date holds calendar years, and
    other variables with time units are no inputs (none is read) or refused by name."""
    if "decode" not in str(error):
        raise error
    opened = xr.open_dataset(path, decode_times=False)
    try:
        for name in (*_FIELD_NAMES, ART_START_YEAR):
            found = opened.variables.get(name)
            if found is not None and " since " in str(found.attrs.get("units", "")):
                raise InputError(
                    f"{name} has the time units {found.attrs['units']!r}; store "
                    "it as a plain number (see docs/inputs.md)"
                )
        year = opened.variables.get("year")
        units = "" if year is None else str(year.attrs.get("units", ""))
        if year is None or " since " not in units:
            return opened
        match = _YEARS_SINCE.match(units)
        if match is None or year.ndim != 1:
            raise InputError(
                f"the year coordinate's units {units!r} cannot be read as "
                "calendar years; store the years as whole numbers without time "
                "units (or in 'years since 1970-01-01')"
            )
        counted = np.asarray(year.values)
        if (
            counted.dtype.kind not in "iuf"
            or not np.all(np.isfinite(counted))
            or not np.all(counted == np.round(counted))
        ):
            raise InputError(
                f"the year coordinate is in {units!r} but holds "
                f"{short(counted.tolist())}; it needs whole numbers of years"
            )
        labels = whole_years(
            (int(match.group(1)) + counted.astype(np.int64)).tolist(),
            f"the year coordinate ({units})",
        )
        attrs = {k: v for k, v in year.attrs.items() if k not in ("units", "calendar")}
        relabelled = opened.assign_coords(year=("year", labels, attrs))
        relabelled.set_close(opened.close)  # closing it closes the file
        return relabelled
    except BaseException:
        opened.close()
        raise


def _keys(inputs: Inputs) -> Any:
    return inputs.data_vars if isinstance(inputs, xr.Dataset) else inputs


def parameters_from_arrays(arrays: Mapping[str, Any], years: Iterable[int]) -> BuiltParameters:
    """`Parameters` over `arrays` (every input, converted, keyed by field name) that know
    their projection years `years`; the records view the arrays, which must not change."""
    base, children = record_arguments("Parameters", arrays)
    return BuiltParameters(base, children, years)


class BuiltParameters(_core.Parameters):
    """`Parameters` built by the package, which know their projection years.

    `project` and `project_many` take these years by default and refuse others. They travel
    with the records in a pickle. Records built with the constructors know no years.
    """

    __slots__ = ("_first", "_count")

    def __init__(
        self,
        base: _core.BaseModelParameters,
        children: _core.ChildModelParameters,
        years: Iterable[int],
    ) -> None:
        super().__init__(base, children)
        self._set_years(years)

    def _set_years(self, years: Iterable[int]) -> None:
        # Years the package has checked come as an integer array: every variant gets them.
        out = (
            years
            if isinstance(years, np.ndarray) and years.dtype.kind in "iu"
            else whole_years(years, "years")
        )
        consecutive_years(out)
        self._first, self._count = int(out[0]), len(out)

    @property
    def years(self) -> npt.NDArray[np.int64]:
        """The projection years (a read-only array; the first is the base year)."""
        out = np.arange(self._first, self._first + self._count, dtype=np.int64)
        out.setflags(write=False)
        return out

    @property
    def base_year(self) -> int:
        """The year whose end `base_pop` describes; `ts_art_start` counts from it."""
        return self._first

    def __getstate__(self) -> Tuple[Any, Tuple[int, int]]:  # type: ignore[override]
        return _core.Parameters.__getstate__(self), (self._first, self._count)

    def __setstate__(self, state: Tuple[Any, Tuple[int, int]]) -> None:  # type: ignore[override]
        if not (isinstance(state, tuple) and len(state) == 2):
            raise InputError("invalid pickled Parameters")
        _core.Parameters.__setstate__(self, state[0])
        first, count = state[1]
        self._set_years(range(int(first), int(first) + int(count)))

    def __repr__(self) -> str:
        return f"<tessavon.Parameters {self._first}-{self._first + self._count - 1}>"


def years_of(pars: _core.Parameters) -> Optional[npt.NDArray[np.int64]]:
    """The projection years of Parameters built by the package, None for others."""
    return pars.years if isinstance(pars, BuiltParameters) else None


def resolve_years(
    pars: _core.Parameters, years: Optional[Iterable[int]], what: str = "these Parameters"
) -> npt.NDArray[np.int64]:
    """The projection years of `pars`: their own, which `years` must equal when given;
    `years` (required) for Parameters that know none."""
    own = years_of(pars)
    if years is None:
        if own is None:
            raise TypeError(
                "Parameters carry no years: give the projection years as years= "
                "(only those the package builds know their years)"
            )
        return own
    want = projection_years({}, years)
    if own is not None and not np.array_equal(want, own):
        raise InputError(
            f"years= asks for {span(want)}, but {what} were built for "
            f"{span(own)} (base year {own[0]}); build them for those years or "
            "leave out years="
        )
    return want


def check_inputs(
    arrays: Mapping[str, Any],
    years: npt.NDArray[Any],
    only: Optional[Iterable[str]] = None,
    warned: Optional[List[Tuple[str, int, str]]] = None,
) -> None:
    """Refuse (ValueError) values that break a refusing rule of their field; warn
    (`InputWarning`) where a warning rule finds a likely slip.

    `only`: check just these fields and the rules that read them (the others are known to
    pass); default every field. `warned`: collect the warnings there, as (field, the rule's
    place among the field's rules, message), rather than give them.
    """
    names = None if only is None else set(only)
    ctx = rule_context(arrays, years)
    for f in INPUTS:
        for k, rule in enumerate(f.rules):
            if names is not None and names.isdisjoint((f.name, *rule.reads)):
                continue
            found = rule.find(f, ctx)
            if found is None:
                continue
            if not rule.warns:
                raise InputError(found)
            if warned is not None:
                warned.append((f.name, k, found))
            else:
                warnings.warn(InputWarning(found), stacklevel=3)


def prepare(
    inputs: ProjectionInputs, years: Optional[Iterable[int]] = None
) -> Tuple[_core.Parameters, npt.NDArray[Any], Mapping[str, Any]]:
    """The Parameters of `inputs`, the projection years and the attrs for the results."""
    if isinstance(inputs, _core.Parameters):
        return inputs, resolve_years(inputs, years), {}
    if isinstance(inputs, xr.Dataset):
        pars = build_parameters(inputs, years=years)
        return pars, pars.years, inputs.attrs
    raise TypeError(
        f"inputs must be an xarray.Dataset or tessavon.Parameters, got {type(inputs).__name__}"
    )
