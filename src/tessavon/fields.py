"""Every input and output of the model, documented once.

The engine's tables (`_core.<Record>.fields`: name, kind, dtype, dimensions and extents of
every constructor argument) are the one source of structure: the records, their fields and
order, the kinds and dtypes, and each dimension's extent all come from them. This module adds
only what the engine cannot know, keyed by field name: long names, meanings, units, valid
ranges, the rules, which entries and years are read, and the labels of each dimension.

`INPUTS` holds one `Field` per constructor argument of the parameter records (the three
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

from dataclasses import dataclass, field
from dataclasses import fields as dataclass_fields
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union, cast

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
    NonNegative,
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

__all__ = ["Dimension", "Field", "Output", "InputText", "OutputText", "DIMENSIONS", "INPUTS",
           "OUTPUTS", "RECORDS", "STATE_RECORDS", "INPUT_TEXT", "OUTPUT_TEXT", "INPUT_SOURCE",
           "build_record", "record_arguments", "record_values", "leaf_records",
           "state_arrays", "make_state", "input_field", "output_field", "extent", "labels"]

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
    return [((name, *path), leaf) for name, kind, dtype, _, _ in rows if kind == "record"
            for path, leaf in leaf_records(dtype)]


def record_arguments(record: str, values: Mapping[str, Any]) -> List[Any]:
    """The constructor arguments of the record `record`, in order: each field's value from
    `values` (keyed by field name), each record it holds built from `values` in turn."""
    return [build_record(dtype, values) if kind == "record" else values[name]
            for name, kind, dtype, _, _ in _table(record)]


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
    return {name: np.zeros(cast(Tuple[int, ...], shape), order="F")
            for _, record in leaf_records("State") for name, _, _, _, shape in _table(record)}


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


def _dim(name: str, long_name: str, labels: Optional[Tuple[Union[int, str], ...]] = None,
         description: str = "") -> Dimension:
    return Dimension(name, _EXTENTS.get(name), long_name, labels, description)


def _ints(first: int, last: int) -> Tuple[int, ...]:
    return tuple(range(first, last + 1))


_DIMS = [
    _dim("year", "calendar year", None,
              "projection year; the first is the base year (step 0), each later one a "
              "projected year t = 1, 2, ..."),
    _dim("sex", "sex", ("male", "female")),
    _dim("age", "age in completed years", _ints(0, 80),
              "single ages 0 to 80; 80 is the open group 80 and over"),
    _dim("survival_age", "age reached at the end of the year", _ints(0, 81),
              "0: births of the year; 1 to 80: passage from age x - 1 to x; 81: the open "
              "group 80+ staying in it"),
    _dim("fertility_age", "age of the mother", _ints(15, 49), "single ages 15 to 49"),
    _dim("hiv_age", "age of adults living with HIV", _ints(15, 80),
              "adult HIV age groups, single ages 15 to 80 (80 = 80+)"),
    _dim("cd4", "adult CD4 stage (cells per microlitre)",
              ("500+", "350-499", "250-349", "200-249", "100-199", "50-99", "<50"),
              "from least (0) to most (6) advanced disease"),
    _dim("art_dur", "time on ART", ("0-5 months", "6-11 months", "12+ months"),
              "treatment-duration stages; children move on after six months and a year, adults "
              "at the rates 1 / h_art_stage_dur (the labels hold for durations of half a year)"),
    _dim("hc1_cd4", "CD4 percentage category, children under 5",
              ("30+%", "26-30%", "21-25%", "16-20%", "11-15%", "5-10%", "<5%"),
              "0 is the highest CD4"),
    _dim("hc2_cd4", "CD4 count category, children aged 5 to 14",
              ("1000+", "750-999", "500-749", "350-499", "200-349", "<200"),
              "0 is the highest CD4"),
    _dim("transmission", "timing of transmission to the child",
              ("perinatal", "bf 0-5 months", "bf 6-11 months", "bf 12-35 months"),
              "0 around delivery (and other routes), 1 to 3 breastfeeding (bf) in the months "
              "of the child's life given"),
    _dim("hc1_age", "age of children under 5", _ints(0, 4)),
    _dim("hc2_age", "age of children aged 5 to 14", _ints(5, 14)),
    _dim("child_age", "age of children", _ints(0, 14)),
    _dim("age_group", "coarse child age group", _ints(0, 3),
              "0 all children, 1 to 3 the groups that hc_age_coarse assigns"),
    _dim("regimen", "prevention regimen", _ints(0, 6),
              "0 and 1: courses for mothers with CD4 350+; 2 to 6 the other regimens"),
    _dim("vt_row", "mother's CD4 group (no prevention)", _ints(0, 7),
              "rows 0 CD4 350+, 2 CD4 200-349, 4 CD4 <200, 7 newly infected mothers are read"),
    _dim("pmtct_row", "row of PMTCT_transmission_rate", _ints(0, 4),
              "rows 0 and 4 are read"),
    _dim("dropout_row", "row of PMTCT_dropout", _ints(0, 5),
              "rows 0, 1 (coverage multipliers) and 4, 5 (monthly dropout) are read"),
    _dim("timing", "timing of transmission", ("delivery", "per month of breastfeeding")),
    _dim("bf_interval", "two-month breastfeeding interval (first month)",
              tuple(range(0, 36, 2)), "interval m covers months 2m and 2m + 1 of life"),
    _dim("one", "single value", (0,)),
]

DIMENSIONS: Dict[str, Dimension] = {d.name: d for d in _DIMS}


# Each field lists its rules (see `tessavon.rules`), checked over the entries its `where`
# lists (dimension -> indices read) and, on a year axis, over the projection years: all of
# them, or from the first projected year where `base_year_checked` is False (the model never
# reads the base year of those, so a data file may leave it empty).
Rules = Tuple[Rule, ...]


@dataclass(frozen=True)
class InputText:
    """What the engine's table cannot know of an input field: its words, its rules and the
    entries it reads."""

    long_name: str
    units: str  # CF-style: "1" for dimensionless, "year-1", "people", "percent", ...
    scale: str  # what kind of number: rate per year, probability, share, count, flag, ...
    valid: str  # the valid range, in words
    read: str  # which entries and years the model reads
    meaning: str
    rules: Rules = (Finite(),)
    where: Dict[str, Sequence[int]] = field(default_factory=dict)
    base_year_checked: bool = True


@dataclass(frozen=True)
class Field:
    """One constructor argument of a parameter record: its row of the engine's table
    (name, record, kind, dtype, dims) and its `InputText`."""

    name: str
    record: str
    kind: str  # "view", "owned", "int" or "float"
    dtype: str  # "float64" or "int32"
    dims: Tuple[str, ...]
    long_name: str
    units: str
    scale: str
    valid: str
    read: str
    meaning: str
    rules: Rules = (Finite(),)
    where: Dict[str, Sequence[int]] = field(default_factory=dict)
    base_year_checked: bool = True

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


@dataclass(frozen=True)
class OutputText:
    """What the engine's table cannot know of a state field."""

    long_name: str
    units: str
    timing: str  # "state at year end" or "events during the year"
    meaning: str


