"""Parameters from labelled or plain inputs: alignment, conversion, copies and checks."""
from __future__ import annotations

import difflib
import os
import warnings
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Hashable,
    Iterable,
    List,
    Mapping,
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
from tessavon.example import RELATIVE_INFECTIOUSNESS_ART
from tessavon.fields import DIMENSIONS, INPUTS, Field, labels, record_arguments
from tessavon.rules import Context

__all__ = ["ART_START_YEAR", "BuiltParameters", "InputWarning", "art_start_step", "base_year",
           "base_year_coordinate", "build_parameters", "by_name", "check_inputs",
           "ABSENT", "convert_input", "coordinate", "inputs_to_dataset", "open_inputs",
           "parameters_from_arrays", "projection_years", "resolve_years", "variable_attrs",
           "warn_unknown", "whole_years", "with_art_start", "year_labels", "years_of"]

Inputs = Union[xr.Dataset, Mapping[str, Any]]
# numpy's generic alias is no type at run time, which the stub check refuses.
if TYPE_CHECKING:
    Array = npt.NDArray[Any]
else:
    Array = np.ndarray

# The calendar years a projection may name: beyond these a year is a slip, not a year.
FIRST_YEAR, LAST_YEAR = 1, 9999


class InputWarning(UserWarning):
    """A value is legal but likely a slip (for example of units)."""


# A Dataset may give the treatment start as the calendar year a modeller knows, in place of
# Options.ts_art_start, the step counted from the base year.
ART_START_YEAR = "art_start_year"
_FIELD_NAMES = tuple(f.name for f in INPUTS)
_KNOWN_NAMES = frozenset(_FIELD_NAMES + (ART_START_YEAR,))


def art_start_step(value: Any, years: npt.NDArray[Any]) -> int:
    """ts_art_start for the calendar year `value` (art_start_year) of a projection over
    `years`; a ValueError where it is not a year from the base year to the year after the
    last."""
    data = np.asarray(value)
    if data.ndim != 0:
        raise ValueError(f"{ART_START_YEAR} has dimensions {data.shape}; it needs a single "
                         "calendar year")
    year = int(whole_years([data.item()], ART_START_YEAR)[0])
    first, last = int(years[0]), int(years[-1])
    if not first <= year <= last + 1:
        raise ValueError(f"{ART_START_YEAR} is {year}; it must lie within {first} to "
                         f"{last + 1} (a projection year, or {last + 1} for no treatment in "
                         f"the projection {first}-{last})")
    return year - first


def with_art_start(inputs: Inputs, years: npt.NDArray[Any]) -> Inputs:
    """`inputs` with an `art_start_year` replaced by the ts_art_start it means."""
    keys = _keys(inputs)
    if ART_START_YEAR not in keys:
        return inputs
    if "ts_art_start" in keys:
        raise ValueError(f"the inputs give both {ART_START_YEAR} and Options.ts_art_start; "
                         f"give one: {ART_START_YEAR} (a calendar year) or ts_art_start (the "
                         f"step counted from the base year {int(years[0])})")
    step = art_start_step(inputs[ART_START_YEAR], years)
    if isinstance(inputs, xr.Dataset):
        return inputs.drop_vars(ART_START_YEAR).assign(ts_art_start=step)
    out = {k: v for k, v in inputs.items() if k != ART_START_YEAR}
    out["ts_art_start"] = step
    return out


def warn_unknown(names: Iterable[Any], stacklevel: int = 3) -> None:
    """Warn (InputWarning), naming each, about names that are no input field; only the
    names are looked at, never the values."""
    for name in names:
        if name in _KNOWN_NAMES:
            continue
        close = difflib.get_close_matches(str(name), _FIELD_NAMES + (ART_START_YEAR,), n=1)
        hint = f"; did you mean {close[0]}?" if close else " (see docs/inputs.md)"
        warnings.warn(InputWarning(f"{name} is not an input field: it is ignored{hint}"),
                      stacklevel=stacklevel)


