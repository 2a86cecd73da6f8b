"""Parameters from labelled or plain inputs: alignment, conversion, copies and checks."""
from __future__ import annotations

import os
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon.fields import (_EACH_YEAR, DIMENSIONS, INPUTS, RECORDS, Field, input_field,
                             labels)

__all__ = ["InputWarning", "base_year", "build_parameters", "inputs_to_dataset",
           "open_inputs", "projection_years", "whole_years"]

Inputs = Union[xr.Dataset, Mapping[str, Any]]

SHARE_TOLERANCE = 1e-6
# Fewer explicit sub-steps than this make the adult model's Euler steps unstable at high rates.
STABLE_HTS_PER_YEAR = 4
# The calendar years a projection may name: beyond these a year is a slip, not a year.
FIRST_YEAR, LAST_YEAR = 1, 9999
# What an inputs file is read for; its other variables stay on disk.
READ_FROM_FILES = tuple(f.name for f in INPUTS) + ("art_start_year",)


class InputWarning(UserWarning):
    """A value is legal but likely a slip (for example of units)."""


def whole_years(values: Iterable[Any], name: str) -> np.ndarray:
    """`values` as calendar years (whole numbers), or a ValueError/TypeError naming `name`."""
    out = []
    for value in values:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                          np.floating)):
            raise TypeError(f"{name} must hold calendar years as whole numbers, got "
                            f"{value!r} ({type(value).__name__})")
        if not float(value).is_integer():
            raise ValueError(f"{name} must hold calendar years as whole numbers, got {value!r}")
        if not FIRST_YEAR <= value <= LAST_YEAR:
            raise ValueError(f"{name} holds {value!r}, which is not a calendar year; years run "
                             f"from {FIRST_YEAR} to {LAST_YEAR}")
        out.append(int(value))
    return np.asarray(out, dtype=np.int64)


def year_labels(values: Any, what: str) -> "npt.NDArray[np.int64]":
    """The labels of a year coordinate as calendar years, or an error saying what it holds
    instead (`what` names the coordinate) and how to store years."""
    values = np.asarray(values)
    if values.ndim != 1:
        raise ValueError(f"{what} has dimensions {values.shape}; it needs one label per year")
    kind = values.dtype.kind
    items = values.tolist() if kind == "O" else []
    if kind == "M" or (items and all(hasattr(v, "year") for v in items)):
        # Dates decoded from CF time units (or cftime objects): say which years they are.
        if kind == "M":
            dates = [str(v) for v in values.astype("datetime64[D]")]
            years = (values.astype("datetime64[Y]").astype(np.int64) + 1970).tolist()
        else:
            dates, years = [str(v)[:10] for v in items], [v.year for v in items]
        raise ValueError(f"{what} holds dates ({_span(dates)}), not calendar years; store the "
                         f"years ({_span(years)}) as whole numbers without time units, e.g. "
                         "ds['year'] = ds['year'].dt.year")
    if kind in "US" or any(isinstance(v, (str, bytes)) for v in items):
        shown = ", ".join(repr(v) for v in values.tolist()[:3])
        raise TypeError(f"{what} holds strings ({shown}{', ...' if len(values) > 3 else ''}), "
                        "not calendar years; "
                        "store the years as whole numbers, e.g. "
                        "ds['year'] = ds['year'].astype(int)")
    if kind == "f" and not np.all(np.isfinite(values)):
        raise ValueError(f"{what} holds {_short(values.tolist())}; every year must be a "
                         "whole number")
    return whole_years(values.tolist(), what)


def _span(values: Sequence[Any]) -> str:
    return f"{values[0]} to {values[-1]}" if len(values) > 1 else ", ".join(map(str, values))


def base_year(inputs: xr.Dataset) -> int:
    """The year whose end `base_pop` describes: the Dataset's `base_year` attribute, else the
    first year of its `year` coordinate."""
    if "base_year" in inputs.attrs:
        return int(whole_years([inputs.attrs["base_year"]], "the base_year attribute")[0])
    return int(year_labels(inputs["year"].values, "the year coordinate")[0])


