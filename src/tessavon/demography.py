"""The demographic inputs from the standard tables a demographer has.

`demographic_inputs` turns a population by age group and sex, central death rates m(x) by
abridged age group and sex, fertility rates by 5-year group of the mother, net migrants and a
sex ratio at birth (the layouts of the UN World Population Prospects, often only every 5 or
10 years) into the six demographic fields of the model: `base_pop`, `survival_probability`,
`net_migration`, `age_specific_fertility_rate`, `total_fertility_rate` and `births_sex_prop`.

Choices made here:

- Age groups are split into single ages by interpolating the cumulative total over the group
  boundaries with a monotone piecewise cubic (Fritsch-Carlson, as in PCHIP) and differencing
  at whole ages: every group keeps its total exactly, and non-negative groups give
  non-negative single ages. The population of ages 80 and over is summed into the open age
  80.
- Sparse years are interpolated linearly (death rates log-linearly) to the time each
  projection step needs; a projection outside a table's years is refused, not extrapolated.
- Life tables: constant force of mortality within each age group (the group's m(x)), so
  l(x) falls exponentially inside it; at age 0, when the table has it as its own group,
  person-years lived by those dying are a(0) of a year, from the Coale-Demeny formulas by
  sex; the open group keeps its own m(x) (person-years l(x) / m(x)). The survival of
  births is L(0) / l(0), of age x - 1 to x L(x) / L(x - 1), and of the open group 80+
  T(81) / T(80), from the table's oldest ages.
- Fertility rates of a group are split like the population, then scaled so that with the
  women by single age (from the population table) the group has its own births: the rate
  times its women. Splitting rates alone loses births where a growing population has more
  women at a group's younger ages (half a per cent of Niger's population by 2020).
- Births to mothers under 15 and over 49 are folded into ages 15 and 49: their births,
  with the female population's own age structure, are added to the rates of 15 and 49.
- Migration: totals by year are interpolated linearly and spread by a pattern; a table by
  sex and age is split like the population. The residual method (`tessavon.residual`)
  solves each interval between population snapshots for the constant migrants that close
  it.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon.datasets import base_year_coordinate, coordinate, inputs_to_dataset, variable_attrs
from tessavon.example import example_inputs
from tessavon.exceptions import InputError
from tessavon.fields import DEMOGRAPHIC_FIELDS, HIV_OFF, INPUTS, extent, input_field
from tessavon.inputs import build_parameters
from tessavon.natural_history import natural_history
from tessavon.residual import residual_migration
from tessavon.years import ART_START_YEAR, base_year, consecutive_years, whole_years

__all__ = [
    "country_inputs",
    "demographic_inputs",
    "life_table_survival",
    "parse_age",
    "split_groups",
]

Table = Union[pd.DataFrame, xr.DataArray]

N_AGE = extent("age")  # single ages 0 to 80, 80 the open group
FERTILITY_FIRST, FERTILITY_LAST = 15, 49
SEXES = ("male", "female")
# Boys per girl that populations have (about 1.03 to 1.07; the most skewed near 1.15): below
# the range is most likely a share of boys (0.51), above it another kind of ratio.
SRB_RANGE = (0.8, 1.3)

# A standard model migration schedule (Rogers and Castro 1981): childhood, labour force and
# a constant; the same for both sexes.
ROGERS_CASTRO = {
    "a1": 0.02,
    "alpha1": 0.1,
    "a2": 0.06,
    "alpha2": 0.1,
    "mu2": 20.0,
    "lambda2": 0.4,
    "c": 0.003,
}


# ---------------------------------------------------------------------------------------
# Ages and tables

# Tables copied from reports write their ranges with an en dash.
_GROUP = re.compile(r"^\s*(\d+)\s*(?:(?:-|–|to)\s*(\d+)|(\+))?\s*$")  # noqa: RUF001


def parse_age(label: Any, table: str = "table") -> Tuple[int, Optional[int]]:
    """An age label as (first age, first age after the group), None for an open group.

    Single ages are integers or their labels ("0"); groups are written "0-4", "1-4",
    "15-19", open groups "80+" or "100+".
    """
    if isinstance(label, (bool, np.bool_)):
        raise InputError(f"{table}: age {label!r} is not an age or an age group")
    if isinstance(label, (int, np.integer)) or (
        isinstance(label, (float, np.floating)) and float(label).is_integer()
    ):
        a = int(label)
        if a < 0:
            raise InputError(f"{table}: age {label!r} is negative")
        return a, a + 1
    match = _GROUP.match(str(label))
    if not match:
        raise InputError(
            f"{table}: age {label!r} is not an age or an age group (write "
            f"single ages as 0, 1, ... and groups as '0-4', '80+')"
        )
    first = int(match.group(1))
    if match.group(3):
        return first, None
    last = int(match.group(2)) if match.group(2) else first
    if last < first:
        raise InputError(f"{table}: age group {label!r} ends before it starts")
    return first, last + 1


def _long_form(table: Any, name: str, columns: Sequence[str]) -> pd.DataFrame:
    """`table` as a DataFrame with `columns` (those of `year`, `sex`, `age` it has) and
    `value`."""
    if isinstance(table, xr.DataArray):
        unknown = [d for d in table.dims if d not in ("year", "sex", "age")]
        if unknown:
            raise InputError(f"{name}: dimension {unknown[0]!r} is not one of year, sex, age")
        frame = table.rename(None).to_dataframe(name="value").reset_index()
        frame = frame[[c for c in ("year", "sex", "age") if c in table.dims] + ["value"]]
    elif isinstance(table, pd.DataFrame):
        frame = table.reset_index() if not isinstance(table.index, pd.RangeIndex) else table
    else:
        raise TypeError(
            f"{name} must be a pandas.DataFrame in long form (columns year, "
            f"sex, age, value) or an xarray.DataArray; got "
            f"{type(table).__name__}"
        )
    for column in list(columns) + ["value"]:
        if column not in frame.columns:
            raise InputError(
                f"{name}: column {column!r} is missing (it has "
                f"{', '.join(map(str, frame.columns))}); it needs "
                f"{', '.join(list(columns) + ['value'])}"
            )
    for column in ("sex", "age"):
        if column in frame.columns and column not in columns:
            raise InputError(
                f"{name}: has a column {column!r}, but it is not by {column}; "
                f"it needs {', '.join(list(columns) + ['value'])}"
            )
    frame = frame[[c for c in ("year", "sex", "age") if c in frame.columns] + ["value"]]
    try:
        values = frame["value"].to_numpy(dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError(f"{name}: column 'value' holds something other than numbers") from None
    bad = ~np.isfinite(values)
    if bad.any():
        row = frame[bad].iloc[0]
        raise InputError(
            f"{name}: column 'value' is not finite at {_row_text(row)}: {row['value']!r}"
        )
    frame = frame.assign(value=values)
    if "year" in frame.columns:
        frame = frame.assign(year=whole_years(frame["year"].tolist(), f"{name}: column 'year'"))
    if "sex" in frame.columns:
        sexes = frame["sex"].astype(str).str.strip().str.lower()
        strange = sorted({str(v) for v in sexes} - set(SEXES))
        if strange:
            raise InputError(f"{name}: column 'sex' holds {strange[0]!r}; use 'male' and 'female'")
        frame = frame.assign(sex=sexes)
    keys = [c for c in ("year", "sex", "age") if c in frame.columns]
    if keys:
        duplicated = frame.duplicated(keys)
        if duplicated.any():
            raise InputError(
                f"{name}: {_row_text(frame[duplicated].iloc[0])} appears more than once"
            )
    return frame


def _row_text(row: Any) -> str:
    return ", ".join(f"{k} {row[k]}" for k in ("year", "sex", "age") if k in row.index) or "a row"


def _optional_year(table: Any) -> bool:
    if isinstance(table, xr.DataArray):
        return "year" in table.dims
    if isinstance(table, pd.DataFrame):
        return "year" in table.columns or "year" in (table.index.names or [])
    return False


def _grid(
    frame: pd.DataFrame, name: str, by_sex: bool
) -> Tuple[Optional[npt.NDArray[Any]], List[Tuple[int, Optional[int]]], npt.NDArray[Any]]:
    """(years or None, age groups in order, values [year, sex, group]) of a long table.

    The groups must run from their first age without gaps or overlaps to the last (open or
    closed) one, the same for every year and sex."""
    groups_by_label = {label: parse_age(label, name) for label in frame["age"].unique()}
    groups = sorted(set(groups_by_label.values()), key=lambda g: g[0])
    for here, after in zip(groups[:-1], groups[1:]):
        if here[1] is None or here[1] != after[0]:
            how = "overlap" if here[1] is None or here[1] > after[0] else "leave a gap"
            raise InputError(
                f"{name}: age groups {_label(here)} and {_label(after)} {how}; "
                f"the groups must follow each other without gaps or overlaps"
            )
    years = np.unique(frame["year"].to_numpy()) if "year" in frame.columns else None
    sexes = SEXES if by_sex else ("",)
    values = np.full((1 if years is None else len(years), len(sexes), len(groups)), np.nan)
    y_index = (
        np.zeros(len(frame), dtype=int)
        if years is None
        else np.searchsorted(years, frame["year"].to_numpy())
    )
    s_index = (
        np.asarray([SEXES.index(s) for s in frame["sex"]])
        if by_sex
        else np.zeros(len(frame), dtype=int)
    )
    g_index = np.asarray([groups.index(groups_by_label[a]) for a in frame["age"]])
    # Labels are compared as groups: "20-24" and "20 - 24" are one group given twice.
    cell = (y_index * len(sexes) + s_index) * len(groups) + g_index
    _, first_at, counts = np.unique(cell, return_index=True, return_counts=True)
    if (counts > 1).any():
        twice = cell == cell[first_at[np.argmax(counts > 1)]]
        rows = frame[twice]
        spelled = ", ".join(repr(a) for a in dict.fromkeys(rows["age"].tolist()))
        where = [f"{k} {rows.iloc[0][k]}" for k in ("year", "sex") if k in rows.columns]
        raise InputError(
            f"{name}: {', '.join(where + [''])}age "
            f"{_label(groups[int(g_index[twice][0])])} appears more than once "
            f"(as {spelled}); give each age group once"
        )
    values[y_index, s_index, g_index] = frame["value"].to_numpy()
    missing = np.argwhere(np.isnan(values))
    if len(missing):
        y, s, g = missing[0]
        where = []
        if years is not None:
            where.append(f"year {years[y]}")
        if by_sex:
            where.append(f"sex {SEXES[s]}")
        raise InputError(
            f"{name}: no value for {', '.join(where + [f'age {_label(groups[g])}'])}"
            f"; every year and sex needs every age group"
        )
    return years, groups, values


def _label(group: Tuple[int, Optional[int]]) -> str:
    a0, a1 = group
    return f"{a0}+" if a1 is None else (str(a0) if a1 == a0 + 1 else f"{a0}-{a1 - 1}")


# ---------------------------------------------------------------------------------------
# Splitting age groups


def _pchip_slopes(x: npt.NDArray[Any], y: npt.NDArray[Any]) -> npt.NDArray[Any]:
    h = np.diff(x)
    delta = np.diff(y) / h
    d = np.zeros_like(y)
    if len(x) == 2:
        return np.full_like(y, delta[0])
    for k in range(1, len(x) - 1):
        if delta[k - 1] * delta[k] > 0:
            w1, w2 = 2 * h[k] + h[k - 1], h[k] + 2 * h[k - 1]
            d[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k])
    for k, (hk, hn, dk, dn) in (
        (0, (h[0], h[1], delta[0], delta[1])),
        (len(x) - 1, (h[-1], h[-2], delta[-1], delta[-2])),
    ):
        end = ((2 * hk + hn) * dk - hk * dn) / (hk + hn)
        if np.sign(end) != np.sign(dk):
            end = 0.0
        elif np.sign(dk) != np.sign(dn) and abs(end) > abs(3 * dk):
            end = 3 * dk
        d[k] = end
    return d


def _pchip(x: npt.NDArray[Any], y: npt.NDArray[Any], at: npt.NDArray[Any]) -> npt.NDArray[Any]:
    d = _pchip_slopes(x, y)
    k = np.clip(np.searchsorted(x, at, side="right") - 1, 0, len(x) - 2)
    h = x[k + 1] - x[k]
    t = (at - x[k]) / h
    h00, h10 = (1 + 2 * t) * (1 - t) ** 2, t * (1 - t) ** 2
    h01, h11 = t**2 * (3 - 2 * t), t**2 * (t - 1)
    return np.asarray(h00 * y[k] + h10 * h * d[k] + h01 * y[k + 1] + h11 * h * d[k + 1])


def split_groups(
    groups: Sequence[Tuple[int, Optional[int]]], totals: npt.NDArray[Any], last: int
) -> npt.NDArray[Any]:
    """Single ages `groups[0][0]` to `last` from group totals (last axis), `last` the sum of
    the ages from `last` on.

    The cumulative total is interpolated over the group boundaries by a monotone piecewise
    cubic and differenced at whole ages, so that each group keeps its total and non-negative
    groups give non-negative ages. The closed groups must reach `last`.
    """
    totals = np.asarray(totals, dtype=np.float64)
    first = groups[0][0]
    ends = [g[1] for g in groups if g[1] is not None]
    closed_end = ends[-1] if len(ends) == len(groups) else groups[-1][0]
    if closed_end < last:
        raise InputError(f"the closed age groups end at {closed_end}, below {last}")
    edges = np.asarray([first] + [g[1] for g in groups if g[1] is not None], dtype=np.float64)
    n_closed = len(edges) - 1
    cumulative = np.concatenate(
        [np.zeros(totals.shape[:-1] + (1,)), np.cumsum(totals[..., :n_closed], axis=-1)], axis=-1
    )
    whole = np.arange(first, last + 1, dtype=np.float64)
    flat = cumulative.reshape(-1, cumulative.shape[-1])
    at = np.stack([_pchip(edges, row, whole) for row in flat]).reshape(
        totals.shape[:-1] + (len(whole),)
    )
    singles = np.diff(at, axis=-1)
    grand = totals.sum(axis=-1)
    return np.concatenate([singles, (grand - at[..., -1])[..., None]], axis=-1)


# ---------------------------------------------------------------------------------------
# Interpolation in time


def _at_times(
    years: Optional[npt.NDArray[Any]],
    values: npt.NDArray[Any],
    times: npt.NDArray[Any],
    needed: npt.NDArray[Any],
    name: str,
    log: bool = False,
) -> npt.NDArray[Any]:
    """`values` [year, ...] at `times`, linear (or log-linear) between the table's years.

    Every time in `needed` must lie within the table's years; the others (entries the model
    does not read) are held at the nearest year."""
    if years is None:
        return np.repeat(values[:1], len(times), axis=0)
    if len(needed) and (needed.min() < years[0] - 1e-9 or needed.max() > years[-1] + 1e-9):
        raise InputError(
            f"{name}: the table covers {years[0]} to {years[-1]}, but the projection needs "
            f"values from {_time_text(needed.min())} to {_time_text(needed.max())}; give "
            f"rows for those years (the table is not extrapolated)"
        )
    if log:
        if (values <= 0).any():
            raise InputError(
                f"{name}: death rates must be above 0 to be interpolated "
                f"between years (log-linearly)"
            )
        values = np.log(values)
    flat = values.reshape(len(years), -1)
    t = np.clip(times, years[0], years[-1])
    out = np.stack([np.interp(t, years, flat[:, j]) for j in range(flat.shape[1])], axis=-1)
    out = out.reshape((len(times),) + values.shape[1:])
    return np.exp(out) if log else out


def _time_text(t: float) -> str:
    return str(int(t)) if float(t).is_integer() else f"mid-{int(np.floor(t))}"


# ---------------------------------------------------------------------------------------
# Life tables


def _a0(m0: npt.NDArray[Any], female: bool) -> npt.NDArray[Any]:
    # Coale-Demeny: person-years lived in the first year by infants dying in it.
    if female:
        return np.where(m0 >= 0.107, 0.350, 0.053 + 2.800 * m0)
    return np.where(m0 >= 0.107, 0.330, 0.045 + 2.684 * m0)


def life_table_survival(
    groups: Sequence[Tuple[int, Optional[int]]], mx: npt.NDArray[Any], female: bool
) -> npt.NDArray[Any]:
    """The 82 survival probabilities of the model from death rates m(x) by age group.

    `mx` has the groups on its last axis; the groups start at 0 and end in an open one.
    Entry 0 is L(0) / l(0), entries 1 to 80 L(x) / L(x - 1), entry 81 T(81) / T(80).
    """
    if groups[0][0] != 0:
        raise InputError(f"the age groups start at {groups[0][0]}, not at 0")
    if groups[-1][1] is not None:
        raise InputError(f"the last age group, {_label(groups[-1])}, is not open (such as '100+')")
    mx = np.asarray(mx, dtype=np.float64)
    top = max(82, groups[-1][0])
    # hazard of each single age 0..top-1 and of the open group
    hazard = np.empty(mx.shape[:-1] + (top,))
    for i, (a0, a1) in enumerate(groups):
        hazard[..., a0 : (top if a1 is None else min(a1, top))] = mx[..., i, None]
    m_open = mx[..., -1]
    lx = np.concatenate(
        [np.ones(mx.shape[:-1] + (1,)), np.exp(-np.cumsum(hazard, axis=-1))], axis=-1
    )  # l(0..top)
    with np.errstate(divide="ignore", invalid="ignore"):
        dx = lx[..., :-1] - lx[..., 1:]
        Lx = np.where(hazard > 0, dx / hazard, lx[..., :-1])
    if groups[0] == (0, 1):
        m0 = mx[..., 0]
        ax0 = _a0(m0, female)
        q0 = m0 / (1 + (1 - ax0) * m0)
        scale = (1 - q0) / lx[..., 1]  # l(1) by the a(0) of the table, ages above follow
        lx = lx * np.concatenate(
            [np.ones(mx.shape[:-1] + (1,)), np.repeat(scale[..., None], top, axis=-1)], axis=-1
        )
        Lx = Lx * np.concatenate(
            [np.ones(mx.shape[:-1] + (1,)), np.repeat(scale[..., None], top - 1, axis=-1)], axis=-1
        )
        Lx[..., 0] = lx[..., 1] + ax0 * (1 - lx[..., 1])
    if (m_open <= 0).any():
        raise InputError(f"the open age group {_label(groups[-1])} needs a death rate above 0")
    T_top = lx[..., top] / m_open
    T81 = Lx[..., 81:].sum(axis=-1) + T_top
    T80 = T81 + Lx[..., 80]
    sx = np.empty(mx.shape[:-1] + (82,))
    sx[..., 0] = Lx[..., 0]
    sx[..., 1:81] = Lx[..., 1:81] / Lx[..., 0:80]
    sx[..., 81] = T81 / T80
    return sx


# ---------------------------------------------------------------------------------------
# The inputs


def _scalar_or_series(value: Any, name: str) -> Tuple[Optional[npt.NDArray[Any]], npt.NDArray[Any]]:
    if isinstance(value, (pd.DataFrame, xr.DataArray)):
        frame = _long_form(value, name, ["year"])
        years, _, values = _grid(frame.assign(age="0"), name, by_sex=False)
        return years, values[:, 0, 0]
    if isinstance(value, pd.Series):
        return _scalar_or_series(value.rename("value").rename_axis("year").reset_index(), name)
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(
            f"{name} must be a number or a table by year; got {type(value).__name__}"
        ) from None
    return None, np.asarray([number])


def demographic_inputs(
    population: Table,
    mortality: Table,
    fertility: Table,
    migration: Optional[Union[Table, str]] = None,
    sex_ratio_at_birth: Union[float, Table] = 1.05,
    *,
    years: Sequence[int],
    timing: str = "mid-year",
    population_scale: float = 1,
    fertility_per: float = 1,
    pattern: Union[str, xr.DataArray] = "population",
) -> xr.Dataset:
    """The six demographic inputs of a projection from standard demographic tables.

    Every table is a pandas DataFrame in long form, with columns `year`, `sex` ("male" or
    "female") where it has one, `age` and `value`, or an xarray DataArray with those
    dimensions. Ages are single ages (0, 1, ... or "0", "1", ...) or groups as the UN writes
    them ("0", "1-4", "5-9", ..., "80+", "100+"). A table without a year holds for every
    year; sparse years are interpolated (death rates log-linearly), never extrapolated.

    Parameters
    ----------
    population : DataFrame or DataArray
        Persons by year, sex and age (group); the base year, ``years[0]``, is used, split into
        single ages (each group keeps its total) and ages 80 and over summed. The other years
        give the female age structure used to fold births outside ages 15-49 and the
        "population" migration pattern.
    mortality : DataFrame or DataArray
        Central death rates m(x) per year by year, sex and age (group), from age 0 to an open
        group (80+ or older; 100+ in the UN's tables). Or a life table's survivors l(x) at
        the groups' first ages, in a column `lx` instead of `value` (a DataArray named
        "lx"), turned into rates under the same assumptions; the open group then dies at
        the rate of the last closed one.
    fertility : DataFrame or DataArray
        Births per woman per year by year and age of the mother (``fertility_per=1000`` for
        rates per 1,000 women), for instance 10-14 to 45-49 or 15-19 to 50-54. Births to
        mothers under 15 and over 49 are folded into ages 15 and 49.
    migration : DataFrame, DataArray or "residual", optional
        Net migrants (persons) by year, either totals (columns `year`, `value`), spread over
        ages and sexes by `pattern`, or by year, sex and age (group). Or "residual": the
        residual method, net migrants that the population snapshots leave unexplained: in
        each interval between two years of the population table one number of migrants a
        year, spread by `pattern`, such that the projection without HIV meets the later
        snapshot's total (within 1e-9 relative); the projection must end at a snapshot
        year. A crude net migration rate of a snapshot year is that one year's rate, not
        the interval's: times the population it is not the migration of a decade.
        Default: none.
    sex_ratio_at_birth : float or table by year
        Boys born per girl (1.05: 105 boys for 100 girls); values outside 0.8 to 1.3 are
        refused (0.51 is a share of boys, 105 boys per 100 girls).
    years : sequence of int
        The projection years, consecutive; the first is the base year.
    timing : {"mid-year", "calendar"}
        How calendar data map to projection steps. "mid-year": populations are those of 1
        July (as the UN's), each step runs from 1 July to 1 July, and the rates of a step are
        those of the middle of it (the mean of two calendar years for yearly data), so the
        births of step ``Y`` are those of July ``Y - 1`` to June ``Y``. "calendar":
        populations are those of the end of the year and step ``Y`` is calendar year ``Y``,
        with that year's rates and births.
    population_scale : float
        Multiplies the population (1000 for a table in thousands). Migration is always in
        persons: multiply a table of thousands of migrants by 1000 yourself.
    fertility_per : float
        Divides the fertility rates (1000 for rates per 1,000 women).
    pattern : "population", "rogers-castro" or DataArray
        How total net migrants spread over ages and sexes: the population's own age and sex
        structure in the year of the step (the default; from the population table,
        interpolated between its years), a standard model migration schedule
        (Rogers-Castro, mostly young adults, the same for both sexes), or given weights
        with dimensions `age` (0 to 80) and `sex` (and optionally `year`), aligned by their
        labels: a `sex` coordinate is needed, ages without one are taken in order.

    Returns
    -------
    xarray.Dataset
        `base_pop`, `survival_probability`, `net_migration`, `age_specific_fertility_rate`,
        `total_fertility_rate` and `births_sex_prop` over `years`, with the coordinates and
        attrs of `example_inputs()` and the scalar coordinate `base_year`.

    Raises
    ------
    ValueError
        A table malformed (a column missing, an age label unknown, a value not finite or
        negative, a year, sex or age group missing) or not covering the projection; the
        message names the table and the column.
    """
    proj_years = whole_years(years, "years")
    consecutive_years(proj_years)
    if timing not in ("mid-year", "calendar"):
        raise InputError(f"timing must be 'mid-year' or 'calendar', got {timing!r}")
    for label, number in (("population_scale", population_scale), ("fertility_per", fertility_per)):
        if not (np.isfinite(number) and number > 0):
            raise InputError(f"{label} must be a positive number, got {number!r}")
    base = int(proj_years[0])
    # the time whose rates step t uses; step 0 (the base year) is never read
    times = proj_years - (0.5 if timing == "mid-year" else 0.0)
    needed = times[1:]

    pop_years, pop_single = _population(population, population_scale, base)
    base_pop = pop_single[list(pop_years).index(base)].T  # [age, sex]

    sx = _survival(mortality, times, needed)  # [time, sex, 82]
    asfr, tfr = _fertility(fertility, fertility_per, times, needed, pop_years, pop_single)

    # migration
    net_migration: npt.NDArray[Any] = np.zeros((len(proj_years), 2, N_AGE))
    residual = isinstance(migration, str)
    if residual and migration != "residual":
        raise InputError(
            f"migration must be a table of net migrants or 'residual', got {migration!r}"
        )
    if migration is not None and not isinstance(migration, str):
        net_migration = _migration(migration, pattern, times, needed, pop_years, pop_single)

    srb = _sex_ratio(sex_ratio_at_birth, times, needed)
    male = srb / (1 + srb)
    births_sex_prop = np.stack([male, 1 - male])  # [sex, year]

    arrays: Dict[str, npt.NDArray[Any]] = {
        "base_pop": base_pop,
        "survival_probability": np.transpose(sx, (2, 1, 0)),
        "net_migration": np.transpose(net_migration, (2, 1, 0)),
        "age_specific_fertility_rate": asfr.T,
        "total_fertility_rate": tfr,
        "births_sex_prop": births_sex_prop,
    }
    ds = _dataset(arrays, proj_years, timing)
    if residual:
        weights = _pattern(pattern, times, pop_years, pop_single)
        found = residual_migration(
            country_inputs(ds), weights, pop_years, pop_single.sum(axis=(1, 2))
        )
        ds["net_migration"] = ds["net_migration"].copy(data=np.transpose(found, (2, 1, 0)))
        ds.attrs["migration"] = "residual"
    return ds


def _survival(
    mortality: Table, times: npt.NDArray[Any], needed: npt.NDArray[Any]
) -> npt.NDArray[Any]:
    """The 82 survival probabilities of the model by time and sex, from the mortality table."""
    survivors = _is_lx(mortality)
    if survivors:
        mortality = (
            mortality.rename("value")
            if isinstance(mortality, xr.DataArray)
            else mortality.rename(columns={"lx": "value"})
        )
    mort_frame = _long_form(
        mortality, "mortality", ["sex", "age"] + (["year"] if _optional_year(mortality) else [])
    )
    mort_years, mort_groups, mort_values = _grid(mort_frame, "mortality", by_sex=True)
    _nonnegative(mort_values, "mortality")
    # One rate for a wide open group (65+) would give ages 65 to 80+ the same mortality.
    _ages_reach(mort_groups, N_AGE - 1, "mortality")
    if survivors:
        mort_values = _rates_from_survivors(mort_groups, mort_values)
    mx = _at_times(mort_years, mort_values, times, needed, "mortality", log=True)
    try:
        return np.stack(
            [life_table_survival(mort_groups, mx[:, s], female=s == 1) for s in range(2)], axis=1
        )
    except ValueError as err:
        raise InputError(f"mortality: {err}") from None


def _fertility(
    fertility: Table,
    fertility_per: float,
    times: npt.NDArray[Any],
    needed: npt.NDArray[Any],
    pop_years: npt.NDArray[Any],
    pop_single: npt.NDArray[Any],
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The fertility rates by time and single age of the mother (15 to 49), those of other
    ages folded in, and their totals by time."""
    fert_frame = _long_form(
        fertility, "fertility", ["age"] + (["year"] if _optional_year(fertility) else [])
    )
    fert_years, fert_groups, fert_values = _grid(fert_frame, "fertility", by_sex=False)
    _nonnegative(fert_values, "fertility")
    if fert_groups[-1][1] is None:
        raise InputError(
            f"fertility: the open age group {_label(fert_groups[-1])} cannot "
            f"be split; give closed groups such as '45-49'"
        )
    closed = [(a, b) for a, b in fert_groups if b is not None]
    f_first, f_end = closed[0][0], closed[-1][1]
    if f_first > FERTILITY_FIRST or f_end <= FERTILITY_LAST:
        raise InputError(
            f"fertility: the age groups cover {f_first} to {f_end - 1}; they "
            f"must cover ages {FERTILITY_FIRST} to {FERTILITY_LAST}"
        )
    rates = _at_times(
        fert_years, fert_values[:, 0] / fertility_per, times, needed, "fertility"
    )  # [time, group]
    widths = np.asarray([b - a for a, b in closed], dtype=np.float64)
    single = split_groups(fert_groups, rates * widths, f_end - 1)  # [time, f_first..f_end-1]
    ages = np.arange(f_first, f_end)
    women = _female_structure(pop_years, pop_single, times)  # [time, age 0..80]
    # Within a group the women are not spread evenly (a growing population has more at the
    # group's younger ages): scale each group's single-age rates so that, with the women by
    # single age, it has the births of its rate times its women.
    for g, (a0, a1) in enumerate(closed):
        if a1 - a0 > 1:
            cols = slice(a0 - f_first, a1 - f_first)
            w = women[:, np.minimum(np.arange(a0, a1), N_AGE - 1)]
            have = (single[:, cols] * w).sum(axis=1)
            want = rates[:, g] * w.sum(axis=1)
            single[:, cols] *= _safe_ratio(want, have)[:, None] + (have <= 0)[:, None]
    asfr = single[:, (ages >= FERTILITY_FIRST) & (ages <= FERTILITY_LAST)].copy()
    young, old = ages < FERTILITY_FIRST, ages > FERTILITY_LAST
    with np.errstate(divide="ignore", invalid="ignore"):
        if young.any():
            w = women[:, ages[young]]
            asfr[:, 0] += _safe_ratio((single[:, young] * w).sum(axis=1), women[:, FERTILITY_FIRST])
        if old.any():
            w = women[:, np.minimum(ages[old], N_AGE - 1)]
            asfr[:, -1] += _safe_ratio((single[:, old] * w).sum(axis=1), women[:, FERTILITY_LAST])
    tfr = asfr.sum(axis=1)
    return asfr, tfr


def _ratio(share: float) -> str:
    return f"{share / (1 - share):.3g}" if 0 < share < 1 else "no ratio"


def _population(
    population: Table, population_scale: float, base: int
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any]]:
    """The population table's years and its people by year, sex and single age."""
    pop_frame = _long_form(population, "population", ["year", "sex", "age"])
    pop_years, pop_groups, pop_values = _grid(pop_frame, "population", by_sex=True)
    _nonnegative(pop_values, "population")
    if pop_groups[0][0] != 0:
        raise InputError(f"population: the age groups start at {pop_groups[0][0]}, not 0")
    _ages_reach(pop_groups, N_AGE - 1, "population")
    assert pop_years is not None
    pop_single = split_groups(pop_groups, pop_values * population_scale, N_AGE - 1)
    if base not in pop_years:
        raise InputError(
            f"population: no rows for the base year {base} (it has {_years_text(pop_years)})"
        )
    return pop_years, pop_single


