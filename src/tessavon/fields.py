"""Every input and output of the model, documented once.

The engine's tables (`_core.<Record>.fields`: name, kind, dtype, dimensions and extents of
every constructor argument; `_core.<Record>.reads`: which years and entries the stages read
of each input) are the one source of structure: the records, their fields and order, the
kinds and dtypes, each dimension's extent and what is read all come from them. This module
adds only what the engine cannot know, one keyword row per field: long names, meanings,
units, the source of each input, its rules (which give its valid range in words), its value
without an epidemic, whether a demographic projection needs it, where the result checks
name it, and the labels of each dimension.

`INPUTS` holds one `Input` per constructor argument of the parameter records (the three
`Options` integers included), in record and argument order; `OUTPUTS` one `Output` per
state field, in the order of the dictionary `run_model_cpp` returns. The record docstrings,
`docs/inputs.md`, `docs/outputs.md`, the labels of `example_inputs()` and `project()`, and
the checks of `build_parameters()` are all made from these tables. `build_record` assembles
a record (`Parameters`, `State` or any part) from arrays by field name, walking the same
tables, and `state_arrays` makes the arrays of a `State`.

Dimension names are those of `DIMENSIONS`; an array's dimensions are listed in the record's
index order (first index first; the records are column-major, so it varies fastest).
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field, replace
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    Iterable,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
    cast,
)

import numpy as np
import numpy.typing as npt

from tessavon import _core
from tessavon.rules import (
    AtLeast,
    AtMost,
    BeforeStart,
    ByFlag,
    FewSubSteps,
    Finite,
    Flag,
    MatchesSum,
    MigrationShare,
    NonNegative,
    NoStageEligible,
    NotRead,
    PercentAsFraction,
    PerSubStep,
    Range,
    Rule,
    Share,
    SumAtMost,
    TotalAtLeast,
    TreatmentStep,
    Whole,
)

__all__ = [
    "Dimension",
    "Input",
    "Output",
    "DIMENSIONS",
    "INPUTS",
    "OUTPUTS",
    "RECORDS",
    "STATE_RECORDS",
    "INPUT_SOURCE",
    "HIV_OFF",
    "DEMOGRAPHIC_FIELDS",
    "COUNTRY",
    "NATURAL",
    "PROGRAMME",
    "build_record",
    "record_arguments",
    "record_values",
    "leaf_records",
    "state_arrays",
    "make_state",
    "input_field",
    "output_field",
    "extent",
    "labels",
]

# (name, kind, dtype, dims, shape) of a constructor argument, shape None along the year.
TableRow = Tuple[str, str, str, Tuple[str, ...], Tuple[Optional[int], ...]]


# ---------------------------------------------------------------------------------------
# Structure: the engine's tables


def _table(record: str) -> Tuple[TableRow, ...]:
    rows: Tuple[TableRow, ...] = getattr(_core, record).fields
    return rows


def leaf_records(root: str) -> List[Tuple[Tuple[str, ...], str]]:
    """(attribute path, record name) of every record of arrays and numbers that the record
    `root` holds (itself if it holds no records), depth first in table order.

    ``leaf_records("Parameters")[1]`` is ``(("base", "demography"), "Demography")``.
    """
    rows = _table(root)
    if not any(kind == "record" for _, kind, _, _, _ in rows):
        return [((), root)]
    return [
        ((name, *path), leaf)
        for name, kind, dtype, _, _ in rows
        if kind == "record"
        for path, leaf in leaf_records(dtype)
    ]


def record_arguments(record: str, values: Mapping[str, Any]) -> List[Any]:
    """The constructor arguments of the record `record`, in order: each field's value from
    `values` (keyed by field name), each record it holds built from `values` in turn."""
    return [
        build_record(dtype, values) if kind == "record" else values[name]
        for name, kind, dtype, _, _ in _table(record)
    ]


def build_record(record: str, values: Mapping[str, Any]) -> Any:
    """The record `record` (e.g. ``"Parameters"`` or ``"State"``) from `values`, every field
    of it and of the records it holds keyed by field name, with the record constructors
    alone: views keep viewing the arrays given."""
    return getattr(_core, record)(*record_arguments(record, values))


def record_values(record: Any) -> Dict[str, Any]:
    """Every field of a built record and of the records it holds, keyed by field name, as
    the record hands them out (arrays read-only)."""
    out: Dict[str, Any] = {}
    for name, kind, _, _, _ in type(record).fields:
        value = getattr(record, name)
        if kind == "record":
            out.update(record_values(value))
        else:
            out[name] = value
    return out


def state_arrays() -> Dict[str, npt.NDArray[np.float64]]:
    """Zeroed, Fortran-ordered arrays for every state field, keyed by field name."""
    return {
        name: np.zeros(cast(Tuple[int, ...], shape), order="F")
        for _, record in leaf_records("State")
        for name, _, _, _, shape in _table(record)
    }


def make_state(arrays: Optional[Mapping[str, npt.NDArray[np.float64]]] = None) -> _core.State:
    """A `State` over `arrays` (default: fresh zeroed arrays from `state_arrays()`)."""
    state: _core.State = build_record("State", state_arrays() if arrays is None else arrays)
    return state


def _extents() -> Dict[str, Optional[int]]:
    """The extent of every dimension the tables name; None along the year."""
    out: Dict[str, Optional[int]] = {}
    for root in ("Parameters", "State"):
        for _, record in leaf_records(root):
            for _, _, _, dims, shape in _table(record):
                out.update(zip(dims, shape))
    return out


_EXTENTS = _extents()


# ---------------------------------------------------------------------------------------
# Dimensions: their words and labels


@dataclass(frozen=True)
class Dimension:
    """A named axis: its extent (None for `year`, set by the projection) and labels."""

    name: str
    size: Optional[int]
    long_name: str
    labels: Optional[Tuple[Union[int, str], ...]] = None
    description: str = ""


def _dim(
    name: str,
    long_name: str,
    labels: Optional[Tuple[Union[int, str], ...]] = None,
    description: str = "",
) -> Dimension:
    return Dimension(name, _EXTENTS.get(name), long_name, labels, description)


def _ints(first: int, last: int) -> Tuple[int, ...]:
    return tuple(range(first, last + 1))


_DIMS = [
    _dim(
        "year",
        "calendar year",
        None,
        "projection year; the first is the base year (step 0), each later one a "
        "projected year t = 1, 2, ...",
    ),
    _dim("sex", "sex", ("male", "female")),
    _dim(
        "age",
        "age in completed years",
        _ints(0, 80),
        "single ages 0 to 80; 80 is the open group 80 and over",
    ),
    _dim(
        "survival_age",
        "age reached at the end of the year",
        _ints(0, 81),
        "0: births of the year; 1 to 80: passage from age x - 1 to x; 81: the open "
        "group 80+ staying in it",
    ),
    _dim("fertility_age", "age of the mother", _ints(15, 49), "single ages 15 to 49"),
    _dim(
        "hiv_age",
        "age of adults living with HIV",
        _ints(15, 80),
        "adult HIV age groups, single ages 15 to 80 (80 = 80+)",
    ),
    _dim(
        "cd4",
        "adult CD4 stage (cells per microlitre)",
        ("500+", "350-499", "250-349", "200-249", "100-199", "50-99", "<50"),
        "from least (0) to most (6) advanced disease",
    ),
    _dim(
        "art_dur",
        "time on ART",
        ("0-5 months", "6-11 months", "12+ months"),
        "treatment-duration stages; children move on after six months and a year, adults "
        "at the rates 1 / h_art_stage_dur (the labels hold for durations of half a year)",
    ),
    _dim(
        "hc1_cd4",
        "CD4 percentage category, children under 5",
        ("30+%", "26-30%", "21-25%", "16-20%", "11-15%", "5-10%", "<5%"),
        "0 is the highest CD4",
    ),
    _dim(
        "hc2_cd4",
        "CD4 count category, children aged 5 to 14",
        ("1000+", "750-999", "500-749", "350-499", "200-349", "<200"),
        "0 is the highest CD4",
    ),
    _dim(
        "transmission",
        "timing of transmission to the child",
        ("perinatal", "bf 0-5 months", "bf 6-11 months", "bf 12-35 months"),
        "0 around delivery (and other routes), 1 to 3 breastfeeding (bf) in the months "
        "of the child's life given",
    ),
    _dim("hc1_age", "age of children under 5", _ints(0, 4)),
    _dim("hc2_age", "age of children aged 5 to 14", _ints(5, 14)),
    _dim("child_age", "age of children", _ints(0, 14)),
    _dim(
        "age_group",
        "coarse child age group",
        _ints(0, 3),
        "0 all children, 1 to 3 the groups that hc_age_coarse assigns",
    ),
    _dim(
        "regimen",
        "prevention regimen",
        _ints(0, 6),
        "0 and 1: courses for mothers with CD4 350+; 2 to 6 the other regimens",
    ),
    _dim(
        "vt_row",
        "mother's CD4 group (no prevention)",
        _ints(0, 7),
        "rows 0 CD4 350+, 2 CD4 200-349, 4 CD4 <200, 7 newly infected mothers are read",
    ),
    _dim("pmtct_row", "row of PMTCT_transmission_rate", _ints(0, 4), "rows 0 and 4 are read"),
    _dim(
        "dropout_row",
        "row of PMTCT_dropout",
        _ints(0, 5),
        "rows 0, 1 (coverage multipliers) and 4, 5 (monthly dropout) are read",
    ),
    _dim("timing", "timing of transmission", ("delivery", "per month of breastfeeding")),
    _dim(
        "bf_interval",
        "two-month breastfeeding interval (first month)",
        tuple(range(0, 36, 2)),
        "interval m covers months 2m and 2m + 1 of life",
    ),
    _dim("one", "single value", (0,)),
]

DIMENSIONS: Dict[str, Dimension] = {d.name: d for d in _DIMS}


# ---------------------------------------------------------------------------------------
# Inputs and outputs: one row each

# Where each input comes from, for a modeller setting up a country:
#   COUNTRY      the country's own data (demography, the epidemic, infant feeding);
#   NATURAL      natural history and model settings: keep them unless better data exist;
#   PROGRAMME    programme series timed by calendar year (treatment, prevention,
#                cotrimoxazole, eligibility), given as counts or as coverage where flagged.
COUNTRY = "country data"
NATURAL = "natural history"
PROGRAMME = "programme"
SOURCES = (COUNTRY, NATURAL, PROGRAMME)

# Each input lists its rules (see `tessavon.rules`), checked over the entries its `where`
# lists (dimension -> indices read, from the engine's `reads`) and, on a year axis, over the
# projection years: all of them, or from the first projected year where `base_year_checked`
# is False (the model never reads the base year of those, so a data file may leave it empty).
Rules = Tuple[Rule, ...]


@dataclass(frozen=True)
class Input:
    """One input field: a constructor argument of a parameter record, with its words and
    its rules.

    Each is written once, as a row of keyword arguments (name, long_name, units, scale,
    source, meaning, rules and, where they apply, hiv_off, absent, demographic, suspect,
    base_year_checked);
    `INPUTS` joins the rows to the engine's tables, which give record, kind, dtype and dims,
    and which entries and years the stages read. `valid` (the valid range in words) is the
    rules' and `read` (what the model reads) the engine's, unless a row words them itself;
    in a row's `valid` and `read`, ``{rows}`` stands for the entries the engine reads.
    """

    name: str
    long_name: str
    units: str  # CF-style: "1" for dimensionless, "year-1", "people", "percent", ...
    scale: str  # what kind of number: rate per year, probability, share, count, flag, ...
    source: str  # COUNTRY, NATURAL or PROGRAMME
    meaning: str
    rules: Rules = (Finite(),)
    hiv_off: Optional[float] = None  # its value without an epidemic; None: the example's
    # Its value where inputs lack it (written before the field was added); None: required.
    absent: Optional[float] = None
    demographic: bool = False  # one of the fields a demographic projection needs
    # The concerns of the result checks ("demography", "adults", ...) it is named in when a
    # result is impossible, each with its rank there (1: the likeliest at fault).
    suspect: Mapping[str, int] = field(default_factory=dict)
    base_year_checked: bool = True
    valid: str = ""
    read: str = ""
    # From the engine's tables.
    record: str = ""
    kind: str = ""  # "view", "owned", "int" or "float"
    dtype: str = ""  # "float64" or "int32"
    dims: Tuple[str, ...] = ()
    years_read: str = "every"  # the years whose values the stages read, as `_core` names them
    year_offset: int = 0  # the year read in place of t is t + year_offset
    where: Dict[str, Sequence[int]] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if self.source not in SOURCES:
            raise ValueError(
                f"{self.name}: source is {self.source!r}; it must be one of "
                f"{', '.join(map(repr, SOURCES))}"
            )

    @property
    def is_scalar(self) -> bool:
        """Whether the field is a number (int or float), not an array."""
        return self.kind in ("int", "float")

    @property
    def shape(self) -> Tuple[Optional[int], ...]:
        """The extent of each dimension, None along the year."""
        return tuple(DIMENSIONS[d].size for d in self.dims)

    @property
    def has_year(self) -> bool:
        """Whether the field has a year dimension."""
        return "year" in self.dims

    @property
    def from_base_year(self) -> bool:
        """Whether it counts from the base year (the base population, the treatment start
        step), so that its labels must agree with the projection's."""
        return self.years_read == "initial_state" or any(
            isinstance(r, TreatmentStep) for r in self.rules
        )