def projection_years(inputs: Inputs, years: Optional[Iterable[int]] = None) -> np.ndarray:
    """The projection years: `years` when given, else the `year` coordinate of a Dataset from
    its base year on. A Dataset's projection starts in its base year, since `base_pop` is the
    population of that year and `ts_art_start` counts steps from it."""
    if isinstance(years, (str, bytes)):
        raise TypeError(f"years must be a sequence of calendar years, got {years!r}")
    if years is not None:
        out = whole_years(years, "years")
    elif isinstance(inputs, xr.Dataset) and "year" in inputs.coords:
        out = year_labels(inputs["year"].values, "the year coordinate")
        out = out[out >= base_year(inputs)]
    elif isinstance(inputs, xr.Dataset):
        raise ValueError("the inputs have no year coordinate; give the projection years as "
                         "years=")
    else:
        raise TypeError("inputs given as a mapping need the projection years as years=")
    if out.ndim != 1 or len(out) < 1:
        raise ValueError("years must be a non-empty sequence of years")
    if len(out) > 1 and not np.all(np.diff(out) == 1):
        raise ValueError(f"the projection years must be consecutive and increasing, got "
                         f"{_short(out)}")
    if isinstance(inputs, xr.Dataset) and "year" in inputs.coords:
        base = base_year(inputs)
        if out[0] != base:
            raise ValueError(
                f"the projection starts in {out[0]}, but these inputs start in {base}: "
                f"base_pop is the population of {base} and ts_art_start counts steps from it. "
                f"Project from {base} (a projection may end earlier), or give base_pop of "
                f"{out[0]}, ts_art_start counted from {out[0]} and the Dataset attribute "
                f"base_year = {out[0]}")
    return out


def build_parameters(inputs: Union[Inputs, str, "os.PathLike[str]"], *,
                     years: Optional[Iterable[int]] = None,
                     check: bool = True) -> _core.Parameters:
    """Build a `Parameters` record from labelled or plain inputs.

    Parameters
    ----------
    inputs : xarray.Dataset, path or mapping
        A Dataset with one variable per field (as `example_inputs()` returns, or any NetCDF
        file of that form, also given by its path), or a mapping of every field name, the three `Options` integers
        included, to its array in the record's index order (or to its number). Values of a
        mapping may also be `xarray.DataArray` objects, which are aligned by label like the
        variables of a Dataset.
    years : sequence of int, optional
        The projection years (consecutive). Default: the Dataset's `year` coordinate; required
        for a mapping, whose plain arrays must then have exactly this many years.
    check : bool
        Refuse values outside their valid range with `ValueError`, and warn
        (`InputWarning`) about likely unit slips. False skips the value checks, never the
        shape ones.

    Returns
    -------
    Parameters
        Records over arrays of their own: later changes of `inputs` do not reach them.

    Raises
    ------
    ValueError
        A field missing, of the wrong dimensions or shape, a projection year missing, or
        (with `check`) a value outside its range; the message names the field and the index.
    TypeError
        A field whose values are not numbers, or a mapping without `years`.
    """
    if isinstance(inputs, (str, os.PathLike)):
        with open_inputs(inputs) as opened:
            return build_parameters(opened, years=years, check=check)
    if not isinstance(inputs, (xr.Dataset, Mapping)):
        raise TypeError(f"inputs must be an xarray.Dataset, the path of a NetCDF file of that "
                        f"form, or a mapping of field names to arrays; got "
                        f"{type(inputs).__name__}")
    proj_years = projection_years(inputs, years)
    arrays: Dict[str, Any] = {}
    for f in INPUTS:
        if f.name not in _keys(inputs):
            raise ValueError(f"{f.record}.{f.name} is missing from the inputs; it needs "
                             f"{_dims_text(f)} ({f.long_name})")
        arrays[f.name] = _convert(f, inputs[f.name], proj_years)
    if check:
        check_inputs(arrays, proj_years)
    return _records(arrays)