def _sex_ratio(
    sex_ratio_at_birth: Union[float, Table], times: npt.NDArray[Any], needed: npt.NDArray[Any]
) -> npt.NDArray[Any]:
    """The sex ratio at birth (boys per girl) at each of `times`."""
    srb_years, srb_values = _scalar_or_series(sex_ratio_at_birth, "sex_ratio_at_birth")
    if not np.all(np.isfinite(srb_values)) or (srb_values <= 0).any():
        raise InputError("sex_ratio_at_birth must be positive (boys per girl, such as 1.05)")
    if (srb_values > 10).any():
        raise InputError(
            f"sex_ratio_at_birth is boys per girl (such as 1.05), got "
            f"{srb_values.max():g}; divide boys per 100 girls by 100"
        )
    low, high = srb_values.min(), srb_values.max()
    if low < SRB_RANGE[0]:
        raise InputError(
            f"sex_ratio_at_birth is boys per girl (such as 1.05), got {low:g}, "
            f"below {SRB_RANGE[0]:g}: a share of boys among births? A share p "
            f"is p / (1 - p) boys per girl ({low:g} gives {_ratio(low)})"
        )
    if high > SRB_RANGE[1]:
        raise InputError(
            f"sex_ratio_at_birth is boys per girl (such as 1.05), got "
            f"{high:g}, above {SRB_RANGE[1]:g}, which no population has; "
            f"girls per boy, or a ratio of another kind?"
        )
    srb: npt.NDArray[Any] = _at_times(
        srb_years, srb_values[:, None], times, needed, "sex_ratio_at_birth"
    )[:, 0]
    return srb