@dataclass(frozen=True)
class Output:
    """One state field, as it comes back from a run: its words, written once as a row of
    keyword arguments, and its record and dims from the engine's table."""

    name: str
    long_name: str
    units: str
    timing: str  # "state at year end" or "events during the year"
    meaning: str
    record: str = ""
    dims: Tuple[str, ...] = ()

    @property
    def shape(self) -> Tuple[int, ...]:
        """The extent of each dimension."""
        return tuple(int(DIMENSIONS[d].size) for d in self.dims)  # type: ignore[arg-type]


STATE_TIMING = "state at year end"
EVENTS_TIMING = "events during the year"

_EACH_YEAR = "every projected year t (the base year is not read)"
_NO_YEAR = "all entries, whatever the year"
# What the model reads of an array along the year, by the years the engine reads it in.
_YEARS_TEXT = {
    "every": _EACH_YEAR,
    "births_computed": _EACH_YEAR,
    "adult_art": "years from the ART start year on",
    "adult_target": "years t - 2 to t in the years from the ART start year on",
    "child_art": "years after the ART start year",
    "child_target": "years t and t - 1 for the years after the ART start year",
    "births_input": "every projected year where mat_prev_input is 1",
}


def _listed(entries: Sequence[int]) -> str:
    """'0 to 5', '0 and 4' or '0, 2, 4 and 7'."""
    items = list(entries)
    if len(items) > 2 and items == list(range(items[0], items[-1] + 1)):
        return f"{items[0]} to {items[-1]}"
    if len(items) < 2:
        return "".join(map(str, items))
    return ", ".join(map(str, items[:-1])) + f" and {items[-1]}"


