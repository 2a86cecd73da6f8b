"""Inputs aligned by label: each field's values in the records' order, from a Dataset's
variables, DataArrays or plain arrays."""

from __future__ import annotations

import warnings
from typing import Any, Dict, Hashable, List, Mapping, Optional, Set, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon import _fast
from tessavon._text import short
from tessavon._typing import Array, Inputs
from tessavon.exceptions import InputError, InputWarning
from tessavon.fields import DIMENSIONS, Input, labels
from tessavon.rules import Context
from tessavon.years import refuse_repeats, year_labels

__all__ = ["by_name", "convert_input", "dims_text", "label_hint", "labelled_values", "rule_context"]


def labelled_values(inputs: Inputs) -> Tuple[Mapping[Any, Any], Optional[_Positions]]:
    """The values of `inputs` by name, as `convert_input` takes them: a Dataset's variables (no
    DataArray made for each) with the positions of the labels they share, read once."""
    if isinstance(inputs, xr.Dataset):
        return inputs.variables, _Positions(inputs.variables, inputs.coords)
    return inputs, None


def dims_text(f: Input) -> str:
    """'dimensions (a, b)' of field `f`, or 'a single number'."""
    if not f.dims:
        return "a single number"
    return "dimensions (" + ", ".join(f.dims) + ")"


def by_name(dim: str) -> bool:
    """Whether `dim` is labelled by names (sex, CD4 stages, ...): its order is a convention
    that another source may well reverse, so it is never taken by position."""
    found = DIMENSIONS[dim].labels
    return found is not None and any(isinstance(v, str) for v in found)


def label_hint(dim: str) -> str:
    """How to make an axis `dim` of another length fit, where that has a usual answer."""
    if dim == "age":
        return "; aggregate ages 80 and over into age 80 (the open group 80+)"
    if dim == "survival_age":
        return "; entry 81 is the survival of the open group 80+"
    return ""


def convert_input(
    f: Input, value: Any, years: Array, positions: Optional[_Positions] = None
) -> Any:
    """`value` as the field `f` takes it over the projection `years`: a number, or a fresh
    column-major array of the field's dtype and shape (the caller's data never reaches the
    records), aligned by label where `value` is an `xarray.DataArray` (or a variable of a
    Dataset, whose `positions` are then shared by its fields); a ValueError or TypeError
    naming the field where it cannot be."""
    if isinstance(value, (pd.Series, pd.DataFrame)):
        value = _from_pandas(f, value)
    if isinstance(value, xr.DataArray):
        positions = _Positions(value.coords.variables, value.coords)
        value = value.variable
    if isinstance(value, xr.Variable) and positions is not None:
        data = _from_labelled(f, value, years, positions)
    else:
        data = np.asarray(value)
        want = tuple(len(years) if d == "year" else DIMENSIONS[d].size for d in f.dims)
        if data.shape != want:
            hint = ""
            for d, have, need in zip(f.dims, data.shape, want):
                if have != need:
                    hint = (
                        f"; {d} has {have} entries"
                        + (
                            f" where {len(years)} projection years were given"
                            if d == "year"
                            else ""
                        )
                        + label_hint(d)
                    )
                    break
            raise InputError(
                f"{f.record}.{f.name} has shape {data.shape}; it needs {want}, {dims_text(f)}{hint}"
            )
    _check_dtype(f, data, years)
    if f.is_scalar:
        return int(data) if f.dtype == "int32" else float(data)
    # The one copy: straight from the caller's data (a view, reordered by label) into the
    # records' column-major order.
    return data.astype(f.dtype, order="F", copy=True)