def _is_lx(table: Any) -> bool:
    if isinstance(table, xr.DataArray):
        return table.name == "lx"
    return (
        isinstance(table, pd.DataFrame) and "lx" in table.columns and "value" not in table.columns
    )


def _rates_from_survivors(
    groups: Sequence[Tuple[int, Optional[int]]], lx: npt.NDArray[Any]
) -> npt.NDArray[Any]:
    """Death rates [year, sex, group] with the same life table as survivors l(x) at the
    groups' first ages: constant force within each group, the open group at the rate of
    the last closed one, and the first year of life by the Coale-Demeny a(0) of q(0)."""
    if len(groups) < 2 or groups[0][0] != 0:
        raise InputError("mortality: survivors lx need age groups from 0 to an open group")
    if (lx <= 0).any() or (np.diff(lx, axis=-1) > 0).any():
        raise InputError("mortality: column 'lx' must be above 0 and never increase with age")
    widths = np.asarray([b - a for a, b in groups[:-1] if b is not None], dtype=np.float64)
    mx = np.empty_like(lx)
    mx[..., :-1] = np.log(lx[..., :-1] / lx[..., 1:]) / widths
    mx[..., -1] = mx[..., -2]
    if groups[0] == (0, 1):
        q0 = 1 - lx[..., 1] / lx[..., 0]
        female = np.asarray([False, True])[None, :]
        a0 = np.where(
            female,
            np.where(q0 >= 0.1, 0.35, 0.05 + 3.0 * q0),
            np.where(q0 >= 0.1, 0.33, 0.0425 + 2.875 * q0),
        )
        mx[..., 0] = q0 / (1 - (1 - a0) * q0)
    if (mx <= 0).any():
        raise InputError(
            "mortality: survivors lx that do not fall give no death rate; "
            "every age group needs deaths"
        )
    return mx