def open_inputs(path: Union[str, "os.PathLike[str]"]) -> xr.Dataset:
    """The inputs file at `path` opened lazily, with its coordinates and input fields read.

    Every other variable is still there by name but stays on disk, so a large variable the
    model does not use costs no memory. Close the Dataset (or use it in a `with` block) when
    done: that closes the file.
    """
    opened = xr.open_dataset(path)
    try:
        for name in READ_FROM_FILES:
            if name in opened.variables:
                variable: Any = opened.variables[name]
                variable.load()
    except BaseException:
        opened.close()
        raise
    return opened


def _keys(inputs: Inputs) -> Any:
    return inputs.data_vars if isinstance(inputs, xr.Dataset) else inputs


def _records(arrays: Mapping[str, Any]) -> _core.Parameters:
    part = {record: getattr(_core, record)(*(arrays[name] for name in names))
            for record, names in RECORDS.items()}
    base = _core.BaseModelParameters(part["Options"], part["Demography"], part["Incidence"],
                                     part["NaturalHistory"], part["Art"])
    return _core.Parameters(base, _core.ChildModelParameters(part["Children"]))


# ---------------------------------------------------------------------------------------
# Shapes, labels and types

def _dims_text(f: Field) -> str:
    if not f.dims:
        return "a single number"
    return "dimensions (" + ", ".join(f.dims) + ")"


def _short(values: Any) -> str:
    values = list(values)
    if len(values) > 6:
        return f"{values[0]}, {values[1]}, ..., {values[-1]} ({len(values)} values)"
    return ", ".join(str(v) for v in values)


def _label_hint(dim: str) -> str:
    if dim == "age":
        return "; aggregate ages 80 and over into age 80 (the open group 80+)"
    if dim == "survival_age":
        return "; entry 81 is the survival of the open group 80+"
    return ""


def _convert(f: Field, value: Any, years: np.ndarray) -> Any:
    if isinstance(value, xr.DataArray):
        data = _from_labelled(f, value, years)
    else:
        data = np.asarray(value)
        want = tuple(len(years) if d == "year" else DIMENSIONS[d].size for d in f.dims)
        if data.shape != want:
            hint = ""
            for d, have, need in zip(f.dims, data.shape, want):
                if have != need:
                    hint = (f"; {d} has {have} entries" + (f" where {len(years)} projection "
                            "years were given" if d == "year" else "") + _label_hint(d))
                    break
            raise ValueError(f"{f.record}.{f.name} has shape {data.shape}; it needs {want}, "
                             f"{_dims_text(f)}{hint}")
    data = _as_dtype(f, data)
    if f.is_scalar:
        return int(data) if f.dtype == "int32" else float(data)
    # A fresh column-major copy the records own: the caller's data never reaches them.
    return np.array(data, dtype=f.dtype, order="F", copy=True)