def _from_pandas(f: Input, value: Union[pd.Series[Any], pd.DataFrame]) -> Any:
    """A pandas Series or DataFrame as a DataArray labelled by its index (and columns), so
    that it is aligned by label like one; a plain array where it carries no labels (the
    default range index) and an InputError where its labels name no dimension of `f`."""
    frame = isinstance(value, pd.DataFrame)
    axes = [value.index] + ([value.columns] if frame else [])
    if all(
        isinstance(a, pd.RangeIndex)
        and a.name is None
        and np.array_equal(a.to_numpy(), np.arange(len(a)))
        for a in axes
    ):
        return value.to_numpy()
    if not frame and isinstance(value.index, pd.MultiIndex):
        names = list(value.index.names)
    else:
        names = [a.name for a in axes]
        if not frame and names == [None] and len(f.dims) == 1:
            names = [f.dims[0]]  # a Series over the field's one dimension, say by year
    what = "DataFrame" if frame else "Series"
    if (
        any(n is None for n in names)
        or not set(names) <= set(f.dims)
        or len(set(names)) != len(names)
    ):
        raise InputError(
            f"{f.record}.{f.name} is a pandas {what} labelled by "
            f"{', '.join(str(n) for n in names)}; its labels must name its dimensions "
            f"({', '.join(f.dims)}) to be aligned by them: name the index (and columns), "
            f"e.g. .rename_axis('year'), or give an xarray.DataArray"
        )
    if frame:
        return xr.DataArray(
            value.to_numpy(),
            dims=tuple(names),
            coords={names[0]: value.index.to_numpy(), names[1]: value.columns.to_numpy()},
        )
    if isinstance(value.index, pd.MultiIndex):
        return value.to_xarray()
    return xr.DataArray(
        value.to_numpy(), dims=(names[0],), coords={names[0]: value.index.to_numpy()}
    )


class _Positions:
    """The labels of the coordinates that variables share (every variable of a Dataset, or
    one DataArray), mapped to positions once per dimension."""

    def __init__(self, variables: Mapping[Hashable, xr.Variable], coords: Any) -> None:
        # The variables by name, of which those in `coords` are coordinates.
        self.variables, self.coords = variables, coords
        # The scalar base_year coordinate the variables carry, if any.
        base = variables["base_year"] if "base_year" in coords else None
        self.base = base.values.item() if base is not None and base.ndim == 0 else None
        self.unique: Set[Hashable] = set()
        self.take: Dict[Hashable, Union[slice, List[int]]] = {}
        # By (dimensions of a variable, of its field): what to take and how to transpose.
        self.plans: Dict[Tuple[Tuple[Hashable, ...], Tuple[str, ...]], _Plan] = {}
        self._labels: Dict[Hashable, Array] = {}
        self._marks: Dict[Hashable, Any] = {}

    def labels(self, dim: Hashable, dims: Tuple[Hashable, ...]) -> Optional[Array]:
        """The labels along `dim` of a variable over `dims`, None where it has none."""
        var = self.variables[dim] if dim in self.coords else None
        if var is None or not set(var.dims) <= set(dims):
            return None
        found = self._labels.get(dim)
        if found is None:
            found = self._labels[dim] = np.asarray(var.values)
        return found

    def key(self, var: xr.Variable, dims: Tuple[str, ...], years: Array) -> Optional[Hashable]:
        """All that the plan of `var` for a field over `dims` depends on: the variable's
        dimensions and shape, the exact labels along each, and the projection years (None
        where a label cannot be told apart exactly by value)."""
        marks = []
        for dim in var.dims:
            mark = self._marks.get(dim)
            if mark is None:
                mark = self._marks[dim] = self._mark(dim, var.dims)
            if mark is False:
                return None
            marks.append(mark)
        return var.dims, var.shape, dims, tuple(marks), int(years[0]), len(years)

    def _mark(self, dim: Hashable, dims: Tuple[Hashable, ...]) -> Any:
        have = self.labels(dim, dims)
        if have is None:
            return ()
        kind = have.dtype.kind
        if kind in "biufU":
            return have.dtype.str, have.shape, have.tobytes()
        items = have.tolist()
        if kind == "O" and all(type(v) is str for v in items):
            return tuple(items)
        return False


def _as_slice(index: List[int]) -> Union[slice, List[int]]:
    """`index` as a slice where its positions are evenly spaced: a view, not a copy."""
    if not index:
        return index
    step = index[1] - index[0] if len(index) > 1 else 1
    if step == 0 or any(b - a != step for a, b in zip(index, index[1:])):
        return index
    stop: Optional[int] = index[-1] + step
    return slice(index[0], None if stop is not None and stop < 0 else stop, step)