def _nonnegative(values: npt.NDArray[Any], name: str) -> None:
    if (values < 0).any():
        raise InputError(
            f"{name}: column 'value' holds a negative number "
            f"({values.min():g}); it needs values >= 0"
        )


def _ages_reach(groups: Sequence[Tuple[int, Optional[int]]], age: int, name: str) -> None:
    last_closed = groups[-1][1] if groups[-1][1] is not None else groups[-1][0]
    if last_closed < age:
        raise InputError(
            f"{name}: the age groups end with {_label(groups[-1])}; the model "
            f"needs single ages to {age} (an open group of {age}+ or older)"
        )


def _years_text(years: npt.NDArray[Any]) -> str:
    return ", ".join(str(y) for y in years[:6]) + (", ..." if len(years) > 6 else "")


def _safe_ratio(a: npt.NDArray[Any], b: npt.NDArray[Any]) -> npt.NDArray[Any]:
    return np.asarray(np.where(b > 0, a / np.where(b > 0, b, 1.0), 0.0))


def _female_structure(
    pop_years: npt.NDArray[Any], pop_single: npt.NDArray[Any], times: npt.NDArray[Any]
) -> npt.NDArray[Any]:
    # held at the nearest snapshot outside the table: only ratios of nearby ages are used
    return _at_times(pop_years, pop_single[:, 1], times, np.empty(0), "population")