def _read_text(f: Input) -> str:
    """What the model reads of `f`, in words: the row's own, with the entries the engine
    reads in place of ``{rows}``, or made from the engine's reads."""
    rows = next(iter(f.where.values()), ())
    if f.read:
        return f.read.format(rows=_listed(rows))
    if f.years_read == "never":
        return "never read"
    if f.is_scalar:
        return _NO_YEAR
    text = _YEARS_TEXT[f.years_read] if f.has_year else "all entries"
    return f"{f.dims[0]} entries {_listed(rows)}, {text}" if f.where else text


def _valid_text(f: Input) -> str:
    """The valid range in words: the row's own (``{rows}`` as in `read`), or what its rules
    accept."""
    if f.valid:
        return f.valid.format(rows=_listed(next(iter(f.where.values()), ())))
    return "; ".join(text for text in (r.valid(f) for r in f.rules if not r.warns) if text)


def _joined(
    row: Input,
    record: str,
    kind: str,
    dtype: str,
    dims: Sequence[str],
    read: Tuple[str, str, Optional[Tuple[int, ...]], int, int],
) -> Input:
    """`row` with its record's table and the engine's reads."""
    _, years, rows, offset, unread_tail = read
    where: Dict[str, Sequence[int]] = {}
    if rows is not None:
        where[dims[0]] = rows
    elif unread_tail:
        where[dims[0]] = tuple(range(int(_EXTENTS[dims[0]] or 0) - unread_tail))
    f = replace(
        row,
        record=record,
        kind=kind,
        dtype=dtype,
        dims=tuple(dims),
        years_read=years,
        year_offset=offset,
        where=where,
    )
    return replace(f, valid=_valid_text(f), read=_read_text(f))


# Plausibility: legal values that cannot be what a modeller meant.
_PER_100 = "is it per 100 person-years (percent)? Rates are per person-year (0.45, not 45)"
_SUB_STEP = PerSubStep(_PER_100, "hts_per_year")
_DURATION = PerSubStep(
    "is it in months? Durations are in years (0.5 for six months)", "hts_per_year", inverse=True
)
_CHILD_RATE = AtMost(
    1.0,
    "the child stages apply it each year as a proportion of the "
    "children, so above 1 they go below zero: " + _PER_100,
    "a yearly proportion above 1 leaves fewer than no children",
)
_INCIDENCE = AtMost(
    1.0,
    "above 1 a year more than every HIV-negative adult is infected: is "
    "it in percent? (0.02, not 2)",
    "a yearly proportion infected above 1 leaves fewer than no HIV-negative adults",
)
_ASFR = (
    AtMost(
        1.0,
        "more than 1 child per woman a year: is it per 1,000 women? (0.15, not 150)",
        "no population has more than one birth per woman a year",
    ),
    AtMost(
        0.5,
        "above 0.5 children per woman a year no population has been seen: is it "
        "per 1,000 women, or the total fertility rate?",
        "above 0.5 children per woman a year is higher than any population has had",
        warn=True,
    ),
)
_SURVIVAL = AtLeast(
    0.5,
    (("survival_age", tuple(range(1, 61))),),
    "survival below 0.5 at ages 1 to 60 is likely a death probability (give 1 - q)",
    "no population loses half of an age between 1 and 60 in a year",
)
# A programme target above zero before treatment starts: a stale start.
_BEFORE_START = BeforeStart("ts_art_start", "art_start_year")
_NATIONAL = TotalAtLeast(
    10_000,
    "a national population below 10,000 is likely in thousands; "
    "every count (base_pop, net_migration, the programme numbers) is in "
    "people",
)
_PMTCT = ByFlag("PMTCT_input_is_percent", 100.0, 0)
_MULTIPLIER = AtMost(
    100.0,
    "a multiplier above 100 is likely a percent or a slip",
    "no rate ratio between groups of the same country reaches 100",
    warn=True,
)