# Where to take a variable's entries (None: all of them) and how to transpose it (None: as
# it is) into its field's order.
_Plan = Tuple[Optional[Tuple[Union[slice, List[int]], ...]], Optional[List[int]]]


def _from_labelled(f: Input, var: xr.Variable, years: Array, positions: _Positions) -> Array:
    both = var.dims, f.dims
    found = positions.plans.get(both)
    if found is None:
        # A new plan checks the base year among the labels, in order.
        plan, known = _fast.aligned(_plan_key, _new_plan, f, var, years, positions)
        if known:
            positions.plans[both] = plan
            _check_base_year(f, years, positions)
    else:
        plan = found
        if f.from_base_year:
            _check_base_year(f, years, positions)
    data = np.asarray(var.values)
    take, order = plan
    if take is not None:
        if all(isinstance(index, slice) for index in take):
            data = data[take]
        else:
            for axis, index in enumerate(take):
                data = data[(slice(None),) * axis + (index,)]
    return data if order is None else np.transpose(data, order)


def _plan_key(
    f: Input, var: xr.Variable, years: Array, positions: _Positions
) -> Optional[Hashable]:
    """What a kept plan of `var` for `f` is found by (None: it cannot be)."""
    dims = var.dims
    same = len(dims) == len(f.dims) and set(dims) == set(f.dims)
    return positions.key(var, f.dims, years) if same else None


def _new_plan(
    f: Input, var: xr.Variable, years: Array, positions: _Positions
) -> Tuple[_Plan, bool]:
    """The plan of `var` for `f` from its labels, and whether it holds for any variable of
    the same labels (it does unless a dimension is taken by position)."""
    dims = var.dims
    if len(dims) != len(f.dims) or set(dims) != set(f.dims):
        raise InputError(
            f"{f.record}.{f.name} has dimensions "
            f"({', '.join(map(str, dims))}); it needs {dims_text(f)}"
        )
    for dim in dims:
        if dim not in positions.unique:
            have = positions.labels(dim, dims)
            if have is not None:
                refuse_repeats(f"{f.record}.{f.name}", have, str(dim))
                positions.unique.add(dim)
    _check_base_year(f, years, positions)
    plan = _plan(f, var, years, positions)
    return plan, (dims, f.dims) in positions.plans


def _check_base_year(f: Input, years: Array, positions: _Positions) -> None:
    if f.from_base_year and positions.base is not None:
        have_base = positions.base
        if have_base != years[0]:
            raise InputError(
                f"{f.record}.{f.name} is labelled with base_year {have_base}, "
                f"but the projection starts in {years[0]}; it counts from its "
                "base year, so give the value for the projection's first year"
            )


def _plan(f: Input, var: xr.Variable, years: Array, positions: _Positions) -> _Plan:
    """Positions along each dimension, found from the labels (once per dimension, except
    those taken by position, which warn for each field)."""
    dims = var.dims
    sizes = dict(zip(dims, var.shape))
    take: List[Union[slice, List[int]]] = []
    cached = True
    for dim in dims:
        known = positions.take.get(dim)
        if known is None:
            known = _positions(f, dim, sizes[dim], positions.labels(dim, dims), years)
            if known is _BY_POSITION:
                cached = False
            else:
                positions.take[dim] = known
        take.append(known)
    order = [dims.index(d) for d in f.dims]
    plan: _Plan = (
        None if all(index == slice(None) for index in take) else tuple(take),
        None if order == sorted(order) else order,
    )
    if cached:
        positions.plans[(dims, f.dims)] = plan
    return plan


# Entries taken by position, with a warning for each field.
_BY_POSITION = slice(None)