def _migration(
    migration: Table,
    pattern: Union[str, xr.DataArray],
    times: npt.NDArray[Any],
    needed: npt.NDArray[Any],
    pop_years: npt.NDArray[Any],
    pop_single: npt.NDArray[Any],
) -> npt.NDArray[Any]:
    """Net migrants [time, sex, age 0..80]."""
    by_age = (
        ("age" in migration.dims)
        if isinstance(migration, xr.DataArray)
        else isinstance(migration, pd.DataFrame) and "age" in migration.columns
    )
    if by_age:
        frame = _long_form(migration, "migration", ["year", "sex", "age"])
        m_years, groups, values = _grid(frame, "migration", by_sex=True)
        if groups[0][0] != 0:
            raise InputError(f"migration: the age groups start at {groups[0][0]}, not 0")
        _ages_reach(groups, N_AGE - 1, "migration")
        single = split_groups(groups, values, N_AGE - 1)
        return _at_times(m_years, single, times, needed, "migration")
    frame = _long_form(migration, "migration", ["year"])
    m_years, _, values = _grid(frame.assign(age="0"), "migration", by_sex=False)
    totals = _at_times(m_years, values[:, 0, 0], times, needed, "migration")
    weights = _pattern(pattern, times, pop_years, pop_single)
    return np.asarray(totals[:, None, None] * weights)