@dataclass(frozen=True)
class Output:
    """One state field, as it comes back from a run."""

    name: str
    record: str
    dims: Tuple[str, ...]
    long_name: str
    units: str
    timing: str
    meaning: str

    @property
    def shape(self) -> Tuple[int, ...]:
        """The extent of each dimension."""
        return tuple(int(DIMENSIONS[d].size) for d in self.dims)  # type: ignore[arg-type]


STATE_TIMING = "state at year end"
EVENTS_TIMING = "events during the year"

_EACH_YEAR = "every projected year t (the base year is not read)"
_NO_YEAR = "all entries, whatever the year"


def _f(name: str, long_name: str, units: str, scale: str, valid: str, read: str, meaning: str,
       rules: Union[Rule, Rules] = Finite(), where: Optional[Dict[str, Sequence[int]]] = None,
       base: bool = True) -> Tuple[str, InputText]:
    return name, InputText(long_name, units, scale, valid, read, meaning,
                           rules if isinstance(rules, tuple) else (rules,), dict(where or {}),
                           base)


def _o(name: str, long_name: str, units: str, timing: str,
       meaning: str) -> Tuple[str, OutputText]:
    return name, OutputText(long_name, units, timing, meaning)


# Plausibility: legal values that cannot be what a modeller meant.
_PER_100 = "is it per 100 person-years (percent)? Rates are per person-year (0.45, not 45)"
_SUB_STEP = PerSubStep(_PER_100)
_DURATION = PerSubStep("is it in months? Durations are in years (0.5 for six months)",
                       inverse=True)
_CHILD_RATE = AtMost(1.0, "the child stages apply it each year as a proportion of the "
                     "children, so above 1 they go below zero: " + _PER_100,
                     "a yearly proportion above 1 leaves fewer than no children")
_INCIDENCE = AtMost(1.0, "above 1 a year more than every HIV-negative adult is infected: is "
                    "it in percent? (0.02, not 2)", "a yearly proportion infected above 1 "
                    "leaves fewer than no HIV-negative adults")
_ASFR = (AtMost(1.0, "more than 1 child per woman a year: is it per 1,000 women? (0.15, "
                "not 150)", "no population has more than one birth per woman a year"),
         AtMost(0.5, "above 0.5 children per woman a year no population has been seen: is it "
                "per 1,000 women, or the total fertility rate?", "above 0.5 children per "
                "woman a year is higher than any population has had", warn=True))