def _positions(
    f: Input, dim: Hashable, size_here: int, have: Optional[Array], years: Array
) -> Union[slice, List[int]]:
    """Where each entry of `dim` that the records need lies along it (a slice where they
    lie evenly spaced), or an error naming `f`."""
    if dim == "year":
        if have is None:
            if size_here != len(years):
                raise InputError(
                    f"{f.record}.{f.name} has {size_here} years and no "
                    f"year coordinate; {len(years)} projection years need "
                    "a year coordinate to align by"
                )
            return slice(None)
        labelled = year_labels(have, f"the year coordinate of {f.name}").tolist()
        at = {y: i for i, y in enumerate(labelled)}
        missing = [int(y) for y in years.tolist() if y not in at]
        if missing:
            raise InputError(
                f"{f.record}.{f.name} has no value for year "
                f"{short(missing)}; its years are {short(labelled)}"
            )
        return _as_slice([at[y] for y in years.tolist()])
    size = DIMENSIONS[str(dim)].size
    expected = DIMENSIONS[str(dim)].labels
    if have is not None and expected is not None:
        have_labels = have.tolist()
        if have_labels == list(expected):
            return slice(None)
        if sorted(map(str, have_labels)) != sorted(map(str, expected)):
            raise InputError(
                f"{f.record}.{f.name} has {dim} {short(have_labels)}; it "
                f"needs {dim} {short(list(expected))}"
                f"{label_hint(str(dim))}"
            )
        at_label = {str(v): i for i, v in enumerate(have_labels)}
        return _as_slice([at_label[str(v)] for v in expected])
    if size_here != size:
        raise InputError(
            f"{f.record}.{f.name} has {size_here} entries along {dim}; "
            f"it needs {size}{label_hint(str(dim))}"
        )
    if expected is not None and by_name(str(dim)):
        raise InputError(
            f"{f.record}.{f.name} has no {dim} coordinate; {dim} is never "
            f"taken by position: label it, e.g. "
            f"da.assign_coords({dim}={list(expected)!r})"
        )
    if expected is not None:
        warnings.warn(
            InputWarning(
                f"{f.record}.{f.name} has no {dim} coordinate; its {size} entries along "
                f"{dim} are taken by position as {dim} {short(expected)}"
            ),
            stacklevel=8,
        )
        return _BY_POSITION
    return slice(None)


def _check_dtype(f: Input, data: Array, years: Array) -> None:
    """A TypeError or InputError where `data` cannot be field `f`'s type without loss (a
    NaN too, in any year: an integer has no missing value to hold it)."""
    kind = data.dtype.kind
    if kind not in "biuf":
        raise TypeError(
            f"{f.record}.{f.name} holds {data.dtype} values; it needs numbers ({f.dtype})"
        )
    if f.dtype == "float64" or (kind != "f" and np.can_cast(data.dtype, np.int32)):
        return
    info = np.iinfo(np.int32)
    if kind == "f":
        with np.errstate(invalid="ignore"):
            bad = ~np.isfinite(data) | (data != np.round(data))
        if bad.any():
            value = _first(data, bad)
            missing = (
                " (a missing value, such as a NetCDF _FillValue: give a whole number "
                "in every year, also those the model does not read)"
                if np.isnan(value)
                else ""
            )
            raise InputError(
                f"{f.record}.{f.name}{_where(f, data, bad, years)} is "
                f"{value!r}{missing}; it needs whole numbers (int32)"
            )
    if data.size and (data.min() < info.min or data.max() > info.max):
        raise InputError(f"{f.record}.{f.name} holds values outside the int32 range")


def _where(f: Input, data: npt.NDArray[Any], bad: npt.NDArray[Any], years: npt.NDArray[Any]) -> str:
    """'[i, j] (dim=label, ...)' for the first flagged entry, '' for a scalar."""
    return rule_context({}, years).where(f, data.shape, int(np.argmax(bad)) if data.ndim else 0)


def _first(data: npt.NDArray[Any], bad: npt.NDArray[Any]) -> Any:
    value = data if data.ndim == 0 else data[np.unravel_index(int(np.argmax(bad)), bad.shape)]
    return np.asarray(value).item()


def rule_context(arrays: Mapping[str, Any], years: npt.NDArray[Any]) -> Context:
    return Context(arrays, years, lambda dim, i: labels(dim)[i])