def _pattern(
    pattern: Union[str, xr.DataArray],
    times: npt.NDArray[Any],
    pop_years: npt.NDArray[Any],
    pop_single: npt.NDArray[Any],
) -> npt.NDArray[Any]:
    """Shares [time, sex, age] summing to 1 in each time."""
    if isinstance(pattern, str):
        if pattern == "rogers-castro":
            x = np.arange(N_AGE, dtype=np.float64)
            p = ROGERS_CASTRO
            schedule = (
                p["a1"] * np.exp(-p["alpha1"] * x)
                + p["a2"]
                * np.exp(-p["alpha2"] * (x - p["mu2"]) - np.exp(-p["lambda2"] * (x - p["mu2"])))
                + p["c"]
            )
            w = np.broadcast_to(schedule, (len(times), 2, N_AGE)).copy()
        elif pattern == "population":
            w = _at_times(pop_years, pop_single, times, np.empty(0), "population")
        else:
            raise InputError(
                f"pattern must be 'rogers-castro', 'population' or a DataArray "
                f"by age and sex, got {pattern!r}"
            )
    elif isinstance(pattern, xr.DataArray):
        dims = {str(d) for d in pattern.dims}
        missing = {"age", "sex"} - dims
        extra = dims - {"age", "sex", "year"}
        if missing or extra:
            raise InputError(
                f"pattern: needs dimensions age and sex (and optionally year); "
                f"it has {', '.join(map(str, pattern.dims))}"
            )
        if pattern.sizes["age"] != N_AGE or pattern.sizes["sex"] != 2:
            raise InputError(
                f"pattern: needs ages 0 to 80 and both sexes, got "
                f"{pattern.sizes['age']} ages and {pattern.sizes['sex']} sexes"
            )
        pattern = _by_label(pattern)
        if "year" in pattern.dims:
            data = pattern.transpose("year", "sex", "age")
            p_years = whole_years(data["year"].values, "pattern: coordinate year")
            w = _at_times(p_years, data.values.astype(np.float64), times, times[1:], "pattern")
        else:
            w = np.broadcast_to(
                pattern.transpose("sex", "age").values.astype(np.float64), (len(times), 2, N_AGE)
            ).copy()
        if not np.all(np.isfinite(w)) or (w < 0).any():
            raise InputError("pattern: weights must be finite and >= 0")
    else:
        raise TypeError(
            f"pattern must be 'rogers-castro', 'population' or a DataArray, got "
            f"{type(pattern).__name__}"
        )
    sums = w.sum(axis=(1, 2))
    if (sums <= 0).any():
        raise InputError("pattern: the weights of a year sum to 0; migrants cannot be spread")
    return np.asarray(w / sums[:, None, None])