_SURVIVAL = AtLeast(0.5, (("survival_age", tuple(range(1, 61))),),
                    "survival below 0.5 at ages 1 to 60 is likely a death probability (give "
                    "1 - q)", "no population loses half of an age between 1 and 60 in a year")
_NATIONAL = TotalAtLeast(10_000, "a national population below 10,000 is likely in thousands; "
                         "every count (base_pop, net_migration, the programme numbers) is in "
                         "people")
_PMTCT = ByFlag("PMTCT_input_is_percent", 100.0, 0)
_MULTIPLIER = AtMost(100.0, "a multiplier above 100 is likely a percent or a slip",
                     "no rate ratio between groups of the same country reaches 100",
                     warn=True)

INPUT_TEXT: Dict[str, InputText] = dict([
    # ---- Options
    _f("hts_per_year", "adult HIV sub-steps per year", "year-1",
       "count", "at least 1 and at most 1000; below 4 the explicit sub-steps may become "
       "unstable (warning)",
       _NO_YEAR, "number of explicit (Euler) sub-steps of the adult HIV model in each year; "
       "each applies its rates times dt = 1 / hts_per_year",
       (Whole(1, 2**31 - 1),
        AtMost(1000, "it must be at most 1000",
               "the engine refuses more: a call would hold the interpreter for minutes"),
        FewSubSteps())),
    _f("ts_art_start", "first treatment step", "1",
       "projection step (index into year)",
       "0 or more (the number of projection years or more: no treatment in them)",
       _NO_YEAR, "projection step, counted from the base year (step 0; step t is the base "
       "year + t), from which adults start treatment; adults on ART age, and the child "
       "treatment stages run, from the step after it", (Whole(0, None), TreatmentStep())),
    _f("hAG_15plus", "adult HIV age groups counted for ART", "1", "count",
       "66", _NO_YEAR, "number of adult HIV age groups counted in the ART "
       "totals and initiations; all 66 groups (ages 15 to 80+)", Whole(66, 66)),
    # ---- Demography
    _f("base_pop", "population of the base year", "people",
       "count", ">= 0", "all ages and sexes; read once, for the first projection year",
       "population at the end of the base year (step 0) by single age and sex",
       (NonNegative(), _NATIONAL)),
    _f("survival_probability",
       "probability of surviving the year", "1", "probability", "0 to 1", _EACH_YEAR,
       "survival_age 0: share of the year's births alive at its end; 1 to 80: probability "
       "that a person aged x - 1 at the start of the year survives it (and is then aged x); "
       "81: probability that a person in the open group 80+ survives the year; survival "
       "from causes other than HIV, since the model takes the HIV deaths out itself: a life "
       "table that includes them counts them twice (docs/own_country.md)",
       (Range(0.0, 1.0), _SURVIVAL), base=False),
    _f("net_migration", "net migrants",
       "people", "count (negative: net emigration)", "finite", _EACH_YEAR,
       "net number of migrants during the year, by age at the end of the year",
       Finite(), base=False),
    _f("age_specific_fertility_rate",
       "age-specific fertility rate", "year-1", "births per woman per year", ">= 0", _EACH_YEAR,
       "births per woman of each single age 15 to 49 during the year; the child model uses "
       "only its age pattern (relative to its sum)", (NonNegative(), *_ASFR), base=False),
    _f("births_sex_prop", "sex ratio of births", "1",
       "share summing to 1 over sex", "0 to 1, summing to 1 over sex", _EACH_YEAR,
       "share of the year's births that are of each sex", Share("sex"), base=False),
    # ---- Incidence
    _f("total_rate", "adult HIV incidence rate", "year-1",
       "rate per year", ">= 0", _EACH_YEAR,
       "infections per year per HIV-negative person aged 15 to 49 (both sexes), applied to "
       "the population at the start of the year", (NonNegative(), _INCIDENCE), base=False),
    _f("relative_risk_age",
       "relative incidence by age", "1", "relative risk (multiplier)", ">= 0", _EACH_YEAR,
       "relative incidence of each single age 15 to 80+ and sex; the ages 15 to 49 are "
       "weighted so that the rate of the reference ages is total_rate",
       (NonNegative(), _MULTIPLIER), base=False),
    _f("relative_risk_sex", "female to male incidence ratio", "1",
       "rate ratio", ">= 0", _EACH_YEAR,
       "ratio of the incidence of women to that of men", (NonNegative(), _MULTIPLIER), base=False),
    _f("transmission_rate", "HIV transmission rate", "year-1",
       "rate per year", ">= 0 (0: incidence is total_rate alone)", _EACH_YEAR,
       "incidence from the epidemic itself: the year's incidence rate of the reference ages "
       "15 to 49 is total_rate + transmission_rate x (P - A + "
       "relative_infectiousness_art x A) / N, with N the population aged 15 to 49, P those "
       "of them living with HIV and A those of them on ART, all at the start of the year "
       "(so r is the incidence rate at a prevalence of 1 with nobody on ART). With it, "
       "treatment prevents infections, and total_rate seeds the epidemic. Inputs without it "
       "take 0",
       NonNegative(), base=False),
    _f("relative_infectiousness_art", "relative infectiousness on ART", "1",
       "multiplier", "0 to 1", _NO_YEAR,
       "infectiousness of an adult on ART relative to one not on ART, in the transmission "
       "term (read only where transmission_rate is above 0). A randomised trial found 96 % "
       "fewer linked transmissions on early treatment (hazard ratio 0.04, 95 % CI 0.01 to "
       "0.27; Cohen et al. 2011, N Engl J Med 365:493-505); the default 0.1 lies within "
       "that interval and allows for the adults on ART of a national programme who are "
       "not virally suppressed; inputs without it take 0.1", Range(0.0, 1.0)),
    # ---- NaturalHistory
    _f("cd4_mortality",
       "HIV mortality without ART", "year-1", "rate per year", ">= 0", "all entries",
       "yearly HIV mortality rate of untreated adults by CD4 stage, age and sex",
       (NonNegative(), _SUB_STEP)),
    _f("cd4_progression",
       "CD4 progression rate", "year-1", "rate per year", ">= 0",
       "CD4 stages 0 to 5 (the last stage does not progress)",
       "yearly rate of moving from CD4 stage hm to hm + 1, untreated adults",
       (NonNegative(), _SUB_STEP),
       {"cd4": range(6)}),
    _f("cd4_initial_distribution",
       "CD4 stage at infection", "1", "share summing to 1 over cd4",
       "0 to 1, summing to 1 over cd4", "all entries",
       "share of the new infections of each age and sex that enter each CD4 stage",
       Share("cd4")),
    _f("scale_cd4_mortality", "scale untreated mortality", "1",
       "flag", "0 or 1", _NO_YEAR, "1: once treatment has started, untreated HIV mortality "
       "in the eligible stages is scaled by the share still untreated", Flag()),
    # ---- Art
    _f("idx_hm_elig", "ART eligibility threshold", "1", "CD4 stage index",
       "whole number >= 0; 7 or more: nobody eligible", _EACH_YEAR,
       "adults in CD4 stages with an index at or above this value are eligible for ART "
       "(0: everybody living with HIV)", Whole(0, 2**31 - 1), base=False),
    _f("mortality", "HIV mortality on ART",
       "year-1", "rate per year", ">= 0", "all entries, from the ART start year",
       "yearly HIV mortality rate on ART by time on ART, CD4 stage at the start of "
       "treatment, age and sex", (NonNegative(), _SUB_STEP)),
    _f("mortaility_time_rate_ratio",
       "trend in mortality on ART", "1", "multiplier", ">= 0",
       "years from the ART start year on",
       "multiplier of the mortality on ART of each duration stage in the year (the name's "
       "spelling is the field's)", (NonNegative(), _MULTIPLIER)),
    _f("dropout", "ART dropout rate", "year-1", "rate per year", ">= 0",
       "years from the ART start year on",
       "yearly rate of stopping ART; leavers return untreated in the same CD4 stage",
       (NonNegative(), _SUB_STEP)),
    _f("adults_on_art", "adults on ART (programme input)",
       "people or 1", "count, or fraction 0-1 where adults_on_art_is_percent is 1",
       "count >= 0; fraction 0 to 1 where flagged (not percent: 0.82, not 82)",
       "years t - 2 to t in the years from the ART start year on",
       "treatment target: a number of adults of each sex on ART, or, where "
       "adults_on_art_is_percent is 1, coverage as a fraction of the eligible and treated "
       "adults; the target moves linearly between consecutive years, reaching a year's "
       "value at the middle of the next year, so the state at the end of year Y holds the "
       "mean of the values of Y - 1 and Y",
       (ByFlag("adults_on_art_is_percent", 1.0, 0), BeforeStart())),
    _f("adults_on_art_is_percent",
       "adults_on_art is a coverage", "1", "flag", "0 or 1",
       "years t - 2 to t in the years from the ART start year on",
       "1: adults_on_art of that sex and year is a fraction 0 to 1; 0: a number of people",
       Flag()),
    _f("h_art_stage_dur", "duration of ART stages", "year",
       "years", "> 0 for stages 0 and 1", "stages 0 and 1 (the last stage has none)",
       "mean time in years spent in treatment-duration stages 0 and 1",
       (Range(1e-300, None), _DURATION),
       {"art_dur": range(2)}),
    _f("initiation_mortality_weight",
       "weight of expected mortality in ART allocation", "1", "fraction", "0 to 1", _NO_YEAR,
       "share of the adults starting ART allocated in proportion to expected HIV deaths; "
       "the rest goes in proportion to the eligible population", Range(0.0, 1.0)),
    # ---- Children
    _f("hc_nosocomial", "child infections through other routes",
       "people", "count", ">= 0", "years after the ART start year",
       "children infected through other routes during the year, spread evenly over ages 0 "
       "to 4 and both sexes", NonNegative()),
    _f("hc1_cd4_dist", "CD4 category at infection, children",
       "1", "share summing to 1 over hc1_cd4", "0 to 1, summing to 1", "all entries",
       "CD4 distribution of newly infected children, all routes", Share("hc1_cd4")),
    _f("hc_cd4_transition",
       "CD4 category on turning 5", "1", "share summing to 1 over hc2_cd4",
       "0 to 1, each hc1_cd4 column summing to 1", "all entries",
       "share of the children of under-5 category hm1 that fall in 5-14 category hm2 at age 5",
       Share("hc2_cd4")),
    _f("hc1_cd4_mort",
       "HIV mortality without ART, children under 5", "year-1", "rate per year", ">= 0",
       "all entries", "yearly HIV mortality of children under 5 not on treatment, by CD4 "
       "category, timing of infection and age", (NonNegative(), _CHILD_RATE)),
    _f("hc2_cd4_mort",
       "HIV mortality without ART, children 5-14", "year-1", "rate per year", ">= 0",
       "all entries", "the same for ages 5 to 14", (NonNegative(), _CHILD_RATE)),
    _f("hc1_cd4_prog", "CD4 progression, children under 5",
       "year-1", "rate per year", ">= 0", "categories 0 to 5",
       "yearly rate of moving from category hm to hm + 1, children under 5",
       (NonNegative(), _CHILD_RATE),
       {"hc1_cd4": range(6)}),
    _f("hc2_cd4_prog", "CD4 progression, children 5-14",
       "year-1", "rate per year", ">= 0", "categories 0 to 4",
       "the same for ages 5 to 14", (NonNegative(), _CHILD_RATE), {"hc2_cd4": range(5)}),
    _f("ctx_effect", "effect of cotrimoxazole", "1", "fraction",
       "0 to 1", _NO_YEAR, "proportional reduction of the HIV mortality of children not on "
       "treatment who receive cotrimoxazole", Range(0.0, 1.0)),
    _f("ctx_val", "children on cotrimoxazole", "people or 1",
       "count, or fraction 0-1 where ctx_val_is_percent of the next year is 1",
       "count >= 0; fraction 0 to 1 where the next year is flagged",
       "year t - 1 for every projected year t (the last year is not read)",
       "cotrimoxazole coverage: a number of children, or a share of those in need; "
       "the coverage of year t - 1 acts in year t, read as a number or a share by the "
       "ctx_val_is_percent of year t, not of t - 1; a coverage above the need is capped at "
       "it (it covers every child in need, no more)",
       (ByFlag("ctx_val_is_percent", 1.0, 1), BeforeStart())),
    _f("hc_art_elig_age", "age below which children are eligible",
       "year", "age in years", "whole number 0 to 15", _EACH_YEAR,
       "children younger than this age are all eligible for treatment", Whole(0, 15), base=False),
    _f("hc_art_elig_cd4",
       "CD4 eligibility threshold, children", "1", "CD4 category index",
       "finite; -1: every category, 6 (under 5) or 5 (5-14) and above: none", _EACH_YEAR,
       "a child at or above hc_art_elig_age is eligible when its CD4 category index is "
       "greater than this value", Finite(), base=False),
    _f("hc_art_mort_rr",
       "relative mortality on ART, children", "1", "multiplier", ">= 0",
       "duration stages 0 and 2, years after the ART start year",
       "relative risk applied to the mortality of children on treatment",
       (NonNegative(), _MULTIPLIER),
       {"art_dur": (0, 2)}),
    _f("hc1_art_mort",
       "HIV mortality on ART, children under 5", "year-1", "rate per year", ">= 0",
       "all entries",
       "yearly HIV mortality of children under 5 on treatment", (NonNegative(), _CHILD_RATE)),
    _f("hc2_art_mort",
       "HIV mortality on ART, children 5-14", "year-1", "rate per year", ">= 0",
       "all entries", "the same for ages 5 to 14", (NonNegative(), _CHILD_RATE)),
    _f("hc_art_isperc", "hc_art_val is a share", "1", "flag", "0 or 1",
       "years t and t - 1 for the years after the ART start year",
       "1: hc_art_val of that year is a share of the children in need; 0: numbers",
       Flag()),
    _f("hc_art_val", "children on ART (target)",
       "people or 1", "count, or fraction 0-1 where hc_art_isperc is 1",
       "count >= 0; fraction 0 to 1 where flagged",
       "years t and t - 1 for the years after the ART start year",
       "treatment target, all children (group 0) or by coarse age group (1 to 3, where "
       "hc_art_is_age_spec is 1): the starts of year Y are made once, to reach the mean of "
       "the values of Y - 1 and Y, so the state at the end of Y holds that mean less the "
       "year's deaths among the starts",
       (ByFlag("hc_art_isperc", 1.0, 0), BeforeStart())),
    _f("hc_art_init_dist",
       "age weights of ART starts, children", "1", "relative weight", ">= 0",
       "years after the ART start year", "relative weight of each age among the children "
       "starting treatment", NonNegative()),
    _f("adult_cd4_dist", "adult CD4 stage at 15", "1",
       "share summing to 1 over cd4", "0 to 1, each hc2_cd4 column summing to 1",
       "all entries", "share of the children of category j (5-14 scale) that enter each "
       "adult CD4 stage on turning 15", Share("cd4")),
    _f("fert_mult_by_age",
       "fertility of untreated women with HIV, by age", "1", "multiplier", ">= 0",
       "all entries", "fertility multiplier of women living with HIV not on treatment, "
       "by age", (NonNegative(), _MULTIPLIER)),
    _f("fert_mult_off_art",
       "fertility of untreated women with HIV, by CD4", "1", "multiplier", ">= 0",
       "all entries", "fertility multiplier of women living with HIV not on treatment, "
       "by CD4 stage", (NonNegative(), _MULTIPLIER)),
    _f("fert_mult_on_art",
       "fertility of women on ART, by age", "1", "multiplier", ">= 0", "all entries",
       "fertility multiplier of women on treatment, by age", (NonNegative(), _MULTIPLIER)),
    _f("total_fertility_rate", "total fertility rate",
       "1", "births per woman", ">= 0", _EACH_YEAR,
       "total fertility rate of the year (children per woman)", (NonNegative(),
       MatchesSum("age_specific_fertility_rate", "mat_prev_input")), base=False),
    _f("local_adj_factor", "local fertility adjustment", "1",
       "multiplier", ">= 0", _NO_YEAR, "factor applied to every fertility multiplier",
       (NonNegative(), _MULTIPLIER)),
    _f("PMTCT", "mothers on each prevention regimen",
       "people or percent", "count, or percent 0-100 where PMTCT_input_is_percent is 1",
       "count >= 0; percent 0 to 100 where flagged (not a fraction: 45, not 0.45)",
       _EACH_YEAR, "mothers living with HIV on each prevention regimen: numbers of women, "
       "or percentages of the mothers",
       (_PMTCT, PercentAsFraction(_PMTCT), BeforeStart())),
    _f("vertical_transmission_rate",
       "transmission without prevention", "1", "probability", "0 to 1",
       "rows 0, 2, 4 and 7",
       "share of children infected without prevention, by the mother's CD4 (rows 0: 350+, "
       "2: 200-349, 4: below 200, 7: newly infected): around delivery, and per month of "
       "breastfeeding", Range(0.0, 1.0), {"vt_row": (0, 2, 4, 7)}),
    _f("PMTCT_transmission_rate",
       "transmission under prevention", "1", "probability", "0 to 1", "rows 0 and 4",
       "row 0: share of children infected under each regimen around delivery and per "
       "month of breastfeeding; row 4: share of a regimen's coverage that does not enter "
       "breastfeeding (delivery column), and the monthly breastfeeding transmission of "
       "regimens 3 to 6", Range(0.0, 1.0), {"pmtct_row": (0, 4)}),
    _f("PMTCT_dropout", "prevention dropout", "1",
       "fraction (rows 0, 1); probability per month (rows 4, 5)", "0 to 1",
       "rows 0, 1, 4 and 5, every projected year",
       "rows 0 and 1: share of the coverage of regimens 4 and 5 still on them at delivery; "
       "rows 4 and 5: monthly dropout of regimens 4 to 6 in months 0-11 and 12-35",
       Range(0.0, 1.0), {"dropout_row": (0, 1, 4, 5)}),
    _f("PMTCT_input_is_percent", "PMTCT is in percent", "1", "flag",
       "0 or 1", _EACH_YEAR, "1: PMTCT of that year is in percent (0 to 100); 0: numbers",
       Flag(), base=False),
    _f("breastfeeding_duration_art",
       "share weaned, mothers on prevention", "1", "probability", "0 to 1", _EACH_YEAR,
       "share of the children of mothers on a regimen no longer breastfed in each two-month "
       "interval", Range(0.0, 1.0), base=False),
    _f("breastfeeding_duration_no_art",
       "share weaned, mothers not on prevention", "1", "probability", "0 to 1", _EACH_YEAR,
       "the same for mothers on no regimen", Range(0.0, 1.0), base=False),
    _f("mat_hiv_births", "births to women living with HIV (input)",
       "people", "count", ">= 0", "every projected year where mat_prev_input is 1",
       "births to women living with HIV; replaces the computed number where mat_prev_input "
       "is 1", NonNegative()),
    _f("mat_prev_input", "births to women with HIV are input", "1",
       "flag", "0 or 1", _EACH_YEAR, "1: the births to women living with HIV and the CD4 "
       "shares of mothers of that year are inputs (mat_hiv_births, prop_lt200, "
       "prop_gte350); 0: computed", Flag(), base=False),
    _f("prop_lt200", "share of mothers with CD4 below 200", "1",
       "fraction", "0 to 1; with prop_gte350 at most 1",
       "every projected year where mat_prev_input is 1",
       "input share of mothers with CD4 below 200", Range(0.0, 1.0)),
    _f("prop_gte350", "share of mothers with CD4 350 or more", "1",
       "fraction", "0 to 1; with prop_lt200 at most 1",
       "every projected year where mat_prev_input is 1",
       "input share of mothers with CD4 of 350 or more",
       (Range(0.0, 1.0), SumAtMost("prop_lt200", "mat_prev_input"))),
    _f("incrate", "incidence among women (unused)", "year-1",
       "rate per year", "any (not read)", "never read",
       "accepted and exposed, but read by no stage", NotRead()),
    _f("ctx_val_is_percent", "ctx_val is a share", "1", "flag", "0 or 1",
       _EACH_YEAR, "1: the ctx_val of the year before is a share (0 to 1) of the children in "
       "need; 0: a number", Flag(), base=False),
    _f("hc_art_is_age_spec", "child ART target is by age group", "1",
       "flag", "0 or 1", "years t and t - 1 for the years after the ART start year",
       "1: the treatment target of that year is given by coarse age group", Flag()),
    _f("hc_age_coarse", "coarse age group of each age",
       "1", "group index", "whole number 1 to 3", "all entries, after the ART start year",
       "coarse age group (1 to 3) of each child age, for targets by age group",
       Whole(1, 3)),
])