def whole_years(values: Iterable[Any], name: str) -> npt.NDArray[Any]:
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


def year_labels(values: Any, what: str) -> npt.NDArray[np.int64]:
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
        raise ValueError(f"{what} holds dates ({_range_text(dates)}), not calendar years; "
                         f"store the years ({_range_text(years)}) as whole numbers without "
                         "time units, e.g. "
                         "ds['year'] = ds['year'].dt.year")
    if kind in "US" or any(isinstance(v, (str, bytes)) for v in items):
        shown = ", ".join(repr(v) for v in values.tolist()[:3])
        raise TypeError(f"{what} holds strings ({shown}{', ...' if len(values) > 3 else ''}), "
                        "not calendar years; "
                        "store the years as whole numbers, e.g. "
                        "ds['year'] = ds['year'].astype(int)")
    if kind in "iu" and values.size and FIRST_YEAR <= values.min() <= values.max() <= LAST_YEAR:
        return np.asarray(values, dtype=np.int64)
    if kind == "f" and not np.all(np.isfinite(values)):
        raise ValueError(f"{what} holds {_short(values.tolist())}; every year must be a "
                         "whole number")
    return whole_years(values.tolist(), what)


def _range_text(values: Sequence[Any]) -> str:
    return f"{values[0]} to {values[-1]}" if len(values) > 1 else ", ".join(map(str, values))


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
            raise ValueError(f"the base_year coordinate has dimensions ({dims}); it must be a "
                             "single year")
        coord = int(whole_years([value.values.item()], "the base_year coordinate")[0])
    if "base_year" in inputs.attrs:
        attr = int(whole_years([inputs.attrs["base_year"]], "the base_year attribute")[0])
    if coord is not None and attr is not None and coord != attr:
        raise ValueError(f"the inputs' base_year coordinate is {coord} but their base_year "
                         f"attribute is {attr}; drop the attribute or make the two agree")
    if coord is not None:
        return coord
    if attr is not None:
        return attr
    first = int(year_labels(inputs["year"].values, "the year coordinate")[0])
    warnings.warn(InputWarning(
        f"the inputs give no base_year (coordinate or attribute): {first}, the first year of "
        f"their year coordinate, is taken as the base year of base_pop and ts_art_start; "
        f"set it with ds.coords['base_year'] = {first}"), stacklevel=4)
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
        _refuse_repeats("the inputs' year coordinate", have)
        base = base_year(inputs)
    if years is not None:
        out = whole_years(years, "years")
        _refuse_repeats("years", out)
    elif base is not None:
        out = year_labels(have, "the year coordinate")
        out = out[out >= base]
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
    if base is not None:
        if out[0] != base:
            raise ValueError(
                f"the projection starts in {out[0]}, but these inputs start in {base}: "
                f"base_pop is the population of {base} and ts_art_start counts steps from it. "
                f"Project from {base} (a projection may end earlier), or give base_pop of "
                f"{out[0]}, ts_art_start counted from {out[0]} and the base year "
                f"ds.coords['base_year'] = {out[0]}")
    return out