_ROWS: Tuple[Input, ...] = (
    # ---- Options
    Input(
        name="hts_per_year",
        long_name="adult HIV sub-steps per year",
        units="year-1",
        scale="count",
        source=NATURAL,
        suspect={"adults": 5, "on_art": 6},
        meaning="number of explicit (Euler) sub-steps of the adult HIV model in each year; each "
        "applies its rates times dt = 1 / hts_per_year",
        rules=(
            Whole(1, 2**31 - 1),
            AtMost(
                1000,
                "it must be at most 1000",
                "the engine refuses more: a call would hold the interpreter for minutes",
            ),
            FewSubSteps(),
        ),
        valid="at least 1 and at most 1000; below 4 the explicit sub-steps may become unstable "
        "(warning)",
    ),
    Input(
        name="ts_art_start",
        long_name="first treatment step",
        units="1",
        scale="projection step (index into year)",
        source=PROGRAMME,
        meaning="projection step, counted from the base year (step 0; step t is the base year + "
        "t), from which adults start treatment; adults on ART age, and the child treatment "
        "stages run, from the step after it",
        rules=(Whole(0, None), TreatmentStep("hts_per_year", "Art.adults_on_art")),
        valid="0 or more (the number of projection years or more: no treatment in them)",
    ),
    Input(
        name="hAG_15plus",
        long_name="adult HIV age groups counted for ART",
        units="1",
        scale="count",
        source=NATURAL,
        meaning="number of adult HIV age groups counted in the ART totals and initiations; all "
        "66 groups (ages 15 to 80+)",
        rules=(Whole(66, 66),),
        valid="66",
    ),
    # ---- Demography
    Input(
        name="base_pop",
        long_name="population of the base year",
        units="people",
        scale="count",
        source=COUNTRY,
        suspect={"demography": 3},
        demographic=True,
        meaning="population at the end of the base year (step 0) by single age and sex",
        rules=(NonNegative(), _NATIONAL),
        read="all ages and sexes; read once, for the first projection year",
    ),
    Input(
        name="survival_probability",
        long_name="probability of surviving the year",
        units="1",
        scale="probability",
        source=COUNTRY,
        suspect={"demography": 2},
        demographic=True,
        meaning="survival_age 0: share of the year's births alive at its end; 1 to 80: "
        "probability that a person aged x - 1 at the start of the year survives it (and is then "
        "aged x); 81: probability that a person in the open group 80+ survives the year; "
        "survival from causes other than HIV, since the model takes the HIV deaths out itself: "
        "a life table that includes them counts them twice: tessavon.survival_without_hiv "
        "takes the model's own out of such a table",
        rules=(Range(0.0, 1.0), _SURVIVAL),
        base_year_checked=False,
    ),
    Input(
        name="net_migration",
        long_name="net migrants",
        units="people",
        scale="count (negative: net emigration)",
        source=COUNTRY,
        suspect={"demography": 1},
        demographic=True,
        meaning="net number of migrants during the year, by age at the end of the year; "
        'demographic_inputs(migration="residual") finds them from population snapshots',
        rules=(Finite(), MigrationShare("base_pop", 0.05)),
        base_year_checked=False,
    ),
    Input(
        name="age_specific_fertility_rate",
        long_name="age-specific fertility rate",
        units="year-1",
        scale="births per woman per year",
        source=COUNTRY,
        suspect={"fertility": 1, "hiv_births": 2},
        demographic=True,
        meaning="births per woman of each single age 15 to 49 during the year; the child model "
        "uses only its age pattern (relative to its sum)",
        rules=(NonNegative(), *_ASFR),
        base_year_checked=False,
    ),
    Input(
        name="births_sex_prop",
        long_name="sex ratio of births",
        units="1",
        scale="share summing to 1 over sex",
        source=COUNTRY,
        demographic=True,
        meaning="share of the year's births that are of each sex",
        rules=(Share("sex"),),
        base_year_checked=False,
    ),
    # ---- Incidence
    Input(
        name="total_rate",
        long_name="adult HIV incidence rate",
        units="year-1",
        scale="rate per year",
        source=COUNTRY,
        suspect={"adults": 1, "infections": 1, "prevalence": 1},
        hiv_off=0.0,
        meaning="infections per year per HIV-negative person aged 15 to 49 (both sexes), "
        "applied to the population at the start of the year",
        rules=(NonNegative(), _INCIDENCE),
        base_year_checked=False,
    ),
    Input(
        name="relative_risk_age",
        long_name="relative incidence by age",
        units="1",
        scale="relative risk (multiplier)",
        source=COUNTRY,
        suspect={"adults": 2, "infections": 2, "prevalence": 2},
        meaning="relative incidence of each single age 15 to 80+ and sex; the ages 15 to 49 are "
        "weighted so that the rate of the reference ages is total_rate",
        rules=(NonNegative(), _MULTIPLIER),
        base_year_checked=False,
    ),
    Input(
        name="relative_risk_sex",
        long_name="female to male incidence ratio",
        units="1",
        scale="rate ratio",
        source=COUNTRY,
        suspect={"infections": 3},
        meaning="ratio of the incidence of women to that of men",
        rules=(NonNegative(), _MULTIPLIER),
        base_year_checked=False,
    ),
    Input(
        name="transmission_rate",
        long_name="HIV transmission rate",
        units="year-1",
        scale="rate per year",
        source=COUNTRY,
        suspect={"infections": 4, "prevalence": 3},
        hiv_off=0.0,
        absent=0.0,
        meaning="incidence from the epidemic itself: the year's incidence rate of the "
        "reference ages 15 to 49 is total_rate + transmission_rate x (P - A + "
        "relative_infectiousness_art x A) / N, with N the population aged 15 to 49, P those of "
        "them living with HIV and A those of them on ART, all at the start of the year (so r "
        "is the incidence rate at a prevalence of 1 with nobody on ART). With it, treatment "
        "prevents infections, and total_rate seeds the epidemic. Inputs without it take 0",
        rules=(NonNegative(),),
        valid=">= 0 (0: incidence is total_rate alone)",
        base_year_checked=False,
    ),
    Input(
        name="relative_infectiousness_art",
        long_name="relative infectiousness on ART",
        units="1",
        scale="multiplier",
        source=NATURAL,
        meaning="infectiousness of an adult on ART relative to one not on ART, in the "
        "transmission term (it matters only where transmission_rate is above 0). A randomised "
        "trial found 96 % fewer linked transmissions on early treatment (hazard ratio 0.04, "
        "95 % CI 0.01 to 0.27; Cohen et al. 2011, N Engl J Med 365:493-505); the default 0.1 "
        "lies within that interval and allows for the adults on ART of a national programme "
        "who are not virally suppressed; inputs without it take 0.1",
        rules=(Range(0.0, 1.0),),
        absent=0.1,
    ),
    # ---- NaturalHistory
    Input(
        name="cd4_mortality",
        long_name="HIV mortality without ART",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"adults": 3},
        meaning="yearly HIV mortality rate of untreated adults by CD4 stage, age and sex",
        rules=(NonNegative(), _SUB_STEP),
    ),
    Input(
        name="cd4_progression",
        long_name="CD4 progression rate",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"adults": 4},
        meaning="yearly rate of moving from CD4 stage hm to hm + 1, untreated adults",
        rules=(NonNegative(), _SUB_STEP),
        read="CD4 stages {rows} (the last stage does not progress)",
    ),
    Input(
        name="cd4_initial_distribution",
        long_name="CD4 stage at infection",
        units="1",
        scale="share summing to 1 over cd4",
        source=NATURAL,
        meaning="share of the new infections of each age and sex that enter each CD4 stage",
        rules=(Share("cd4"),),
    ),
    Input(
        name="scale_cd4_mortality",
        long_name="scale untreated mortality",
        units="1",
        scale="flag",
        source=NATURAL,
        meaning="1: once treatment has started, untreated HIV mortality in the eligible stages "
        "is scaled by the share still untreated",
        rules=(Flag(),),
    ),
    # ---- Art
    Input(
        name="idx_hm_elig",
        long_name="ART eligibility threshold",
        units="1",
        scale="CD4 stage index",
        source=PROGRAMME,
        meaning="adults in CD4 stages with an index at or above this value are eligible for ART "
        "(0: everybody living with HIV)",
        rules=(Whole(0, 2**31 - 1),),
        base_year_checked=False,
        valid="whole number >= 0; 7 or more: nobody eligible",
    ),
    Input(
        name="mortality",
        long_name="HIV mortality on ART",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"on_art": 1},
        meaning="yearly HIV mortality rate on ART by time on ART, CD4 stage at the start of "
        "treatment, age and sex",
        rules=(NonNegative(), _SUB_STEP),
        read="all entries, from the ART start year",
    ),
    Input(
        name="mortaility_time_rate_ratio",
        long_name="trend in mortality on ART",
        units="1",
        scale="multiplier",
        source=NATURAL,
        suspect={"on_art": 2},
        meaning="multiplier of the mortality on ART of each duration stage in the year (the "
        "name's spelling is the field's)",
        rules=(NonNegative(), _MULTIPLIER),
    ),
    Input(
        name="dropout",
        long_name="ART dropout rate",
        units="year-1",
        scale="rate per year",
        source=PROGRAMME,
        suspect={"on_art": 3},
        meaning="yearly rate of stopping ART; leavers return untreated in the same CD4 stage",
        rules=(NonNegative(), _SUB_STEP),
    ),
    Input(
        name="adults_on_art",
        long_name="adults on ART (programme input)",
        units="people or 1",
        scale="count, or fraction 0-1 where adults_on_art_is_percent is 1",
        source=PROGRAMME,
        suspect={"on_art": 5, "adult_target": 1},
        hiv_off=0.0,
        meaning="treatment target: a number of adults of each sex on ART, or, where "
        "adults_on_art_is_percent is 1, coverage as a fraction of the eligible and treated "
        "adults; the target moves linearly between consecutive years, reaching a year's value "
        "at the middle of the next step, so the state at the end of year Y holds the mean of "
        "the values of Y - 1 and Y (a year-end count is met half a year late with calendar "
        "steps, on time with mid-year ones: see Timing)",
        rules=(
            ByFlag("adults_on_art_is_percent", 1.0, 0),
            _BEFORE_START,
            NoStageEligible("idx_hm_elig", "ts_art_start", cast(int, _EXTENTS["cd4"])),
        ),
        valid="count >= 0; fraction 0 to 1 where flagged (not percent: 0.82, not 82)",
    ),
    Input(
        name="adults_on_art_is_percent",
        long_name="adults_on_art is a coverage",
        units="1",
        scale="flag",
        source=PROGRAMME,
        suspect={"adult_target": 2},
        hiv_off=0.0,
        meaning="1: adults_on_art of that sex and year is a fraction 0 to 1; 0: a number of people",
        rules=(Flag(),),
    ),
    Input(
        name="h_art_stage_dur",
        long_name="duration of ART stages",
        units="year",
        scale="years",
        source=NATURAL,
        suspect={"on_art": 4},
        meaning="mean time in years spent in treatment-duration stages 0 and 1",
        rules=(Range(1e-300, None), _DURATION),
        valid="> 0 for stages {rows}",
        read="stages {rows} (the last stage has none)",
    ),
    Input(
        name="initiation_mortality_weight",
        long_name="weight of expected mortality in ART allocation",
        units="1",
        scale="fraction",
        source=NATURAL,
        meaning="share of the adults starting ART allocated in proportion to expected HIV "
        "deaths; the rest goes in proportion to the eligible population",
        rules=(Range(0.0, 1.0),),
    ),
    # ---- Children
    Input(
        name="hc_nosocomial",
        long_name="child infections through other routes",
        units="people",
        scale="count",
        source=COUNTRY,
        hiv_off=0.0,
        meaning="children infected through other routes during the year, spread evenly over "
        "ages 0 to 4 and both sexes",
        rules=(NonNegative(),),
    ),
    Input(
        name="hc1_cd4_dist",
        long_name="CD4 category at infection, children",
        units="1",
        scale="share summing to 1 over hc1_cd4",
        source=NATURAL,
        meaning="CD4 distribution of newly infected children, all routes",
        rules=(Share("hc1_cd4"),),
        valid="0 to 1, summing to 1",
    ),
    Input(
        name="hc_cd4_transition",
        long_name="CD4 category on turning 5",
        units="1",
        scale="share summing to 1 over hc2_cd4",
        source=NATURAL,
        meaning="share of the children of under-5 category hm1 that fall in 5-14 category hm2 "
        "at age 5",
        rules=(Share("hc2_cd4"),),
        valid="0 to 1, each hc1_cd4 column summing to 1",
    ),
    Input(
        name="hc1_cd4_mort",
        long_name="HIV mortality without ART, children under 5",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children": 1},
        meaning="yearly HIV mortality of children under 5 not on treatment, by CD4 category, "
        "timing of infection and age",
        rules=(NonNegative(), _CHILD_RATE),
    ),
    Input(
        name="hc2_cd4_mort",
        long_name="HIV mortality without ART, children 5-14",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children": 2},
        meaning="the same for ages 5 to 14",
        rules=(NonNegative(), _CHILD_RATE),
    ),
    Input(
        name="hc1_cd4_prog",
        long_name="CD4 progression, children under 5",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children": 3},
        meaning="yearly rate of moving from category hm to hm + 1, children under 5",
        rules=(NonNegative(), _CHILD_RATE),
        read="categories {rows}",
    ),
    Input(
        name="hc2_cd4_prog",
        long_name="CD4 progression, children 5-14",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children": 4},
        meaning="the same for ages 5 to 14",
        rules=(NonNegative(), _CHILD_RATE),
        read="categories {rows}",
    ),
    Input(
        name="ctx_effect",
        long_name="effect of cotrimoxazole",
        units="1",
        scale="fraction",
        source=NATURAL,
        suspect={"children": 6, "cotrimoxazole": 3},
        meaning="proportional reduction of the HIV mortality of children not on treatment who "
        "receive cotrimoxazole",
        rules=(Range(0.0, 1.0),),
    ),
    Input(
        name="ctx_val",
        long_name="children on cotrimoxazole",
        units="people or 1",
        scale="count, or fraction 0-1 where ctx_val_is_percent of the next year is 1",
        source=PROGRAMME,
        suspect={"children": 5, "cotrimoxazole": 1},
        hiv_off=0.0,
        meaning="cotrimoxazole coverage: a number of children, or a share of those in need; the "
        "coverage of year t - 1 acts in year t, read as a number or a share by the "
        "ctx_val_is_percent of year t, not of t - 1; a coverage above the need is capped at it "
        "(it covers every child in need, no more)",
        rules=(ByFlag("ctx_val_is_percent", 1.0, 1), _BEFORE_START),
        read="year t - 1 for every projected year t (the last year is not read)",
    ),
    Input(
        name="hc_art_elig_age",
        long_name="age below which children are eligible",
        units="year",
        scale="age in years",
        source=PROGRAMME,
        meaning="children younger than this age are all eligible for treatment",
        rules=(Whole(0, 15),),
        base_year_checked=False,
    ),
    Input(
        name="hc_art_elig_cd4",
        long_name="CD4 eligibility threshold, children",
        units="1",
        scale="CD4 category index",
        source=PROGRAMME,
        meaning="a child at or above hc_art_elig_age is eligible when its CD4 category index is "
        "greater than this value",
        rules=(Finite(),),
        base_year_checked=False,
        valid="finite; -1: every category, 6 (under 5) or 5 (5-14) and above: none",
    ),
    Input(
        name="hc_art_mort_rr",
        long_name="relative mortality on ART, children",
        units="1",
        scale="multiplier",
        source=NATURAL,
        suspect={"children_on_art": 3},
        meaning="relative risk applied to the mortality of children on treatment",
        rules=(NonNegative(), _MULTIPLIER),
        read="duration stages {rows}, years after the ART start year",
    ),
    Input(
        name="hc1_art_mort",
        long_name="HIV mortality on ART, children under 5",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children_on_art": 1},
        meaning="yearly HIV mortality of children under 5 on treatment",
        rules=(NonNegative(), _CHILD_RATE),
    ),
    Input(
        name="hc2_art_mort",
        long_name="HIV mortality on ART, children 5-14",
        units="year-1",
        scale="rate per year",
        source=NATURAL,
        suspect={"children_on_art": 2},
        meaning="the same for ages 5 to 14",
        rules=(NonNegative(), _CHILD_RATE),
    ),
    Input(
        name="hc_art_isperc",
        long_name="hc_art_val is a share",
        units="1",
        scale="flag",
        source=PROGRAMME,
        suspect={"child_target": 2},
        hiv_off=0.0,
        meaning="1: hc_art_val of that year is a share of the children in need; 0: numbers",
        rules=(Flag(),),
    ),
    Input(
        name="hc_art_val",
        long_name="children on ART (target)",
        units="people or 1",
        scale="count, or fraction 0-1 where hc_art_isperc is 1",
        source=PROGRAMME,
        suspect={"children_on_art": 4, "child_target": 1},
        hiv_off=0.0,
        meaning="treatment target, all children (group 0) or by coarse age group (1 to 3, where "
        "hc_art_is_age_spec is 1): the starts of year Y are made once, to reach the mean of the "
        "values of Y - 1 and Y, so the state at the end of Y holds that mean less the year's "
        "deaths among the starts",
        rules=(ByFlag("hc_art_isperc", 1.0, 0), _BEFORE_START),
        read="years t and t - 1 for the years after the ART start year",
    ),
    Input(
        name="hc_art_init_dist",
        long_name="age weights of ART starts, children",
        units="1",
        scale="relative weight",
        source=NATURAL,
        meaning="relative weight of each age among the children starting treatment",
        rules=(NonNegative(),),
    ),
    Input(
        name="adult_cd4_dist",
        long_name="adult CD4 stage at 15",
        units="1",
        scale="share summing to 1 over cd4",
        source=NATURAL,
        meaning="share of the children of category j (5-14 scale) that enter each adult CD4 "
        "stage on turning 15",
        rules=(Share("cd4"),),
        valid="0 to 1, each hc2_cd4 column summing to 1",
    ),
    Input(
        name="fert_mult_by_age",
        long_name="fertility of untreated women with HIV, by age",
        units="1",
        scale="multiplier",
        source=NATURAL,
        suspect={"hiv_births": 3},
        meaning="fertility multiplier of women living with HIV not on treatment, by age",
        rules=(NonNegative(), _MULTIPLIER),
    ),
    Input(
        name="fert_mult_off_art",
        long_name="fertility of untreated women with HIV, by CD4",
        units="1",
        scale="multiplier",
        source=NATURAL,
        suspect={"hiv_births": 4},
        meaning="fertility multiplier of women living with HIV not on treatment, by CD4 stage",
        rules=(NonNegative(), _MULTIPLIER),
    ),
    Input(
        name="fert_mult_on_art",
        long_name="fertility of women on ART, by age",
        units="1",
        scale="multiplier",
        source=NATURAL,
        suspect={"hiv_births": 5},
        meaning="fertility multiplier of women on treatment, by age",
        rules=(NonNegative(), _MULTIPLIER),
    ),
    Input(
        name="total_fertility_rate",
        long_name="total fertility rate",
        units="1",
        scale="births per woman",
        source=COUNTRY,
        suspect={"hiv_births": 1},
        demographic=True,
        meaning="total fertility rate of the year (children per woman)",
        rules=(NonNegative(), MatchesSum("age_specific_fertility_rate", "mat_prev_input")),
        base_year_checked=False,
    ),
    Input(
        name="local_adj_factor",
        long_name="local fertility adjustment",
        units="1",
        scale="multiplier",
        source=COUNTRY,
        meaning="factor applied to every fertility multiplier",
        rules=(NonNegative(), _MULTIPLIER),
    ),
    Input(
        name="PMTCT",
        long_name="mothers on each prevention regimen",
        units="people or percent",
        scale="count, or percent 0-100 where PMTCT_input_is_percent is 1",
        source=PROGRAMME,
        hiv_off=0.0,
        meaning="mothers living with HIV on each prevention regimen: numbers of women, or "
        "percentages of the mothers",
        rules=(_PMTCT, PercentAsFraction(_PMTCT), _BEFORE_START),
        valid="count >= 0; percent 0 to 100 where flagged (not a fraction: 45, not 0.45)",
    ),
    Input(
        name="vertical_transmission_rate",
        long_name="transmission without prevention",
        units="1",
        scale="probability",
        source=NATURAL,
        meaning="share of children infected without prevention, by the mother's CD4 (rows 0: "
        "350+, 2: 200-349, 4: below 200, 7: newly infected): around delivery, and per month of "
        "breastfeeding",
        rules=(Range(0.0, 1.0),),
        read="rows {rows}",
    ),
    Input(
        name="PMTCT_transmission_rate",
        long_name="transmission under prevention",
        units="1",
        scale="probability",
        source=NATURAL,
        meaning="row 0: share of children infected under each regimen around delivery and per "
        "month of breastfeeding; row 4: share of a regimen's coverage that does not enter "
        "breastfeeding (delivery column), and the monthly breastfeeding transmission of "
        "regimens 3 to 6",
        rules=(Range(0.0, 1.0),),
        read="rows {rows}",
    ),
    Input(
        name="PMTCT_dropout",
        long_name="prevention dropout",
        units="1",
        scale="fraction (rows 0, 1); probability per month (rows 4, 5)",
        source=PROGRAMME,
        meaning="rows 0 and 1: share of the coverage of regimens 4 and 5 still on them at "
        "delivery; rows 4 and 5: monthly dropout of regimens 4 to 6 in months 0-11 and 12-35",
        rules=(Range(0.0, 1.0),),
        read="rows {rows}, every projected year",
    ),
    Input(
        name="PMTCT_input_is_percent",
        long_name="PMTCT is in percent",
        units="1",
        scale="flag",
        source=PROGRAMME,
        hiv_off=0.0,
        meaning="1: PMTCT of that year is in percent (0 to 100); 0: numbers",
        rules=(Flag(),),
        base_year_checked=False,
    ),
    Input(
        name="breastfeeding_duration_art",
        long_name="share weaned, mothers on prevention",
        units="1",
        scale="probability",
        source=COUNTRY,
        meaning="share of the children of mothers on a regimen no longer breastfed in each "
        "two-month interval",
        rules=(Range(0.0, 1.0),),
        base_year_checked=False,
    ),
    Input(
        name="breastfeeding_duration_no_art",
        long_name="share weaned, mothers not on prevention",
        units="1",
        scale="probability",
        source=COUNTRY,
        meaning="the same for mothers on no regimen",
        rules=(Range(0.0, 1.0),),
        base_year_checked=False,
    ),
    Input(
        name="mat_hiv_births",
        long_name="births to women living with HIV (input)",
        units="people",
        scale="count",
        source=COUNTRY,
        suspect={"hiv_births": 6},
        hiv_off=0.0,
        meaning="births to women living with HIV; replaces the computed number where "
        "mat_prev_input is 1",
        rules=(NonNegative(),),
    ),
    Input(
        name="mat_prev_input",
        long_name="births to women with HIV are input",
        units="1",
        scale="flag",
        source=COUNTRY,
        hiv_off=0.0,
        meaning="1: the births to women living with HIV and the CD4 shares of mothers of that "
        "year are inputs (mat_hiv_births, prop_lt200, prop_gte350); 0: computed",
        rules=(Flag(),),
        base_year_checked=False,
    ),
    Input(
        name="prop_lt200",
        long_name="share of mothers with CD4 below 200",
        units="1",
        scale="fraction",
        source=COUNTRY,
        meaning="input share of mothers with CD4 below 200",
        rules=(Range(0.0, 1.0),),
        valid="0 to 1; with prop_gte350 at most 1",
    ),
    Input(
        name="prop_gte350",
        long_name="share of mothers with CD4 350 or more",
        units="1",
        scale="fraction",
        source=COUNTRY,
        meaning="input share of mothers with CD4 of 350 or more",
        rules=(Range(0.0, 1.0), SumAtMost("prop_lt200", "mat_prev_input")),
    ),
    Input(
        name="incrate",
        long_name="incidence among women (unused)",
        units="year-1",
        scale="rate per year",
        source=COUNTRY,
        meaning="accepted and exposed, but read by no stage",
        rules=(NotRead(),),
    ),
    Input(
        name="ctx_val_is_percent",
        long_name="ctx_val is a share",
        units="1",
        scale="flag",
        source=PROGRAMME,
        suspect={"cotrimoxazole": 2},
        hiv_off=0.0,
        meaning="1: the ctx_val of the year before is a share (0 to 1) of the children in need; "
        "0: a number",
        rules=(Flag(),),
        base_year_checked=False,
    ),
    Input(
        name="hc_art_is_age_spec",
        long_name="child ART target is by age group",
        units="1",
        scale="flag",
        source=PROGRAMME,
        meaning="1: the treatment target of that year is given by coarse age group",
        rules=(Flag(),),
    ),
    Input(
        name="hc_age_coarse",
        long_name="coarse age group of each age",
        units="1",
        scale="group index",
        source=PROGRAMME,
        meaning="coarse age group (1 to 3) of each child age, for targets by age group",
        rules=(Whole(1, 3),),
        read="all entries, after the ART start year",
    ),
)