_PEOPLE = "people"

OUTPUT_TEXT: Dict[str, OutputText] = dict([
    _o("p_total_pop", "population", _PEOPLE, STATE_TIMING,
           "population at the end of the year, net of the year's HIV deaths"),
    _o("births", "births", _PEOPLE, EVENTS_TIMING,
           "births during the year"),
    _o("p_total_pop_natural_deaths", "deaths not from HIV",
           _PEOPLE, EVENTS_TIMING,
           "deaths from the survival probabilities, by age at the end of the year"),
    _o("p_hiv_pop", "people living with HIV", _PEOPLE,
           STATE_TIMING, "people living with HIV by single age, adults and children"),
    _o("p_hiv_pop_natural_deaths",
           "deaths not from HIV of people living with HIV", _PEOPLE, EVENTS_TIMING,
           "deaths of people living with HIV from the survival probabilities, by age at "
           "the end of the year"),
    _o("h_hiv_adult", "adults living with HIV not on ART",
           _PEOPLE, STATE_TIMING, "adults living with HIV not on ART by CD4 stage"),
    _o("h_art_adult", "adults on ART",
           _PEOPLE, STATE_TIMING,
           "adults on ART by time on ART and CD4 stage at the start of treatment"),
    _o("h_hiv_deaths_no_art",
           "HIV deaths of adults not on ART", _PEOPLE, EVENTS_TIMING,
           "HIV deaths of adults not on ART, summed over the sub-steps"),
    _o("p_infections", "new HIV infections", _PEOPLE,
           EVENTS_TIMING, "new HIV infections by single age: adults and children"),
    _o("h_hiv_deaths_art",
           "HIV deaths of adults on ART", _PEOPLE, EVENTS_TIMING, "HIV deaths of adults on ART"),
    _o("h_art_initiation", "adults starting ART",
           _PEOPLE, EVENTS_TIMING, "adults starting ART, by CD4 stage at the start"),
    _o("p_hiv_deaths", "HIV deaths", _PEOPLE, EVENTS_TIMING,
           "HIV deaths by single age: adults and children"),
    _o("hc1_hiv_pop",
           "children under 5 living with HIV not on ART", _PEOPLE, STATE_TIMING,
           "children aged 0 to 4 living with HIV not on treatment"),
    _o("hc2_hiv_pop",
           "children 5-14 living with HIV not on ART", _PEOPLE, STATE_TIMING,
           "children aged 5 to 14 living with HIV not on treatment"),
    _o("hc1_art_pop",
           "children under 5 on ART", _PEOPLE, STATE_TIMING, "children aged 0 to 4 on treatment"),
    _o("hc2_art_pop",
           "children 5-14 on ART", _PEOPLE, STATE_TIMING, "children aged 5 to 14 on treatment"),
    _o("hc1_noart_aids_deaths",
           "HIV deaths of children under 5 not on ART", _PEOPLE, EVENTS_TIMING,
           "HIV deaths of children aged 0 to 4 not on treatment"),
    _o("hc2_noart_aids_deaths",
           "HIV deaths of children 5-14 not on ART", _PEOPLE, EVENTS_TIMING,
           "HIV deaths of children aged 5 to 14 not on treatment"),
    _o("hc1_art_aids_deaths",
           "HIV deaths of children under 5 on ART", _PEOPLE, EVENTS_TIMING,
           "HIV deaths of children aged 0 to 4 on treatment"),
    _o("hc2_art_aids_deaths",
           "HIV deaths of children 5-14 on ART", _PEOPLE, EVENTS_TIMING,
           "HIV deaths of children aged 5 to 14 on treatment"),
    _o("hiv_births", "births to women living with HIV", _PEOPLE,
           EVENTS_TIMING, "births to women living with HIV during the year"),
    _o("hc_art_total", "children on ART (unused)", _PEOPLE,
           STATE_TIMING, "written by no stage: zero in every result"),
    _o("hc_art_init", "children starting ART", _PEOPLE,
           EVENTS_TIMING, "children starting treatment, all children (0) and by coarse age "
           "group (1 to 3)"),
    _o("hc_art_need_init",
           "children eligible for ART not on it", _PEOPLE, STATE_TIMING,
           "children not on treatment who are eligible for it, before the year's starts; "
           "ages 5 to 14 use CD4 categories 0 to 5 of the 5-14 scale"),
    _o("ctx_need", "children needing cotrimoxazole", _PEOPLE,
           STATE_TIMING, "children needing cotrimoxazole prophylaxis in the year"),
    _o("ctx_mean", "cotrimoxazole mortality multiplier", "1",
           STATE_TIMING, "multiplier of the HIV mortality of children not on treatment that "
           "results from cotrimoxazole coverage (1: no effect)"),
])