def _from_labelled(f: Field, da: xr.DataArray, years: np.ndarray) -> np.ndarray:
    if set(da.dims) != set(f.dims) or len(da.dims) != len(f.dims):
        raise ValueError(f"{f.record}.{f.name} has dimensions ({', '.join(map(str, da.dims))}); "
                         f"it needs {_dims_text(f)}")
    # Positions along each dimension, found from the labels; plain numpy from here on.
    data = np.asarray(da.variable.values)
    take: List[Any] = []
    for dim in da.dims:
        if dim == "year":
            if "year" not in da.coords:
                if da.sizes["year"] != len(years):
                    raise ValueError(f"{f.record}.{f.name} has {da.sizes['year']} years and no "
                                     f"year coordinate; {len(years)} projection years need "
                                     "a year coordinate to align by")
                take.append(slice(None))
                continue
            have = year_labels(da["year"].values, f"the year coordinate of {f.name}").tolist()
            at = {y: i for i, y in enumerate(have)}
            missing = [int(y) for y in years.tolist() if y not in at]
            if missing:
                raise ValueError(f"{f.record}.{f.name} has no value for year "
                                 f"{_short(missing)}; its years are {_short(have)}")
            take.append([at[y] for y in years.tolist()])
            continue
        size = DIMENSIONS[str(dim)].size
        expected = DIMENSIONS[str(dim)].labels
        if dim in da.coords and expected is not None:
            have_labels = da[dim].values.tolist()
            if have_labels == list(expected):
                take.append(slice(None))
                continue
            if sorted(map(str, have_labels)) != sorted(map(str, expected)):
                raise ValueError(f"{f.record}.{f.name} has {dim} {_short(have_labels)}; it "
                                 f"needs {dim} {_short(list(expected))}"
                                 f"{_label_hint(str(dim))}")
            at_label = {str(v): i for i, v in enumerate(have_labels)}
            take.append([at_label[str(v)] for v in expected])
        elif da.sizes[dim] != size:
            raise ValueError(f"{f.record}.{f.name} has {da.sizes[dim]} entries along {dim}; "
                             f"it needs {size}{_label_hint(str(dim))}")
        else:
            take.append(slice(None))
    for axis, index in enumerate(take):
        if not isinstance(index, slice):
            data = np.take(data, index, axis=axis)
    return np.transpose(data, [da.dims.index(d) for d in f.dims])


def _as_dtype(f: Field, data: np.ndarray) -> np.ndarray:
    kind = data.dtype.kind
    if kind not in "biuf":
        raise TypeError(f"{f.record}.{f.name} holds {data.dtype} values; it needs numbers "
                        f"({f.dtype})")
    if f.dtype == "float64":
        return data.astype(np.float64, copy=False)
    info = np.iinfo(np.int32)
    if kind == "f":
        bad = ~np.isfinite(data) | (data != np.round(data))
        if bad.any():
            raise ValueError(f"{f.record}.{f.name}{_where(f, data, bad)} is "
                             f"{_first(data, bad)!r}; it needs whole numbers (int32)")
    if data.size and (data.min() < info.min or data.max() > info.max):
        raise ValueError(f"{f.record}.{f.name} holds values outside the int32 range")
    return data.astype(np.int32)


# ---------------------------------------------------------------------------------------
# Value checks

def _where(f: Field, data: np.ndarray, bad: np.ndarray, years: Optional[np.ndarray] = None,
           offsets: Optional[Dict[str, Sequence[int]]] = None) -> str:
    """'[i, j] (dim=label, ...)' for the first flagged entry, '' for a scalar."""
    if data.ndim == 0:
        return ""
    idx = np.unravel_index(int(np.argmax(bad)), bad.shape)
    index: List[int] = []
    named: List[str] = []
    for dim, position in zip(f.dims, idx):
        i = int(position)
        if offsets and dim in offsets:
            i = int(offsets[dim][i])
        index.append(i)
        if dim == "year":
            named.append(f"year={int(years[i])}" if years is not None else f"year index {i}")
        else:
            named.append(f"{dim}={labels(dim)[i]}")
    return "[" + ", ".join(map(str, index)) + "] (" + ", ".join(named) + ")"


def _first(data: np.ndarray, bad: np.ndarray) -> Any:
    value = data if data.ndim == 0 else data[np.unravel_index(int(np.argmax(bad)), bad.shape)]
    return np.asarray(value).item()


def _refuse(f: Field, data: np.ndarray, bad: np.ndarray, years: np.ndarray, rule: str,
            offsets: Optional[Dict[str, Sequence[int]]] = None) -> None:
    raise ValueError(f"{f.record}.{f.name}{_where(f, data, bad, years, offsets)} is "
                     f"{_first(data, bad)!r}; {rule}")


def _select(f: Field, data: np.ndarray) -> Tuple[np.ndarray, Dict[str, Sequence[int]]]:
    """The entries the model reads, and their indices along the selected dimensions."""
    for dim, keep in f.where.items():
        data = np.take(data, list(keep), axis=f.dims.index(dim))
    return data, {dim: list(keep) for dim, keep in f.where.items()}