_PEOPLE = "people"

_OUTPUT_ROWS: Tuple[Output, ...] = (
    Output(
        name="p_total_pop",
        long_name="population",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="population at the end of the year, net of the year's HIV deaths",
    ),
    Output(
        name="births",
        long_name="births",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="births during the year",
    ),
    Output(
        name="p_total_pop_natural_deaths",
        long_name="deaths not from HIV",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="deaths from the survival probabilities, by age at the end of the year",
    ),
    Output(
        name="p_hiv_pop",
        long_name="people living with HIV",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="people living with HIV by single age, adults and children",
    ),
    Output(
        name="p_hiv_pop_natural_deaths",
        long_name="deaths not from HIV of people living with HIV",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="deaths of people living with HIV from the survival probabilities, by age at "
        "the end of the year",
    ),
    Output(
        name="h_hiv_adult",
        long_name="adults living with HIV not on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="adults living with HIV not on ART by CD4 stage",
    ),
    Output(
        name="h_art_adult",
        long_name="adults on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="adults on ART by time on ART and CD4 stage at the start of treatment",
    ),
    Output(
        name="h_hiv_deaths_no_art",
        long_name="HIV deaths of adults not on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of adults not on ART, summed over the sub-steps",
    ),
    Output(
        name="p_infections",
        long_name="new HIV infections",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="new HIV infections by single age: adults and children",
    ),
    Output(
        name="h_hiv_deaths_art",
        long_name="HIV deaths of adults on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of adults on ART",
    ),
    Output(
        name="h_art_initiation",
        long_name="adults starting ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="adults starting ART, by CD4 stage at the start",
    ),
    Output(
        name="p_hiv_deaths",
        long_name="HIV deaths",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths by single age: adults and children",
    ),
    Output(
        name="hc1_hiv_pop",
        long_name="children under 5 living with HIV not on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children aged 0 to 4 living with HIV not on treatment",
    ),
    Output(
        name="hc2_hiv_pop",
        long_name="children 5-14 living with HIV not on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children aged 5 to 14 living with HIV not on treatment",
    ),
    Output(
        name="hc1_art_pop",
        long_name="children under 5 on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children aged 0 to 4 on treatment",
    ),
    Output(
        name="hc2_art_pop",
        long_name="children 5-14 on ART",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children aged 5 to 14 on treatment",
    ),
    Output(
        name="hc1_noart_aids_deaths",
        long_name="HIV deaths of children under 5 not on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of children aged 0 to 4 not on treatment",
    ),
    Output(
        name="hc2_noart_aids_deaths",
        long_name="HIV deaths of children 5-14 not on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of children aged 5 to 14 not on treatment",
    ),
    Output(
        name="hc1_art_aids_deaths",
        long_name="HIV deaths of children under 5 on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of children aged 0 to 4 on treatment",
    ),
    Output(
        name="hc2_art_aids_deaths",
        long_name="HIV deaths of children 5-14 on ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="HIV deaths of children aged 5 to 14 on treatment",
    ),
    Output(
        name="hiv_births",
        long_name="births to women living with HIV",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="births to women living with HIV during the year",
    ),
    Output(
        name="hc_art_total",
        long_name="children on ART (unused)",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="written by no stage: zero in every result",
    ),
    Output(
        name="hc_art_init",
        long_name="children starting ART",
        units=_PEOPLE,
        timing=EVENTS_TIMING,
        meaning="children starting treatment, all children (0) and by coarse age group (1 to 3)",
    ),
    Output(
        name="hc_art_need_init",
        long_name="children eligible for ART not on it",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children not on treatment who are eligible for it, before the year's starts; "
        "ages 5 to 14 use CD4 categories 0 to 5 of the 5-14 scale",
    ),
    Output(
        name="ctx_need",
        long_name="children needing cotrimoxazole",
        units=_PEOPLE,
        timing=STATE_TIMING,
        meaning="children needing cotrimoxazole prophylaxis in the year",
    ),
    Output(
        name="ctx_mean",
        long_name="cotrimoxazole mortality multiplier",
        units="1",
        timing=STATE_TIMING,
        meaning="multiplier of the HIV mortality of children not on treatment that results "
        "from cotrimoxazole coverage (1: no effect)",
    ),
)