# The tables joined: every field of the engine with its words. A field without them is left
# out (a test refuses both that and words without a field).
INPUTS: List[Field] = [
    Field(name, record, kind, dtype, tuple(dims),
          **{t.name: getattr(INPUT_TEXT[name], t.name) for t in dataclass_fields(InputText)})
    for _, record in leaf_records("Parameters")
    for name, kind, dtype, dims, _ in _table(record) if name in INPUT_TEXT]

OUTPUTS: List[Output] = [
    Output(name, record, tuple(dims), *(getattr(OUTPUT_TEXT[name], t.name)
                                        for t in dataclass_fields(OutputText)))
    for _, record in leaf_records("State")
    for name, _, _, dims, _ in _table(record) if name in OUTPUT_TEXT]

# The fields of each record, in constructor order.
RECORDS: Dict[str, List[str]] = {record: [name for name, *_ in _table(record)]
                                 for _, record in leaf_records("Parameters")}
STATE_RECORDS: Dict[str, List[str]] = {record: [name for name, *_ in _table(record)]
                                       for _, record in leaf_records("State")}

_INPUTS_BY_NAME = {f.name: f for f in INPUTS}
_OUTPUTS_BY_NAME = {o.name: o for o in OUTPUTS}


def input_field(name: str) -> Field:
    """The `Field` of the input `name`."""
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