def build_parameters(inputs: Union[Inputs, str, os.PathLike[str]], *,
                     years: Optional[Iterable[int]] = None,
                     check: bool = True) -> BuiltParameters:
    """Build a `Parameters` record from labelled or plain inputs.

    Parameters
    ----------
    inputs : xarray.Dataset, path or mapping
        A Dataset with one variable per field (as `example_inputs()` returns, or any NetCDF
        file of that form, also given by its path), or a mapping of every field name, the three `Options` integers
        included, to its array in the record's index order (or to its number). Values of a
        mapping may also be `xarray.DataArray` objects, which are aligned by label like the
        variables of a Dataset. A variable `art_start_year` (a calendar year) may stand for
        `ts_art_start` (giving both is an error). Inputs written before the transmission
        term may lack `transmission_rate` and `relative_infectiousness_art`: they are then
        0 (no transmission term) and 0.1.
    years : sequence of int, optional
        The projection years (consecutive). Default: the Dataset's `year` coordinate; required
        for a mapping, whose plain arrays must then have exactly this many years.
    check : bool
        Refuse values outside their valid range, and values no country can have (rates one
        sub-step cannot carry, fertility above 1 child per woman a year, ...), with
        `ValueError`; warn (`InputWarning`) about likely slips (unit slips, a stale
        treatment start, variables that are no input field). False skips these checks,
        never the shape ones. docs/inputs.md lists every rule.

    Returns
    -------
    Parameters
        Records over arrays of their own: later changes of `inputs` do not reach them. They
        know their projection years (`years`, `base_year`), which `project` and
        `project_many` take and keep.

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
    if check:
        warn_unknown(_keys(inputs))
    inputs = with_art_start(inputs, proj_years)
    arrays: Dict[str, Any] = {}
    values, positions = labelled_values(inputs)
    keys = _keys(inputs)
    for f in INPUTS:
        if f.name not in keys and f.name in ABSENT:
            value = ABSENT[f.name]
            arrays[f.name] = np.full(len(proj_years), value) if f.has_year else value
            continue
        if f.name not in keys:
            raise ValueError(f"{f.record}.{f.name} is missing from the inputs; it needs "
                             f"{_dims_text(f)} ({f.long_name})")
        arrays[f.name] = convert_input(f, values[f.name], proj_years, positions)
    if check:
        check_inputs(arrays, proj_years)
    return parameters_from_arrays(arrays, proj_years)


# Inputs that older files lack: absent, each takes the value that projects as before (the
# relative infectiousness is then never read, and takes the example's value).
ABSENT: Dict[str, float] = {"transmission_rate": 0.0,
                            "relative_infectiousness_art": RELATIVE_INFECTIOUSNESS_ART}


def open_inputs(path: Union[str, os.PathLike[str]]) -> xr.Dataset:
    """The inputs file at `path` opened lazily, with its coordinates and input fields read.

    Every other variable is still there by name but stays on disk, so a large variable the
    model does not use costs no memory. Close the Dataset (or use it in a `with` block) when
    done: that closes the file.
    """
    opened = xr.open_dataset(path)
    try:
        for name in (*(f.name for f in INPUTS), ART_START_YEAR):
            if name in opened.variables:
                variable: Any = opened.variables[name]
                variable.load()
    except BaseException:
        opened.close()
        raise
    return opened


def labelled_values(inputs: Inputs) -> Tuple[Mapping[Any, Any], Optional[_Positions]]:
    """The values of `inputs` by name, as `convert_input` takes them: a Dataset's variables (no
    DataArray made for each) with the positions of the labels they share, read once."""
    if isinstance(inputs, xr.Dataset):
        return inputs.variables, _Positions(inputs.variables, inputs.coords)
    return inputs, None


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

    def __init__(self, base: _core.BaseModelParameters, children: _core.ChildModelParameters,
                 years: Iterable[int]) -> None:
        super().__init__(base, children)
        self._set_years(years)

    def _set_years(self, years: Iterable[int]) -> None:
        # Years the package has checked come as an integer array: every variant gets them.
        out = (years if isinstance(years, np.ndarray) and years.dtype.kind in "iu"
               else whole_years(years, "years"))
        if len(out) < 1 or (len(out) > 1 and not np.all(np.diff(out) == 1)):
            raise ValueError(f"the years of Parameters must be consecutive and increasing, "
                             f"got {_short(out)}")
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
            raise ValueError("invalid pickled Parameters")
        _core.Parameters.__setstate__(self, state[0])
        first, count = state[1]
        self._set_years(range(int(first), int(first) + int(count)))

    def __repr__(self) -> str:
        return f"<tessavon.Parameters {self._first}-{self._first + self._count - 1}>"


def years_of(pars: _core.Parameters) -> Optional[npt.NDArray[np.int64]]:
    """The projection years of Parameters built by the package, None for others."""
    return pars.years if isinstance(pars, BuiltParameters) else None


def resolve_years(pars: _core.Parameters, years: Optional[Iterable[int]],
                  what: str = "these Parameters") -> npt.NDArray[np.int64]:
    """The projection years of `pars`: their own, which `years` must equal when given;
    `years` (required) for Parameters that know none."""
    own = years_of(pars)
    if years is None:
        if own is None:
            raise TypeError("Parameters carry no years: give the projection years as years= "
                            "(only those the package builds know their years)")
        return own
    want = projection_years({}, years)
    if own is not None and not np.array_equal(want, own):
        raise ValueError(f"years= asks for {_span(want)}, but {what} were built for "
                         f"{_span(own)} (base year {own[0]}); build them for those years or "
                         "leave out years=")
    return want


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


def _span(years: Any) -> str:
    years = list(years)
    return f"{years[0]}-{years[-1]}" if len(years) > 1 else str(years[0])


def _refuse_repeats(what: str, values: Any, dim: str = "year") -> None:
    """A ValueError naming the first label of `values` that appears more than once."""
    items = np.asarray(values).tolist()
    if len(set(items)) == len(items):
        return
    seen: Set[Any] = set()
    for value in items:
        if value in seen:
            raise ValueError(f"{what} has {dim} {value!r} more than once; each label along "
                             f"{dim} must be unique, or it is unclear which entry is meant")
        seen.add(value)


def by_name(dim: str) -> bool:
    """Whether `dim` is labelled by names (sex, CD4 stages, ...): its order is a convention
    that another source may well reverse, so it is never taken by position."""
    found = DIMENSIONS[dim].labels
    return found is not None and any(isinstance(v, str) for v in found)


# The inputs that count from the base year, whose labels must then agree with the projection.
_FROM_BASE_YEAR = ("base_pop", "ts_art_start")


def _label_hint(dim: str) -> str:
    if dim == "age":
        return "; aggregate ages 80 and over into age 80 (the open group 80+)"
    if dim == "survival_age":
        return "; entry 81 is the survival of the open group 80+"
    return ""


def convert_input(f: Field, value: Any, years: Array,
                  positions: Optional[_Positions] = None) -> Any:
    """`value` as the field `f` takes it over the projection `years`: a number, or a fresh
    column-major array of the field's dtype and shape (the caller's data never reaches the
    records), aligned by label where `value` is an `xarray.DataArray` (or a variable of a
    Dataset, whose `positions` are then shared by its fields); a ValueError or TypeError
    naming the field where it cannot be."""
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
                    hint = (f"; {d} has {have} entries" + (f" where {len(years)} projection "
                            "years were given" if d == "year" else "") + _label_hint(d))
                    break
            raise ValueError(f"{f.record}.{f.name} has shape {data.shape}; it needs {want}, "
                             f"{_dims_text(f)}{hint}")
    _check_dtype(f, data)
    if f.is_scalar:
        return int(data) if f.dtype == "int32" else float(data)
    # The one copy: straight from the caller's data (a view, reordered by label) into the
    # records' column-major order.
    return data.astype(f.dtype, order="F", copy=True)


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


# Plans found before, by `_Positions.key`: a Dataset built again, or one made from another
# with the same labels, is aligned without reading its labels again.
_PLANS: Dict[Hashable, _Plan] = {}
_PLANS_KEPT = 512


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


def _from_labelled(f: Field, var: xr.Variable, years: Array,
                   positions: _Positions) -> Array:
    dims = var.dims
    plan = positions.plans.get((dims, f.dims))
    key = None
    if plan is None and set(dims) == set(f.dims) and len(dims) == len(f.dims):
        key = positions.key(var, f.dims, years)
        plan = None if key is None else _PLANS.get(key)
        if plan is not None:
            positions.plans[(dims, f.dims)] = plan
    if plan is None:
        if set(dims) != set(f.dims) or len(dims) != len(f.dims):
            raise ValueError(f"{f.record}.{f.name} has dimensions "
                             f"({', '.join(map(str, dims))}); it needs {_dims_text(f)}")
        for dim in dims:
            if dim not in positions.unique:
                have = positions.labels(dim, dims)
                if have is not None:
                    _refuse_repeats(f"{f.record}.{f.name}", have, str(dim))
                    positions.unique.add(dim)
    if f.name in _FROM_BASE_YEAR and positions.base is not None:
        have_base = positions.base
        if have_base != years[0]:
            raise ValueError(f"{f.record}.{f.name} is labelled with base_year {have_base}, "
                             f"but the projection starts in {years[0]}; it counts from its "
                             "base year, so give the value for the projection's first year")
    if plan is None:
        plan = _plan(f, var, years, positions)
        if key is not None and (dims, f.dims) in positions.plans:  # none taken by position
            if len(_PLANS) >= _PLANS_KEPT:
                _PLANS.clear()
            _PLANS[key] = plan
    data = np.asarray(var.values)
    take, order = plan
    if take is not None:
        if all(isinstance(index, slice) for index in take):
            data = data[take]
        else:
            for axis, index in enumerate(take):
                data = data[(slice(None),) * axis + (index,)]
    return data if order is None else np.transpose(data, order)


def _plan(f: Field, var: xr.Variable, years: Array, positions: _Positions) -> _Plan:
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
    plan: _Plan = (None if all(index == slice(None) for index in take) else tuple(take),
                   None if order == sorted(order) else order)
    if cached:
        positions.plans[(dims, f.dims)] = plan
    return plan


# Entries taken by position, with a warning for each field.
_BY_POSITION = slice(None)


def _positions(f: Field, dim: Hashable, size_here: int, have: Optional[Array],
               years: Array) -> Union[slice, List[int]]:
    """Where each entry of `dim` that the records need lies along it (a slice where they
    lie evenly spaced), or an error naming `f`."""
    if dim == "year":
        if have is None:
            if size_here != len(years):
                raise ValueError(f"{f.record}.{f.name} has {size_here} years and no "
                                 f"year coordinate; {len(years)} projection years need "
                                 "a year coordinate to align by")
            return slice(None)
        labelled = year_labels(have, f"the year coordinate of {f.name}").tolist()
        at = {y: i for i, y in enumerate(labelled)}
        missing = [int(y) for y in years.tolist() if y not in at]
        if missing:
            raise ValueError(f"{f.record}.{f.name} has no value for year "
                             f"{_short(missing)}; its years are {_short(labelled)}")
        return _as_slice([at[y] for y in years.tolist()])
    size = DIMENSIONS[str(dim)].size
    expected = DIMENSIONS[str(dim)].labels
    if have is not None and expected is not None:
        have_labels = have.tolist()
        if have_labels == list(expected):
            return slice(None)
        if sorted(map(str, have_labels)) != sorted(map(str, expected)):
            raise ValueError(f"{f.record}.{f.name} has {dim} {_short(have_labels)}; it "
                             f"needs {dim} {_short(list(expected))}"
                             f"{_label_hint(str(dim))}")
        at_label = {str(v): i for i, v in enumerate(have_labels)}
        return _as_slice([at_label[str(v)] for v in expected])
    if size_here != size:
        raise ValueError(f"{f.record}.{f.name} has {size_here} entries along {dim}; "
                         f"it needs {size}{_label_hint(str(dim))}")
    if expected is not None and by_name(str(dim)):
        raise ValueError(f"{f.record}.{f.name} has no {dim} coordinate; {dim} is never "
                         f"taken by position: label it, e.g. "
                         f"da.assign_coords({dim}={list(expected)!r})")
    if expected is not None:
        warnings.warn(InputWarning(
            f"{f.record}.{f.name} has no {dim} coordinate; its {size} entries along "
            f"{dim} are taken by position as {dim} {_short(expected)}"), stacklevel=6)
        return _BY_POSITION
    return slice(None)


def _check_dtype(f: Field, data: Array) -> None:
    """A TypeError or ValueError where `data` cannot be field `f`'s type without loss."""
    kind = data.dtype.kind
    if kind not in "biuf":
        raise TypeError(f"{f.record}.{f.name} holds {data.dtype} values; it needs numbers "
                        f"({f.dtype})")
    if f.dtype == "float64" or (kind != "f" and np.can_cast(data.dtype, np.int32)):
        return
    info = np.iinfo(np.int32)
    if kind == "f":
        bad = ~np.isfinite(data) | (data != np.round(data))
        if bad.any():
            raise ValueError(f"{f.record}.{f.name}{_where(f, data, bad)} is "
                             f"{_first(data, bad)!r}; it needs whole numbers (int32)")
    if data.size and (data.min() < info.min or data.max() > info.max):
        raise ValueError(f"{f.record}.{f.name} holds values outside the int32 range")