# The rows joined to the engine's tables, in record and argument order. A field without a
# row is left out (a test refuses both that and a row without a field).
_INPUT_ROWS = {row.name: row for row in _ROWS}
_READS = {
    read[0]: read
    for _, record in leaf_records("Parameters")
    for read in getattr(_core, record).reads
}
INPUTS: List[Input] = [
    _joined(_INPUT_ROWS[name], record, kind, dtype, dims, _READS[name])
    for _, record in leaf_records("Parameters")
    for name, kind, dtype, dims, _ in _table(record)
    if name in _INPUT_ROWS
]

_OUTPUT_ROWS_BY_NAME = {row.name: row for row in _OUTPUT_ROWS}
OUTPUTS: List[Output] = [
    replace(_OUTPUT_ROWS_BY_NAME[name], record=record, dims=tuple(dims))
    for _, record in leaf_records("State")
    for name, _, _, dims, _ in _table(record)
    if name in _OUTPUT_ROWS_BY_NAME
]

INPUT_SOURCE: Dict[str, str] = {f.name: f.source for f in INPUTS}
# Without an epidemic these take their `hiv_off` value: no infections, no programmes,
# nothing given as input.
HIV_OFF: Dict[str, float] = {f.name: f.hiv_off for f in INPUTS if f.hiv_off is not None}
# The fields of a demographic projection (no HIV).
DEMOGRAPHIC_FIELDS: Tuple[str, ...] = tuple(f.name for f in INPUTS if f.demographic)