def _by_label(pattern: xr.DataArray) -> xr.DataArray:
    """`pattern` with its sexes and ages in the model's order, taken by their labels (ages
    without a coordinate in order, 0 to 80); sexes are never taken by position."""
    if "sex" not in pattern.coords:
        raise InputError(
            "pattern: has no sex coordinate; label it, e.g. "
            "pattern.assign_coords(sex=['male', 'female'])"
        )
    sexes = [str(v).strip().lower() for v in pattern["sex"].values.tolist()]
    if sorted(sexes) != sorted(SEXES):
        raise InputError(
            f"pattern: has sex {', '.join(map(repr, sexes))}; it needs 'male' and 'female'"
        )
    order = {"sex": [sexes.index(s) for s in SEXES]}
    if "age" in pattern.coords:
        try:
            ages = [parse_age(v, "pattern") for v in pattern["age"].values.tolist()]
        except ValueError as err:
            raise InputError(f"{err} (it needs single ages 0 to 80)") from None
        firsts = [a for a, _ in ages]
        if sorted(firsts) != list(range(N_AGE)) or any(
            b != a + 1 and not (a == N_AGE - 1 and b is None) for a, b in ages
        ):
            raise InputError(
                f"pattern: has ages {firsts[0]} ... {firsts[-1]}; it needs each "
                f"single age 0 to 80 once (80: the open group 80+)"
            )
        order["age"] = [firsts.index(a) for a in range(N_AGE)]
    return pattern.isel(order)


def _dataset(
    arrays: Mapping[str, npt.NDArray[Any]], years: npt.NDArray[Any], timing: str
) -> xr.Dataset:
    coords: Dict[str, Any] = {}
    data_vars: Dict[str, Any] = {}
    for name in DEMOGRAPHIC_FIELDS:
        f = input_field(name)
        data_vars[name] = xr.Variable(
            f.dims, np.asarray(arrays[name], dtype=np.float64), attrs=variable_attrs(f)
        )
        for dim in f.dims:
            coords.setdefault(dim, coordinate(dim, years))
    coords["base_year"] = base_year_coordinate(int(years[0]))
    return xr.Dataset(data_vars, coords=coords, attrs={"demographic_timing": timing})


# ---------------------------------------------------------------------------------------
# A full input Dataset