def check_inputs(arrays: Mapping[str, Any], years: np.ndarray,
                 only: Optional[Iterable[str]] = None) -> None:
    """Refuse (ValueError) values outside their rules; warn about likely unit slips.

    `only`: check just these fields and the rules that read them (the others are known to
    pass); default every field.
    """
    n_years = len(years)
    names = None if only is None else set(only)

    def wanted(*fields: str) -> bool:
        return names is None or not names.isdisjoint(fields)

    for f in INPUTS:
        if not wanted(f.name, *(f.rule[1:2] if f.rule[0] == "by_flag" else ())):
            continue
        data, offsets = _select(f, np.asarray(arrays[f.name]))
        rule = f.rule
        kind = rule[0]
        text = f"it must be {f.valid} ({f.scale})"
        field_years = years
        if f.read == _EACH_YEAR and f.dims[-1:] == ("year",) and kind != "by_flag":
            # The base year of these is never read, so a data file may leave it empty.
            data, field_years = data[..., 1:], years[1:]
            offsets = dict(offsets, year=range(1, n_years))
        with np.errstate(invalid="ignore"):
            if kind == "none":
                continue
            if kind == "finite":
                bad = ~np.isfinite(data)
            elif kind == "nonneg":
                bad = ~np.isfinite(data) | (data < 0)
            elif kind == "range":
                lo, hi = rule[1], rule[2]
                bad = ~np.isfinite(data) | (data < lo)
                if hi is not None:
                    bad |= data > hi
            elif kind == "flag":
                bad = (data != 0) & (data != 1)
            elif kind == "whole":
                lo, hi = rule[1], rule[2]
                bad = ~np.isfinite(data) | (data != np.round(data)) | (data < lo)
                if hi is not None:
                    bad |= data > hi
            elif kind == "share":
                bad = ~np.isfinite(data) | (data < 0) | (data > 1)
                if not bad.any():
                    _check_share(f, data, rule[1], field_years)
            elif kind == "by_flag":
                _check_by_flag(f, data, arrays, rule, years)
                continue
            else:  # pragma: no cover - a table entry with an unknown rule
                raise AssertionError(f"unknown rule {rule!r} of {f.name}")
        if np.any(bad):
            _refuse(f, data, bad, years, text, offsets)

    ts = int(arrays["ts_art_start"])
    if wanted("ts_art_start") and not 0 <= ts <= n_years:
        raise ValueError(f"Options.ts_art_start is {ts}; it must lie within 0 to {n_years} "
                         f"(a step of the {n_years} projection years {years[0]}-{years[-1]}, "
                         f"or {n_years} for no treatment): to project these years without "
                         f"treatment, set ts_art_start to {n_years}")
    hts = int(arrays["hts_per_year"])
    if wanted("hts_per_year") and hts < STABLE_HTS_PER_YEAR:
        warnings.warn(InputWarning(
            f"Options.hts_per_year is {hts}; with fewer than {STABLE_HTS_PER_YEAR} sub-steps "
            "a year the explicit adult sub-steps may become unstable (10 is usual)"),
            stacklevel=3)
    if not wanted("mat_prev_input", "prop_lt200", "prop_gte350"):
        return
    given = np.asarray(arrays["mat_prev_input"]) != 0
    total = np.asarray(arrays["prop_lt200"]) + np.asarray(arrays["prop_gte350"])
    bad = given & (total > 1 + SHARE_TOLERANCE)
    if bad.any():
        i = int(np.argmax(bad))
        raise ValueError(f"Children.prop_lt200[{i}] + Children.prop_gte350[{i}] (year="
                         f"{int(years[i])}) is {total[i]!r}; the shares of mothers must "
                         "sum to at most 1")