# ---------------------------------------------------------------------------------------
# Value checks

def _where(f: Field, data: npt.NDArray[Any], bad: npt.NDArray[Any]) -> str:
    """'[i, j] (dim=label, ...)' for the first flagged entry, '' for a scalar."""
    return _context({}, np.zeros(0, dtype=np.int64)).where(
        f, data.shape, int(np.argmax(bad)) if data.ndim else 0)


def _first(data: npt.NDArray[Any], bad: npt.NDArray[Any]) -> Any:
    value = data if data.ndim == 0 else data[np.unravel_index(int(np.argmax(bad)), bad.shape)]
    return np.asarray(value).item()


def _context(arrays: Mapping[str, Any], years: npt.NDArray[Any]) -> Context:
    return Context(arrays, years, lambda dim, i: labels(dim)[i])


def check_inputs(arrays: Mapping[str, Any], years: npt.NDArray[Any],
                 only: Optional[Iterable[str]] = None) -> None:
    """Refuse (ValueError) values that break a refusing rule of their field; warn
    (`InputWarning`) where a warning rule finds a likely slip.

    `only`: check just these fields and the rules that read them (the others are known to
    pass); default every field.
    """
    names = None if only is None else set(only)
    ctx = _context(arrays, years)
    for f in INPUTS:
        for rule in f.rules:
            if names is not None and names.isdisjoint((f.name, *rule.reads)):
                continue
            found = rule.find(f, ctx)
            if found is None:
                continue
            if not rule.warns:
                raise ValueError(found)
            warnings.warn(InputWarning(found), stacklevel=3)


