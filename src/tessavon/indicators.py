"""The standard indicators of a projection, by year.

Each indicator is defined once, in `INDICATORS`: its formula over the output fields (from
which the fields it reads and the formula shown in docs/indicators.md follow), and how it
is shown (label, unit, scale and table format), which the command line's table and the
figure read.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import (
    Any,
    Dict,
    Hashable,
    Iterator,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr
from xarray.indexes import PandasIndex

from tessavon import _core, _fast
from tessavon._typing import Floats
from tessavon.exceptions import InputError
from tessavon.fields import labels, output_field
from tessavon.targets import TARGETS_MARKDOWN, targets_of_results

__all__ = [
    "INDICATORS",
    "NEEDED",
    "Formula",
    "Indicator",
    "Total",
    "get_indicator",
    "indicators",
    "indicators_markdown",
    "where_positive",
]

_S = "Σ"


class Formula:
    """An expression over the output fields: totals by year, their sums, differences and
    ratios (``a + b``, ``a - b``, ``a / b``).

    `str(formula)` is the formula as docs/indicators.md shows it; `fields` the output fields
    it reads.
    """

    @property
    def precedence(self) -> int:
        """Binding strength in the text: 1 for + and -, 2 for /, 3 for a term."""
        return 3

    def __add__(self, other: Formula) -> Formula:
        return _Binary("+", self, other)

    def __sub__(self, other: Formula) -> Formula:
        return _Binary("-", self, other)

    def __truediv__(self, other: Formula) -> Formula:
        return _Binary("/", self, other)

    def totals(self) -> Iterator[Total]:
        """The totals the formula is made of, left to right."""
        raise NotImplementedError

    @property
    def fields(self) -> Tuple[str, ...]:
        """The output fields the formula reads, in order of first use."""
        return tuple(dict.fromkeys(t.field for t in self.totals()))

    def text(self, dated: bool) -> str:
        """The formula; `dated` marks every total with its year (y or y-1)."""
        raise NotImplementedError

    def evaluate(self, results: _Arrays) -> Floats:
        """The values by year of the rows of `results`."""
        raise NotImplementedError

    def __str__(self) -> str:
        return self.text(dated=any(t.year_before for t in self.totals()))


@dataclass(frozen=True, eq=False)
class Total(Formula):
    """The sum of an output field over every dimension but year, by year.

    Parameters
    ----------
    field : str
        The output field.
    ages : (int, int), optional
        Keep the single ages from the first to the second, both included (80 is 80+).
    year_before : bool
        The total of the year before the row's year (NaN where that year is not in the
        results).
    """

    field: str
    ages: Optional[Tuple[int, int]] = None
    year_before: bool = False

    def previous(self) -> Total:
        """The same total, of the year before."""
        return Total(self.field, self.ages, year_before=True)

    def totals(self) -> Iterator[Total]:
        yield self

    def text(self, dated: bool) -> str:
        marks = [] if self.ages is None else [f"age {self.ages[0]}-{self.ages[1]}"]
        if dated:
            marks.append("y-1" if self.year_before else "y")
        summed = [d for d in output_field(self.field).dims if d != "one"]
        text = f"{_S} {self.field}" if summed else self.field
        return text + (f"[{', '.join(marks)}]" if marks else "")

    def evaluate(self, results: _Arrays) -> Floats:
        values = results.total(self.field, self.ages)
        return results.year_before(values) if self.year_before else values


@dataclass(frozen=True, eq=False)
class _Binary(Formula):
    op: str
    left: Formula
    right: Formula

    @property
    def precedence(self) -> int:
        return 2 if self.op == "/" else 1

    def totals(self) -> Iterator[Total]:
        yield from self.left.totals()
        yield from self.right.totals()

    def text(self, dated: bool) -> str:
        left, right = self.left.text(dated), self.right.text(dated)
        if self.left.precedence < self.precedence:
            left = f"({left})"
        # a - (b - c) and a / (b / c) keep their parentheses.
        if self.right.precedence < self.precedence or (
            self.right.precedence == self.precedence and self.op in "-/"
        ):
            right = f"({right})"
        return f"{left} {self.op} {right}"

    def evaluate(self, results: _Arrays) -> Floats:
        a, b = self.left.evaluate(results), self.right.evaluate(results)
        if self.op == "+":
            return a + b
        if self.op == "-":
            return a - b
        return a / b


@dataclass(frozen=True, eq=False)
class _Positive(Formula):
    inner: Formula

    @property
    def precedence(self) -> int:
        return self.inner.precedence

    def totals(self) -> Iterator[Total]:
        return self.inner.totals()

    def text(self, dated: bool) -> str:
        return self.inner.text(dated)

    def evaluate(self, results: _Arrays) -> Floats:
        values = self.inner.evaluate(results)
        return np.where(values > 0, values, np.nan)


def where_positive(formula: Formula) -> Formula:
    """`formula` where it is above 0, NaN elsewhere (shown as `formula`: say so in the
    indicator's description)."""
    return _Positive(formula)


@dataclass(frozen=True)
class Indicator:
    """One column of `indicators(results)`, and how it is shown.

    Attributes
    ----------
    name : str
        The column.
    description : str
        What it means (docs/indicators.md).
    formula : Formula
        How it is computed from the output fields.
    label : str
        A short heading, for the command line's table and the figure's legends.
    unit : str
        The unit of the value times `scale`, where it needs one ("%"); empty for counts.
    scale : float
        What the value is multiplied by to be shown (100 for a fraction shown in %).
    table_format : str
        The format of a shown value in the command line's table.
    """

    name: str
    description: str
    formula: Formula
    label: str
    unit: str = ""
    scale: float = 1.0
    table_format: str = "{:,.0f}"

    @property
    def fields(self) -> Tuple[str, ...]:
        """The output fields the indicator reads."""
        return self.formula.fields

    @property
    def heading(self) -> str:
        """The label, with the unit if there is one."""
        return f"{self.label} {self.unit}" if self.unit else self.label

    def shown(self, values: npt.ArrayLike) -> Floats:
        """`values` of this column as they are shown (times `scale`)."""
        return self.scale * np.asarray(values, dtype=np.float64)

    def cell(self, value: float) -> str:
        """One value of this column as the command line's table shows it."""
        return self.table_format.format(self.scale * value)


ADULT = (15, 80)
CHILD = (0, 14)
REPRODUCTIVE = (15, 49)


def _reproductive(field: str) -> Total:
    return Total(field, REPRODUCTIVE)


_ON_ART = Total("h_art_adult")

INDICATORS: List[Indicator] = [
    Indicator("population", "total population at year end", Total("p_total_pop"), "Population"),
    Indicator("plhiv", "people living with HIV at year end", Total("p_hiv_pop"), "PLHIV"),
    Indicator(
        "plhiv_15plus",
        "people living with HIV aged 15 and over",
        Total("p_hiv_pop", ADULT),
        "PLHIV 15+",
    ),
    Indicator(
        "plhiv_0_14", "children living with HIV (0-14)", Total("p_hiv_pop", CHILD), "PLHIV 0-14"
    ),
    Indicator(
        "prevalence_15_49",
        "HIV prevalence at ages 15-49, a fraction",
        _reproductive("p_hiv_pop") / _reproductive("p_total_pop"),
        "Prev 15-49",
        unit="%",
        scale=100.0,
        table_format="{:.2f}",
    ),
    Indicator(
        "prevalence_15plus",
        "HIV prevalence at ages 15 and over, a fraction",
        Total("p_hiv_pop", ADULT) / Total("p_total_pop", ADULT),
        "Prev 15+",
        unit="%",
        scale=100.0,
        table_format="{:.2f}",
    ),
    Indicator(
        "prevalence_all_ages",
        "HIV prevalence over all ages, a fraction",
        Total("p_hiv_pop") / Total("p_total_pop"),
        "Prev all ages",
        unit="%",
        scale=100.0,
        table_format="{:.2f}",
    ),
    Indicator(
        "incidence_15_49",
        "new infections at ages 15-49 during the year per HIV-negative person aged "
        "15-49 at the start of the year (the end of the previous year); NaN in the "
        "first year, or where the previous year is not in the results",
        _reproductive("p_infections")
        / (_reproductive("p_total_pop").previous() - _reproductive("p_hiv_pop").previous()),
        "Incidence 15-49",
        unit="per 100",
        scale=100.0,
        table_format="{:.3f}",
    ),
    Indicator(
        "new_infections",
        "new HIV infections during the year",
        Total("p_infections"),
        "New infections",
    ),
    Indicator(
        "new_infections_15plus",
        "new infections at ages 15 and over",
        Total("p_infections", ADULT),
        "New infections 15+",
    ),
    Indicator(
        "new_infections_0_14",
        "new infections of children 0-14",
        Total("p_infections", CHILD),
        "New infections 0-14",
    ),
    Indicator("hiv_deaths", "HIV deaths during the year", Total("p_hiv_deaths"), "HIV deaths"),
    Indicator(
        "hiv_deaths_15plus",
        "HIV deaths at ages 15 and over",
        Total("p_hiv_deaths", ADULT),
        "HIV deaths 15+",
    ),
    Indicator(
        "hiv_deaths_0_14",
        "HIV deaths of children 0-14",
        Total("p_hiv_deaths", CHILD),
        "HIV deaths 0-14",
    ),
    Indicator("art_15plus", "adults (15+) on ART at year end", _ON_ART, "Adults on ART"),
    Indicator(
        "art_0_14",
        "children (0-14) on ART at year end",
        Total("hc1_art_pop") + Total("hc2_art_pop"),
        "Children on ART",
    ),
    Indicator(
        "art_coverage_15plus",
        "share of adults living with HIV who are on ART, a fraction (NaN while no "
        "adult lives with HIV)",
        _ON_ART / where_positive(Total("h_hiv_adult") + _ON_ART),
        "ART coverage 15+",
        unit="%",
        scale=100.0,
        table_format="{:.1f}",
    ),
    Indicator(
        "art_coverage_all_ages",
        "share of people living with HIV (all ages) who are on ART, adults and children, "
        "a fraction: (art_15plus + art_0_14) / plhiv (NaN while nobody lives with HIV)",
        (_ON_ART + Total("hc1_art_pop") + Total("hc2_art_pop"))
        / where_positive(Total("p_hiv_pop")),
        "ART coverage all ages",
        unit="%",
        scale=100.0,
        table_format="{:.1f}",
    ),
    Indicator("births", "births during the year", Total("births"), "Births"),
    Indicator(
        "hiv_births",
        "births to women living with HIV during the year",
        Total("hiv_births"),
        "Births to WLHIV",
    ),
]

_BY_NAME: Dict[str, Indicator] = {i.name: i for i in INDICATORS}
_COLUMNS = pd.Index([i.name for i in INDICATORS])  # immutable, shared by every table

# The output fields the formulas read.
NEEDED: Tuple[str, ...] = tuple(dict.fromkeys(f for i in INDICATORS for f in i.fields))


def get_indicator(name: str) -> Indicator:
    """The `Indicator` of the column `name`."""
    try:
        return _BY_NAME[name]
    except KeyError:
        raise KeyError(f"no indicator {name!r}; the indicators are {', '.join(_BY_NAME)}") from None


# ---------------------------------------------------------------------------------------
# Evaluation over the results' arrays, by label


def _model_labels(dim: str) -> Tuple[List[Any], Dict[Hashable, int]]:
    """The labels of the model's axis `dim` and the position of each (the same dict for
    every call: results found to hold the model's labels in its order are told by it)."""
    return _SUMS.model_labels[dim]


def _describe(dim: str, values: Sequence[Any]) -> str:
    """`dim` and (some of) `values`, runs of whole numbers shortened to a-b."""
    shown = [str(v) for v in values]
    if values and all(isinstance(v, (int, np.integer)) for v in values):
        ints = sorted({int(v) for v in values})
        shown, start = [], ints[0]
        for a, b in zip(ints, ints[1:] + [ints[-1] + 2]):
            if b != a + 1:
                shown.append(str(start) if start == a else f"{start}-{a}")
                start = b
    more = ", ..." if len(shown) > 5 else ""
    return f"{dim} {', '.join(shown[:5])}{more}"


_Position = Union[slice, npt.NDArray[np.intp]]


Span = Optional[Tuple[int, int]]


class _Sums(NamedTuple):
    """What the formulas sum, derived from `INDICATORS` once."""

    # Every total the formulas take, (field, ages or None for all), in the order of the rows;
    # the row of each, and by field its rows with their ages.
    totals: Tuple[Tuple[str, Span], ...]
    row_of: Dict[Tuple[str, Span], int]
    rows: Dict[str, List[Tuple[int, Span]]]
    # The dimensions of each field read, year last, and the dimensions summed over.
    dims: Dict[str, Tuple[str, ...]]
    summed: Tuple[str, ...]
    # The labels of each model axis summed over, and the position of each label.
    model_labels: Dict[str, Tuple[List[Any], Dict[Hashable, int]]]
    # The model's ages cut at the bounds of every span, and the stretches between cuts that
    # make up each span (all of them for every age).
    cuts: List[int]
    stretches: Dict[Span, Tuple[int, int]]
    # The columns that are a total alone, their rows, and the other columns.
    bare: List[int]
    bare_rows: List[int]
    composed: List[int]


def _sum_tables() -> _Sums:
    totals = tuple(dict.fromkeys((t.field, t.ages) for i in INDICATORS for t in i.formula.totals()))
    row_of = {key: k for k, key in enumerate(totals)}
    rows: Dict[str, List[Tuple[int, Span]]] = {}
    for k, (field, span) in enumerate(totals):
        rows.setdefault(field, []).append((k, span))
    dims = {
        name: tuple(d for d in output_field(name).dims if d != "one") + ("year",) for name in NEEDED
    }
    summed = tuple(dict.fromkeys(d for held in dims.values() for d in held if d != "year"))
    model_labels = {
        dim: (values, {label: i for i, label in enumerate(values)})
        for dim, values in ((d, labels(d).tolist()) for d in summed)
    }
    ages = model_labels["age"][0]
    spans = tuple(dict.fromkeys(span for _, span in totals if span is not None))
    bounds = {span: (ages.index(span[0]), ages.index(span[1]) + 1) for span in spans}
    cuts = sorted({0, len(ages)}.union(*bounds.values()))
    stretches: Dict[Span, Tuple[int, int]] = {
        span: (cuts.index(first), cuts.index(stop)) for span, (first, stop) in bounds.items()
    }
    stretches[None] = (0, len(cuts) - 1)
    bare = [
        k
        for k, i in enumerate(INDICATORS)
        if isinstance(i.formula, Total) and not i.formula.year_before
    ]
    bare_rows = [
        row_of[(t.field, t.ages)]
        for t in (INDICATORS[k].formula for k in bare)
        if isinstance(t, Total)
    ]
    composed = [k for k in range(len(INDICATORS)) if k not in bare]
    return _Sums(
        totals, row_of, rows, dims, summed, model_labels, cuts, stretches, bare, bare_rows, composed
    )


_SUMS = _sum_tables()


class _Arrays:
    """Every total the formulas take, by row, from the results' arrays read once.

    Ages and years are found by label, once. Refuses results whose labels cannot say what
    an indicator sums: a dimension summed over without its coordinate, or holding only
    part of the model's axis, or a label twice.
    """

    def __init__(self, results: xr.Dataset) -> None:
        variables = results.variables
        self.years, self.before = _years(variables)
        arrays, axes = _read(variables)
        where = _label_positions(results)
        year_index = results.xindexes.get("year")
        self.index = year_index.index if isinstance(year_index, PandasIndex) else None
        totals = _sums(arrays, axes, where["age"], len(self.years))
        # Missing entries count as nothing, as in xarray's sums; only totals that came out
        # NaN need the slower NaN-skipping sum.
        for k in np.flatnonzero(np.isnan(totals).any(axis=1)).tolist():
            name, span = _SUMS.totals[k]
            data, summed = _at_ages(
                arrays[name], axes[name], None if span is None else _span(where["age"], span)
            )
            if summed:
                missing = np.isnan(totals[k])
                totals[k, missing] = np.nansum(data, axis=summed)[missing]
        self.totals: Floats = totals

    def total(self, field: str, ages: Optional[Tuple[int, int]]) -> Floats:
        """The sum of `field` over every dimension but year (at `ages`), by row."""
        row: Floats = self.totals[_SUMS.row_of[(field, ages)]]
        return row

    def year_before(self, values: Floats) -> Floats:
        """`values` of the previous year of each row (NaN where it is not a row)."""
        return np.where(self.before >= 0, values[self.before], np.nan)


def _years(
    variables: Mapping[Hashable, xr.Variable],
) -> Tuple[npt.NDArray[Any], npt.NDArray[np.intp]]:
    """The results' years, and the row of each row's previous year, or -1."""
    year = variables["year"]
    if year.dims != ("year",):
        raise InputError(
            "the results' year coordinate is not their year dimension "
            "(results of a single year?); select years with a list, as in "
            "results.sel(year=[1990]), to keep it"
        )
    years = np.array(year.values)
    if years.dtype.kind not in "iuf":
        raise TypeError(
            f"the results' year coordinate holds {years.dtype} values, not calendar years"
        )
    rows = years.tolist()
    # Consecutive years: the row before.
    if rows and rows == list(range(int(rows[0]), int(rows[0]) + len(rows))):
        return years, np.arange(-1, len(rows) - 1, dtype=np.intp)
    row = {y: i for i, y in enumerate(rows)}
    if len(row) < len(rows):
        twice = next(y for y in rows if rows.count(y) > 1)
        raise InputError(
            f"the results hold year {twice} more than once; each row of the indicators is one year"
        )
    return years, np.array([row.get(y - 1, -1) for y in rows], dtype=np.intp)


def _read(
    variables: Mapping[Hashable, xr.Variable],
) -> Tuple[Dict[str, npt.NDArray[Any]], Dict[str, Tuple[str, ...]]]:
    """Each field's data read once (a lazy or chunked array is loaded once), and its
    dimensions."""
    arrays: Dict[str, npt.NDArray[Any]] = {}
    axes: Dict[str, Tuple[str, ...]] = {}
    for name in NEEDED:
        var = variables[name]
        dims = tuple(map(str, var.dims))
        if dims != _SUMS.dims[name] and sorted(dims) != sorted(_SUMS.dims[name]):
            raise InputError(
                f"the results' {name} has dimensions ({', '.join(dims)}); the "
                f"indicators need it over ({', '.join(_SUMS.dims[name])}), the whole of every "
                "dimension but year, as tessavon.project returns it"
            )
        # In the order of project's results, column-major as they are: a sum runs in an
        # order set by the memory layout, so the same values read back from a file
        # (row-major) or transposed would give other last bits. No copy for project's.
        want = _SUMS.dims[name]
        data = np.asarray(var.values)
        if dims != want:
            data = np.transpose(data, [dims.index(d) for d in want])
        axes[name] = want
        arrays[name] = np.asfortranarray(data)
    return arrays, axes


def _label_positions(results: xr.Dataset) -> Dict[str, Dict[Hashable, int]]:
    """Where each label of the model's axes summed over lies along the results' axes."""
    variables = results.variables
    # A dimension's coordinate is the variable of its name.
    unlabelled = [d for d in _SUMS.summed if d not in variables]
    if unlabelled:
        raise InputError(
            f"the results have no {', '.join(unlabelled)} coordinate"
            f"{'s' if len(unlabelled) > 1 else ''}; the indicators select by label (ages "
            "15-49, 0-14, ...) and sum over whole axes, which only labels can show: give "
            "results labelled as tessavon.project returns them"
        )
    # The labels from the indexes: cheaper than each coordinate's values.
    indexes = results.xindexes
    where: Dict[str, Dict[Hashable, int]] = {}
    for d in _SUMS.summed:
        index = indexes.get(d)
        where[d] = _fast.positions_by_index(
            index, d, _SUMS.model_labels[d][1], _positions, d, index, variables
        )
    return where


def _sums(
    arrays: Mapping[str, npt.NDArray[Any]],
    axes: Mapping[str, Tuple[str, ...]],
    ages: Dict[Hashable, int],
    n_years: int,
) -> Floats:
    """Every total the formulas take, by row and year (NaN where an entry is)."""
    model_ages = ages is _model_labels("age")[1]
    # Where the model's ages are along the results' age axis, unless in their order.
    order = (
        None if model_ages else np.array([ages[a] for a in _model_labels("age")[0]], dtype=np.intp)
    )
    totals = np.empty((len(_SUMS.totals), n_years))
    rows_of, cuts, stretches_of = _SUMS.rows, _SUMS.cuts[:-1], _SUMS.stretches
    for name in NEEDED:
        data, dims = arrays[name], axes[name]
        rows = rows_of[name]
        if not any(span is not None for _, span in rows):
            summed = tuple(k for k, d in enumerate(dims) if d != "year")
            total = np.add.reduce(data, axis=summed) if summed else data
            for k, _ in rows:
                totals[k] = total
            continue
        # By age, then the age spans from one sum over each stretch of ages between their
        # bounds.
        others = tuple(k for k, d in enumerate(dims) if d not in ("age", "year"))
        by_age = np.add.reduce(data, axis=others) if others else data
        if dims.index("age") > dims.index("year"):
            by_age = by_age.T
        if order is not None:
            by_age = by_age[order]
        stretches = np.add.reduceat(by_age, cuts, axis=0)
        for k, span in rows:
            first, last = stretches_of[span]
            totals[k] = (
                stretches[first]
                if last == first + 1
                else np.add.reduce(stretches[first:last], axis=0)
            )
    return totals


def _at_ages(
    data: npt.NDArray[Any], dims: Tuple[str, ...], ages: Optional[_Position]
) -> Tuple[npt.NDArray[Any], Tuple[int, ...]]:
    """`data` over `dims` (at the positions `ages` along age) and the axes to sum."""
    if ages is not None:
        index: List[_Position] = [slice(None)] * data.ndim
        index[dims.index("age")] = ages
        data = data[tuple(index)]
    return data, tuple(a for a, d in enumerate(dims) if d != "year")


def _positions(
    dim: str, index: Any, variables: Mapping[Hashable, xr.Variable]
) -> Dict[Hashable, int]:
    """Where each label of the model's axis `dim` is among the results' labels along it
    (read from its `index` where it has one)."""
    held: List[Any] = (
        index.index if isinstance(index, PandasIndex) else variables[dim].values
    ).tolist()
    model, positions = _model_labels(dim)
    if held == model:
        return positions
    where = {label: i for i, label in enumerate(held)}
    missing = [label for label in model if label not in where]
    if missing:
        raise InputError(
            f"the results hold only part of the {dim} axis (no {_describe(dim, missing)}); "
            f"the indicators sum over all of it: give results over every {dim}"
        )
    if len(where) < len(held):
        twice = next(label for label in held if held.count(label) > 1)
        raise InputError(
            f"the results hold {dim} {twice} more than once; each label of the "
            f"{dim} axis must appear once"
        )
    unknown = [label for label in held if label not in positions]
    if not unknown:
        return where
    raise InputError(
        f"the results hold {_describe(dim, unknown)}, which the model's {dim} "
        f"axis lacks ({_describe(dim, model)})"
    )


def _span(where: Dict[Hashable, int], ages: Tuple[int, int]) -> _Position:
    """The positions of the single ages `ages` (both included): a slice where they follow
    each other."""
    positions = [where[a] for a in _model_labels("age")[0] if ages[0] <= a <= ages[1]]
    first = positions[0]
    if positions == list(range(first, first + len(positions))):
        return slice(first, first + len(positions))
    return np.asarray(positions, dtype=np.intp)


def indicators(
    results: xr.Dataset, inputs: Optional[Union[xr.Dataset, _core.Parameters]] = None
) -> pd.DataFrame:
    """The standard indicators by year, from the Dataset that `project` returns.

    Columns are defined in docs/indicators.md by their formulas over the output fields;
    counts are numbers of people, prevalence, incidence and coverage fractions. Ages and
    years are selected by label, in any order; results without the coordinates of the
    dimensions summed over, or holding only part of those axes, are refused.

    Parameters
    ----------
    results : xarray.Dataset
        The labelled results of `project`.
    inputs : xarray.Dataset or Parameters, optional
        The inputs of the projection, as `project` took them (Parameters that know their
        years). With them the table gains the treatment targets as the engine reads them,
        `art_target_15plus` and `art_target_0_14` (docs/indicators.md).

    Returns
    -------
    pandas.DataFrame
        Indexed by `year` (the results' years, in their order), a float64 column per
        indicator: counts in people, prevalence, incidence and coverage as fractions; NaN
        where a fraction has no people to divide by, or a value needs the year before.

    Raises
    ------
    TypeError
        `results` is not a Dataset with a year coordinate.
    ValueError
        A field the formulas read is missing, lacks a dimension or a coordinate, or holds
        only part of an axis; a year is held twice.
    """
    if not isinstance(results, xr.Dataset) or "year" not in results.coords:
        raise TypeError(
            f"indicators needs the labelled results of tessavon.project (an "
            f"xarray.Dataset with a year coordinate), got {type(results).__name__}"
        )
    held = results.data_vars
    missing = [name for name in NEEDED if name not in held]
    if missing:
        raise InputError(
            f"the results lack {', '.join(missing)}; the indicators need "
            f"{', '.join(NEEDED)} (project with fields=None, or fields "
            "including these)"
        )
    arrays = _Arrays(results)
    # One block of columns, laid out as pandas keeps it: no copy on the way in.
    table = np.empty((len(INDICATORS), len(arrays.years)))
    totals = arrays.totals
    table[_SUMS.bare] = totals[_SUMS.bare_rows]
    # 0 / 0 is NaN by definition here (no people, no prevalence), not worth a warning.
    with np.errstate(divide="ignore", invalid="ignore"):
        for k in _SUMS.composed:
            table[k] = INDICATORS[k].formula.evaluate(arrays)
    # A shallow copy of the results' own index of years: a frame renaming it renames the copy.
    index = arrays.index
    index = (
        pd.Index(arrays.years, name="year")
        if index is None or index.name != "year"
        else index.copy()
    )
    frame = pd.DataFrame(table.T, index=index, columns=_COLUMNS, copy=False)
    if inputs is not None:
        for name, values in targets_of_results(inputs, results, arrays.years).items():
            frame[name] = values
    return frame


def indicators_markdown() -> str:
    """docs/indicators.md."""
    lines = [
        "# Indicators",
        "",
        "Generated by `python -m tessavon.docs` from `tessavon/indicators.py`; do not edit by "
        "hand.",
        "",
        "`tessavon.indicators(results)` returns these columns, indexed by `year`, from the "
        "Dataset of `tessavon.project`. Σ sums over every dimension of the field except "
        "`year`; `[age a-b]` keeps the single ages a to b (80 is the open group 80+); `y` is "
        "the year of the row, `y-1` the year before. The output fields are described in "
        "[outputs.md](outputs.md): populations are at year end, infections, deaths and "
        "births are counts during the year (the year's step: which calendar dates those "
        "are is set by the demography's timing, [the timing table](inputs.md#timing)). Ages and "
        "years are found by label, in any order; "
        "results without the coordinate of a dimension summed over, or holding only part of "
        "one, are refused.",
        "",
        "| Column | Meaning | Formula |",
        "|---|---|---|",
    ]
    for i in INDICATORS:
        lines.append(f"| `{i.name}` | {i.description} | `{i.formula}` |")
    lines += ["", TARGETS_MARKDOWN, ""]
    return "\n".join(lines)