# The fields of each record, in constructor order.
RECORDS: Dict[str, List[str]] = {
    record: [name for name, *_ in _table(record)] for _, record in leaf_records("Parameters")
}
STATE_RECORDS: Dict[str, List[str]] = {
    record: [name for name, *_ in _table(record)] for _, record in leaf_records("State")
}

_INPUTS_BY_NAME = {f.name: f for f in INPUTS}
_OUTPUTS_BY_NAME = {o.name: o for o in OUTPUTS}


def input_field(name: str) -> Input:
    """The `Input` of the input `name`."""
    return _INPUTS_BY_NAME[name]


def output_field(name: str) -> Output:
    """The `Output` of the state field `name`."""
    return _OUTPUTS_BY_NAME[name]


def extent(dim: str) -> int:
    """The number of entries along `dim` (every dimension but `year`, which has the
    projection's)."""
    size = DIMENSIONS[dim].size
    if size is None:
        raise ValueError(f"{dim} has the extent of the projection")
    return size


def labels(dim: str, years: Optional[Iterable[int]] = None) -> npt.NDArray[Any]:
    """The coordinate values of `dim` (the projection years for `year`)."""
    if dim == "year":
        if years is None:
            raise ValueError("the year coordinate needs the projection years")
        return np.asarray(list(years), dtype=np.int64)
    values = DIMENSIONS[dim].labels
    assert values is not None
    return np.asarray(values)


# Old names, kept for one release.
if TYPE_CHECKING:
    Field = Input
    InputText = Input
    OutputText = Output
_DEPRECATED = {
    "Field": "Input",
    "InputText": "Input",
    "OutputText": "Output",
    "INPUT_TEXT": "INPUTS",
    "OUTPUT_TEXT": "OUTPUTS",
}


def __getattr__(name: str) -> Any:
    if name not in _DEPRECATED:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    new = _DEPRECATED[name]
    warnings.warn(
        f"tessavon.fields.{name} is deprecated; use tessavon.fields.{new}"
        + (" (one row per field, with its words)" if name.endswith("_TEXT") else ""),
        DeprecationWarning,
        stacklevel=2,
    )
    if name == "INPUT_TEXT":
        return {f.name: f for f in INPUTS}
    if name == "OUTPUT_TEXT":
        return {o.name: o for o in OUTPUTS}
    return globals()[new]