# ---------------------------------------------------------------------------------------
# Datasets

def inputs_to_dataset(inputs: Mapping[str, Any], years: Iterable[int],
                      attrs: Optional[Mapping[str, Any]] = None) -> xr.Dataset:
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
        data_vars[f.name] = xr.Variable(f.dims, np.asarray(value, dtype=f.dtype),
                                        attrs=variable_attrs(f))
        for dim in f.dims:
            if dim not in coords:
                coords[dim] = coordinate(dim, proj_years)
    base = int(proj_years[0])
    given = dict(attrs or {})
    if "base_year" in given and int(given["base_year"]) != base:
        raise ValueError(f"the base_year attribute is {given['base_year']}, but the years "
                         f"start in {base}")
    coords["base_year"] = base_year_coordinate(base)
    return xr.Dataset(data_vars, coords=coords, attrs=given)


def base_year_coordinate(year: int) -> xr.Variable:
    """The scalar coordinate `base_year` of an inputs Dataset.

    A coordinate, not an attribute: xarray's operations (map, arithmetic, merge, NetCDF)
    keep it, and each variable taken from the Dataset carries it.
    """
    return xr.Variable((), np.int64(year), attrs={
        "long_name": "base year",
        "description": "the year whose end base_pop describes; ts_art_start counts steps "
                       "from it"})


def variable_attrs(f: Field) -> Dict[str, str]:
    """The attrs of the Dataset variable of input `f`: its words from the field table."""
    return {"long_name": f.long_name, "units": f.units, "scale": f.scale,
            "valid": f.valid, "description": f.meaning, "record": f.record}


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