def country_inputs(demography: xr.Dataset, epidemic: Optional[xr.Dataset] = None) -> xr.Dataset:
    """A full input Dataset over the years of `demography`.

    Without `epidemic` HIV is off: no incidence and no infections through other routes, no
    programme (treatment, prevention, cotrimoxazole, all as counts of 0), and treatment never
    starts (`ts_art_start` is the number of years). The natural history is
    `tessavon.natural_history()`, chosen to meet published cohort figures; every other HIV
    input is the example country's (`tessavon.example`), its series held at their value of
    the nearest year.

    Parameters
    ----------
    demography : xarray.Dataset
        The six demographic fields, as `demographic_inputs` returns them; its `year`
        coordinate and `base_year` coordinate set the projection.
    epidemic : xarray.Dataset, optional
        HIV inputs (any of the other fields, for instance `example_inputs()` or a country's
        own); demographic fields in it are ignored. Its series are aligned by year: years
        before its first are HIV-free (no incidence, no programme, the other series held at
        its first year); years after its last, and years missing between its first and
        last (an epidemic given every 5 years), are refused. Its treatment start,
        `ts_art_start` or the calendar year `art_start_year`, is recounted from the
        demography's base year; a start before that year is refused. Fields it lacks come
        from the defaults above (natural-history fields from `natural_history()`): a
        Dataset of the example's (`example_inputs()`) brings the example's illustrative
        natural history with it.

    Returns
    -------
    xarray.Dataset
        Every input field, labelled as `example_inputs()`, with `base_year` of the
        demography; checked by `build_parameters(validate=True)`.
    """
    if not isinstance(demography, xr.Dataset):
        raise TypeError(
            f"demography must be the xarray.Dataset demographic_inputs returns; "
            f"got {type(demography).__name__}"
        )
    missing = [n for n in DEMOGRAPHIC_FIELDS if n not in demography.data_vars]
    if missing:
        raise InputError(
            f"demography: {missing[0]} is missing; build it with tessavon.demographic_inputs"
        )
    if epidemic is not None and not isinstance(epidemic, xr.Dataset):
        raise TypeError(
            f"epidemic must be an xarray.Dataset of HIV inputs; got {type(epidemic).__name__}"
        )
    base = base_year(demography)
    years = np.asarray(demography["year"].values, dtype=np.int64)
    years = years[years >= base]
    demography = demography.sel(year=years)
    defaults = example_inputs()
    defaults.update(natural_history())
    given = (
        {}
        if epidemic is None
        else {n: epidemic[n] for n in epidemic.data_vars if n not in DEMOGRAPHIC_FIELDS}
    )
    if epidemic is not None and "year" in epidemic.coords:
        e_years = np.asarray(epidemic["year"].values, dtype=np.int64)
        if len(e_years) and years[-1] > e_years.max():
            raise InputError(
                f"epidemic: its years end in {e_years.max()}, but the demography "
                f"runs to {years[-1]}; give the HIV inputs for every year"
            )
    start = None if epidemic is None else _art_start_year(epidemic, given)
    if start is not None and start < base:
        raise InputError(
            f"epidemic: treatment starts in {start}, before the demography's base "
            f"year {base}; a projection cannot start treatment before its base "
            f"year: start the demography in {start} or earlier, or give the "
            f"epidemic a later treatment start (art_start_year)"
        )
    arrays: Dict[str, Any] = {}
    for f in INPUTS:
        if f.name in DEMOGRAPHIC_FIELDS:
            arrays[f.name] = demography[f.name].transpose(*f.dims).values
        elif f.name == "ts_art_start":
            arrays[f.name] = len(years) if start is None else start - base
        elif f.name in given:
            arrays[f.name] = _by_year(given[f.name], f.dims, years, f.name in HIV_OFF, f.name)
        else:
            da = defaults[f.name]
            if f.name in HIV_OFF:
                da = xr.full_like(da, HIV_OFF[f.name])
            arrays[f.name] = _by_year(da, f.dims, years, False)
    ds = inputs_to_dataset(arrays, years)
    for key, value in demography.attrs.items():
        ds.attrs.setdefault(key, value)
    build_parameters(ds, validate=True)
    return ds


def _art_start_year(epidemic: xr.Dataset, given: Mapping[Any, Any]) -> Optional[int]:
    """The calendar year the epidemic starts treatment in (its art_start_year, or its
    ts_art_start counted from its base year), None where it gives neither."""
    if ART_START_YEAR in given and "ts_art_start" in given:
        raise InputError(f"epidemic: gives both {ART_START_YEAR} and ts_art_start; give one")
    for name in (ART_START_YEAR, "ts_art_start"):
        if name not in given:
            continue
        data = np.asarray(given[name].values)
        if data.ndim != 0 or not np.isfinite(data) or not float(data).is_integer():
            raise InputError(
                f"epidemic: {name} is {data.tolist()!r}; it needs a single whole number"
            )
        if name == ART_START_YEAR:
            return int(whole_years([data.item()], f"epidemic: {name}")[0])
        return int(data) + base_year(epidemic)
    return None


def _by_year(
    da: xr.DataArray,
    dims: Tuple[str, ...],
    years: npt.NDArray[Any],
    zero_before: bool,
    name: str = "",
) -> Any:
    if "year" not in dims:
        return da.transpose(*dims).values if dims else da.values.item()
    own = np.asarray(da["year"].values, dtype=np.int64)
    # Within the epidemic's own years none is filled in: gaps are refused, as by
    # build_parameters (held values would be silently wrong).
    inside = years[(years >= own.min()) & (years <= own.max())]
    gaps = inside[~np.isin(inside, own)]
    if len(gaps):
        raise InputError(
            f"epidemic: {name} has no value for year {_years_text(gaps)} (its "
            f"years are {_years_text(np.sort(own))}); give every year from "
            f"{int(own.min())} to {int(own.max())} (rates interpolated, for "
            f"instance epidemic.interp(year=range({int(own.min())}, "
            f"{int(own.max()) + 1})), flags carried forward)"
        )
    held = da.sel(year=np.clip(years, own.min(), own.max()), method="nearest")
    values = held.transpose(*dims).values.copy()
    if zero_before:
        values[..., years < own.min()] = 0
    return values