def _check_share(f: Field, data: np.ndarray, dim: str, years: np.ndarray) -> None:
    axis = f.dims.index(dim)
    total = data.sum(axis=axis)
    bad = np.abs(total - 1) > SHARE_TOLERANCE
    if bad.any():
        rest = tuple(d for d in f.dims if d != dim)
        idx = np.unravel_index(int(np.argmax(bad)), bad.shape) if total.ndim else ()
        named = [f"year={int(years[i])}" if d == "year" else f"{d}={labels(d)[i]}"
                 for d, i in zip(rest, idx)]
        where = (" at " + ", ".join(named)) if named else ""
        raise ValueError(f"{f.record}.{f.name} sums to {float(total[idx])!r} over {dim}"
                         f"{where}; a share must sum to 1 (to {SHARE_TOLERANCE:g}) over {dim}")


def _check_by_flag(f: Field, data: np.ndarray, arrays: Mapping[str, Any], rule: Tuple,
                   years: np.ndarray) -> None:
    flag_name, hi, lag = rule[1], rule[2], rule[3]
    flag_field = input_field(flag_name)
    flag = np.asarray(arrays[flag_name]) != 0
    # The flag's dimensions are the value's without its leading ones: broadcast along them.
    while flag.ndim < data.ndim:
        flag = flag[None, ...]
    flag = np.broadcast_to(flag, data.shape)
    n = data.shape[-1]
    # With a lag the value of year y is read with the flag of year y + lag.
    value = data[..., :n - lag]
    flagged = flag[..., lag:]
    scale = "percent" if hi == 100 else "fraction"
    bad = ~np.isfinite(value) | (value < 0)
    if bad.any():
        _refuse(f, value, bad, years, f"it must be finite and >= 0 ({f.scale})")
    over = flagged & (value > hi)
    if over.any():
        what = ("percent (0 to 100)" if hi == 100
                else "fraction 0 to 1 (0.82 for 82 %), not a percent")
        _refuse(f, value, over, years, f"where {flag_field.name} is 1 it is a {what}")
    if scale == "percent" and flagged.any():
        shown = value[flagged]
        if shown.max() <= 1 and shown.max() > 0:
            warnings.warn(InputWarning(
                f"{f.record}.{f.name} is flagged as percent ({flag_name}) but all its "
                f"flagged values lie within 0 to 1 (largest {shown.max():g}); percentages "
                "run from 0 to 100, so 0.45 means 0.45 %, not 45 %"), stacklevel=4)


# ---------------------------------------------------------------------------------------
# Datasets

def inputs_to_dataset(inputs: Mapping[str, Any], years: Iterable[int],
                      attrs: Optional[Mapping[str, Any]] = None) -> xr.Dataset:
    """A labelled Dataset from a mapping of every field to its plain array or number.

    The arrays are in the records' index order, with exactly `len(years)` years. Each
    variable gets its dimensions, the coordinates of those dimensions, and attrs with its
    long name, units and description.
    """
    proj_years = projection_years(inputs, years)
    coords: Dict[str, Any] = {}
    data_vars: Dict[str, Any] = {}
    for f in INPUTS:
        value = _convert(f, inputs[f.name], proj_years)
        data_vars[f.name] = xr.Variable(f.dims, np.asarray(value, dtype=f.dtype),
                                        attrs=variable_attrs(f))
        for dim in f.dims:
            if dim not in coords:
                coords[dim] = coordinate(dim, proj_years)
    ds = xr.Dataset(data_vars, coords=coords, attrs=dict(attrs or {}))
    ds.attrs.setdefault("base_year", int(proj_years[0]))
    return ds


def variable_attrs(f: Field) -> Dict[str, str]:
    return {"long_name": f.long_name, "units": f.units, "scale": f.scale,
            "valid": f.valid, "description": f.meaning, "record": f.record}


def coordinate(dim: str, years: Optional[Iterable[int]] = None) -> xr.Variable:
    d = DIMENSIONS[dim]
    attrs = {"long_name": d.long_name}
    if d.description:
        attrs["description"] = d.description
    values = labels(dim, years)
    if values.dtype.kind == "U":
        values = values.astype(object)
    return xr.Variable((dim,), values, attrs=attrs)