# ---------------------------------------------------------------------------------------
# Where each input comes from, for a modeller setting up a country:
#   COUNTRY      the country's own data (demography, the epidemic, infant feeding);
#   NATURAL      natural history and model settings: keep them unless better data exist;
#   PROGRAMME    programme series timed by calendar year (treatment, prevention,
#                cotrimoxazole, eligibility), given as counts or as coverage where flagged.
COUNTRY = "country data"
NATURAL = "natural history"
PROGRAMME = "programme"

_COUNTRY_FIELDS = (
    "base_pop", "survival_probability", "net_migration", "age_specific_fertility_rate",
    "births_sex_prop", "total_fertility_rate", "total_rate", "relative_risk_age",
    "relative_risk_sex", "transmission_rate", "hc_nosocomial", "local_adj_factor", "breastfeeding_duration_art",
    "breastfeeding_duration_no_art", "mat_hiv_births", "mat_prev_input", "prop_lt200",
    "prop_gte350", "incrate")
_PROGRAMME_FIELDS = (
    "ts_art_start", "idx_hm_elig", "dropout", "adults_on_art", "adults_on_art_is_percent",
    "ctx_val", "ctx_val_is_percent", "hc_art_elig_age", "hc_art_elig_cd4", "hc_art_isperc",
    "hc_art_val", "hc_art_is_age_spec", "hc_age_coarse", "PMTCT", "PMTCT_input_is_percent",
    "PMTCT_dropout")

INPUT_SOURCE: Dict[str, str] = {
    f.name: (COUNTRY if f.name in _COUNTRY_FIELDS else
             PROGRAMME if f.name in _PROGRAMME_FIELDS else NATURAL) for f in INPUTS}
