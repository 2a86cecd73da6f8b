"""A default natural history of HIV from published cohorts, and the cohort figures it meets.

`natural_history()` returns every natural-history input (the CD4 distribution at
infection, progression and mortality without treatment by age and sex, mortality on
treatment by CD4 stage at its start and by its duration, the children's progression and
mortality, transmission to children by regimen and by the mother's CD4) as a labelled
Dataset; `country_inputs` takes from it every natural-history field its epidemic does not
give. `cohort_figures(inputs)`
measures, through the model's own projections, what a set of inputs implies for the
published cohort figures below, beside those figures.

The values that the figures anchor were chosen by `scripts/choose_natural_history.py`
(docs/natural_history.md says how); the others say where they come from beside them. The
example country (`tessavon.example`) keeps its own, illustrative, values.

The cohorts are measured as a cohort study follows them: a pulse of infections in 1971 at
single ages (relative risk 1 there, 0 elsewhere), no treatment, prevention, cotrimoxazole
or migration, other causes of death at 6 per 1,000 a year among adults (the rate of the
HIV-negative miners of Glynn et al.) and none among children (the HIV part of a child
cohort's deaths). A state at the end of year k after the pulse has been infected
k + (n - 1) / (2 n) years on average (n sub-steps a year: infections enter at the end of
each sub-step of the pulse year).
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon import example
from tessavon._typing import Floats as Array
from tessavon.datasets import coordinate, inputs_to_dataset, variable_attrs
from tessavon.exceptions import InputError
from tessavon.fields import INPUTS, NATURAL, input_field
from tessavon.many import project_many

__all__ = ["NATURAL_HISTORY_FIELDS", "cohort_figures", "natural_history"]

# Every input that describes the disease rather than a country or a programme.
# Model settings are natural history by source but are no property of the virus.
_SETTINGS = ("hts_per_year", "hAG_15plus")
NATURAL_HISTORY_FIELDS = tuple(
    f.name for f in INPUTS if f.source == NATURAL and f.name not in _SETTINGS
)

# ---------------------------------------------------------------------------------------
# The chosen values. Adult CD4 stages: 500+, 350-499, 250-349, 200-249, 100-199, 50-99,
# under 50. Men and women alike (Todd et al. 2007 found survival similar by sex once age
# is allowed for).

# Untreated adults, at age 30: chosen by scripts/choose_natural_history.py against the
# figures of `FIGURES`. The share entering above 500 sets the rest of the entry mix.
ENTRY_ABOVE_500 = 0.68
ENTRY_BELOW_500_MIX = np.array([0.75, 0.20, 0.05])  # of the rest: 350-499, 250-349, 200-249
PROGRESSION = np.array([0.248, 0.371, 0.305, 0.631, 0.337, 0.683])  # a year, hm to hm + 1
MORTALITY = np.array([0.0028, 0.0139, 0.0277, 0.0301, 0.0812, 0.249, 0.852])  # a year
# Multiplier of untreated progression and mortality by age at 20, 30, 40, 47 and 60,
# log-linear between them and held beyond (60 continues the slope of 40 to 47).
AGE_KNOTS = np.array([20.0, 30.0, 40.0, 47.0, 60.0])
AGE_MULTIPLIER = np.array([0.929, 1.0, 1.01, 1.43, 2.73])

# Mortality on treatment a year by duration (0-5 months, 6-11 months, a year or more) for a
# start at CD4 100-199, chosen by the script against the first-year deaths of Brennan et
# al. and the later deaths of Botswana's programme; relative to it by CD4 stage at the
# start, an assumed gradient (no figure of the table tells the stages apart). Both sexes
# and every age alike.
ART_MORTALITY_100_199 = np.array([0.205, 0.0821, 0.0086])
ART_STAGE_RATIO = np.array([0.25, 0.30, 0.40, 0.55, 1.0, 1.6, 2.6])

# Children under 5, untreated: yearly mortality by CD4 category, times a multiplier by age
# (0 to 4) and one by the timing of infection (around birth; breastfeeding in months 0-5,
# 6-11, 12-35). Ages 0 and 1 chosen by the script against Newell et al.'s deaths by age 1
# and 2. The rate of age 0 acts over the birth year in full on children born through it,
# about half a year old at its end: per year lived, it is about the rate of age 1.
HC1_MORTALITY = np.array([0.22, 0.27, 0.33, 0.40, 0.50, 0.60, 0.72])
HC1_MORTALITY_AGE = np.array([0.53, 1.23, 0.35, 0.28, 0.25])
HC1_MORTALITY_TIMING = np.array([1.0, 0.7, 0.55, 0.45])

# Cotrimoxazole cut the mortality of children living with HIV by 43 % in the CHAP trial
# (Chintu et al. 2004, Lancet 364).
CTX_EFFECT = 0.43

# The cohort figures: (key, figure, published value, kind, tolerance, source). Kind
# "ratio": within a factor of 1 + tol either way; "share": within tol points; "range":
# inside (lo, hi); "pair": within a factor of 1 + tol of both values (the model has one
# stage where the paper has two).
FIGURES: List[Tuple[str, str, Any, str, Any, str]] = [
    (
        "survival_20",
        "median survival from infection without treatment, infected at 15-24 (years)",
        11.5,
        "ratio",
        0.10,
        "Glynn et al. 2007",
    ),
    (
        "survival_30",
        "the same, infected at 25-34 (years)",
        10.5,
        "ratio",
        0.10,
        "Glynn et al. 2007",
    ),
    ("survival_40", "the same, infected at 35-44 (years)", 9.5, "ratio", 0.10, "Glynn et al. 2007"),
    (
        "survival_47",
        "the same, infected at 45 or over (years)",
        6.3,
        "ratio",
        0.10,
        "Glynn et al. 2007",
    ),
    (
        "survival_27",
        "the same, infected at 25-29, East African cohorts (years)",
        11.1,
        "ratio",
        0.10,
        "Todd et al. 2007",
    ),
    (
        "below_500",
        "median time from infection to CD4 below 500 (years)",
        1.19,
        "ratio",
        0.15,
        "Lodi et al. 2011",
    ),
    (
        "below_350",
        "median time from infection to CD4 below 350 (years)",
        4.19,
        "ratio",
        0.15,
        "Lodi et al. 2011",
    ),
    (
        "below_200",
        "median time from infection to CD4 below 200 (years)",
        7.93,
        "ratio",
        0.15,
        "Lodi et al. 2011",
    ),
    (
        "entry_above_500",
        "share starting above CD4 500 (%)",
        76.0,
        "share",
        10.0,
        "Cori et al. 2015",
    ),
    ("years_above_500", "years spent above CD4 500", 3.32, "ratio", 0.25, "Cori et al. 2015"),
    ("years_350_500", "years spent at CD4 350-500", 2.70, "ratio", 0.25, "Cori et al. 2015"),
    ("years_200_350", "years spent at CD4 200-350", 5.50, "ratio", 0.25, "Cori et al. 2015"),
    (
        "years_below_200",
        "years spent below CD4 200, to death",
        5.06,
        "ratio",
        0.25,
        "Cori et al. 2015",
    ),
    (
        "deaths_200_350",
        "deaths without treatment at CD4 201-350 (per 100 person-years)",
        3.0,
        "ratio",
        0.5,
        "Lewden et al. 2012",
    ),
    (
        "deaths_350_500",
        "deaths without treatment at CD4 351-500 (per 100 person-years)",
        1.5,
        "ratio",
        0.5,
        "Lewden et al. 2012",
    ),
    (
        "deaths_above_500",
        "deaths without treatment at CD4 above 500 (per 100 "
        "person-years; 501-650 and above 650 together)",
        (0.4, 0.2),
        "pair",
        0.5,
        "Lewden et al. 2012",
    ),
    (
        "art_first_year",
        "deaths in the first year of treatment started below CD4 200 (%)",
        (8.0, 26.0),
        "range",
        None,
        "Brennan et al. 2016",
    ),
    (
        "art_later",
        "deaths on treatment after the first year (per 100 person-years)",
        1.0,
        "ratio",
        0.5,
        "Botswana's programme, PMC4711385",
    ),
    (
        "child_dead_1",
        "children infected around birth, without treatment, dead of HIV by "
        "age 1 (%; 35.2 from all causes)",
        31.9,
        "share",
        5.0,
        "Newell et al. 2004",
    ),
    (
        "child_dead_2",
        "the same, dead of HIV by age 2 (%; 52.5 from all causes)",
        48.6,
        "share",
        5.0,
        "Newell et al. 2004",
    ),
    (
        "transmission_no_bf",
        "transmission to children without prevention, not breastfed (%)",
        (15.0, 45.0),
        "range",
        None,
        "Newell et al. 2004",
    ),
    (
        "transmission_bf",
        "transmission to children without prevention, breastfed (median 18 months) (%)",
        (15.0, 45.0),
        "range",
        None,
        "Newell et al. 2004",
    ),
]

# The figure the model's structure cannot reach with the others (docs/natural_history.md):
# reported, not met.
GIVES_WAY = ("years_below_200",)

# How the cohorts are set up.
OTHER_CAUSES = 0.006  # deaths a year from other causes, adults
PULSE_YEAR = 1971
ADULT_COHORT_AGES = {
    "survival_20": 20,
    "survival_27": 27,
    "survival_30": 30,
    "survival_40": 40,
    "survival_47": 47,
}
CD4_COHORT_AGE = 30  # Lodi et al.'s median age
ART_START = 1981  # ten years after the pulse: most of the cohort is below 200 by then
ART_COHORT_AGE = 30
MOTHERS_BELOW_200, MOTHERS_350_PLUS = 0.25, 0.45  # the CD4 mix of the mothers
CHILD_BIRTHS = 10000.0


def _age_multiplier(ages: Array, knots: Array = AGE_KNOTS, values: Array = AGE_MULTIPLIER) -> Array:
    out: Array = np.exp(np.interp(ages, knots, np.log(values)))
    return out


def _arrays(
    entry_above_500: float = ENTRY_ABOVE_500,
    progression: Array = PROGRESSION,
    mortality: Array = MORTALITY,
    age_multiplier: Array = AGE_MULTIPLIER,
    art_mortality: Array = ART_MORTALITY_100_199,
    hc1_mortality_age: Array = HC1_MORTALITY_AGE,
) -> Dict[str, Any]:
    """The natural-history inputs as plain arrays in record order, from their few numbers.

    The script that chooses the numbers calls this with its candidates.
    """

    n_sex = 2
    ages = example.ADULT_AGES.astype(float)
    g = _age_multiplier(ages, AGE_KNOTS, np.asarray(age_multiplier, dtype=float))
    entry = np.zeros(7)
    entry[0] = entry_above_500
    entry[1:4] = (1 - entry_above_500) * ENTRY_BELOW_500_MIX
    prog = np.append(np.asarray(progression, dtype=float), 0.0)

    def by_age_sex(per_stage: Array, age_factor: Array) -> Array:
        a = per_stage[:, None] * age_factor[None, :]
        return np.repeat(a[:, :, None], n_sex, axis=2)

    art = np.asarray(art_mortality, dtype=float)[:, None] * ART_STAGE_RATIO[None, :]
    art_full = np.broadcast_to(art[:, :, None, None], (3, 7, len(ages), n_sex)).copy(order="F")

    hc1_age = np.asarray(hc1_mortality_age, dtype=float)
    hc1_cd4_mort = (
        HC1_MORTALITY[:, None, None] * HC1_MORTALITY_TIMING[None, :, None] * hc1_age[None, None, :]
    )
    base = example.build_inputs()
    out: Dict[str, Any] = {name: base[name] for name in NATURAL_HISTORY_FIELDS}
    out.update(
        {
            "cd4_initial_distribution": by_age_sex(entry, np.ones(len(ages))),
            "cd4_progression": by_age_sex(prog, g),
            "cd4_mortality": by_age_sex(np.asarray(mortality, dtype=float), g),
            "scale_cd4_mortality": 1,
            "mortality": art_full,
            # No trend in mortality on treatment: the figures are averages over 2002-2013.
            "mortaility_time_rate_ratio": np.ones_like(base["mortaility_time_rate_ratio"]),
            "hc1_cd4_mort": hc1_cd4_mort,
            "hc_art_mort_rr": np.ones_like(base["hc_art_mort_rr"]),
            "ctx_effect": CTX_EFFECT,
        }
    )
    return {
        k: np.array(v, dtype=np.asarray(v).dtype, order="F") if isinstance(v, np.ndarray) else v
        for k, v in out.items()
    }


ATTRS = {
    "title": "tessavon default natural history",
    "source": "chosen to meet published cohort figures; see docs/natural_history.md",
    "Conventions": "CF-1.8",
}


def natural_history(years: Optional[Sequence[int]] = None) -> xr.Dataset:
    """The default natural history of HIV, chosen to meet published cohort figures.

    Every natural-history input (`NATURAL_HISTORY_FIELDS`): the CD4 distribution at
    infection, untreated progression and mortality by age and sex, mortality on treatment
    by CD4 stage at its start and by its duration, the children's progression and
    mortality, transmission to children by regimen and by the mother's CD4, and the
    fertility of women living with HIV. docs/natural_history.md gives the figures each
    meets (`cohort_figures()` measures them) and where each input comes from.
    `country_inputs` takes every natural-history field its epidemic does not give from
    here; the example country keeps its own, illustrative, natural history.

    Parameters
    ----------
    years : sequence of int, optional
        The years of the three inputs that have a year dimension (constant over them);
        default 1970 to 2030. `country_inputs` holds them at the nearest year.

    Returns
    -------
    xarray.Dataset
        One labelled variable per input, with long name, units and description, as in
        `example_inputs()`.
    """

    arrays = _arrays()
    given = example.YEARS if years is None else np.asarray(list(years))
    if (
        given.ndim != 1
        or len(given) == 0
        or given.dtype.kind not in "iuf"
        or np.any(given != np.round(given))
        or np.any(np.diff(given) != 1)
    ):
        raise InputError(f"natural_history: years must be consecutive whole years; got {given!r}")
    proj_years = given.astype(np.int64)
    data_vars: Dict[str, xr.Variable] = {}
    coords: Dict[str, Any] = {}
    for name in NATURAL_HISTORY_FIELDS:
        f = input_field(name)
        value = np.asarray(arrays[name], dtype=f.dtype)
        if "year" in f.dims:
            value = np.repeat(value[..., :1], len(proj_years), axis=-1)
        data_vars[name] = xr.Variable(f.dims, value, attrs=variable_attrs(f))
        for dim in f.dims:
            if dim not in coords:
                coords[dim] = coordinate(dim, proj_years)
    return xr.Dataset(data_vars, coords=coords, attrs=dict(ATTRS))


# ---------------------------------------------------------------------------------------
# Measuring the cohorts

_FIELDS = [
    "p_hiv_pop",
    "p_infections",
    "h_hiv_adult",
    "h_hiv_deaths_no_art",
    "h_art_adult",
    "h_hiv_deaths_art",
    "h_art_initiation",
    "hc1_hiv_pop",
]


def _frames(history: Dict[str, Any]) -> List[xr.Dataset]:
    """The three cohort projections' inputs: untreated; untreated without HIV deaths among
    adults (the CD4 figures net of death) and with breastfeeding; on treatment."""

    years = example.YEARS
    n = len(years)
    pulse = int(PULSE_YEAR - years[0])
    d = example.build_inputs()
    d.update({k: v for k, v in history.items()})
    sx = np.ones_like(d["survival_probability"])
    sx[15:] = np.exp(-OTHER_CAUSES)  # children: none, the HIV part of their deaths
    d["survival_probability"] = sx
    d["net_migration"] = np.zeros_like(d["net_migration"])
    rate = np.zeros(n)
    rate[pulse] = 0.01
    d["total_rate"] = rate
    d["relative_risk_sex"] = np.ones(n)
    rr = np.zeros_like(d["relative_risk_age"])
    for age in set(ADULT_COHORT_AGES.values()) | {CD4_COHORT_AGE, ART_COHORT_AGE}:
        rr[age - 15] = 1.0
    d["relative_risk_age"] = rr
    d["hc_nosocomial"] = np.zeros(n)
    d["ts_art_start"] = n  # no treatment
    d["idx_hm_elig"] = np.full(n, 7, dtype=np.int32)
    d["adults_on_art"] = np.zeros((2, n))
    d["adults_on_art_is_percent"] = np.zeros((2, n), dtype=np.int32)
    d["dropout"] = np.zeros(n)
    d["hc_art_val"] = np.zeros_like(d["hc_art_val"])
    d["hc_art_isperc"] = np.zeros(n, dtype=np.int32)
    d["PMTCT"] = np.zeros_like(d["PMTCT"])
    d["PMTCT_input_is_percent"] = np.zeros(n, dtype=np.int32)
    # Cotrimoxazole as a coverage of 0: a mortality multiplier of 1 for every child.
    d["ctx_val"] = np.zeros(n)
    d["ctx_val_is_percent"] = np.ones(n, dtype=np.int32)
    # Births to mothers living with HIV as an input: one year's births, of a given CD4 mix.
    births = np.zeros(n)
    births[pulse] = CHILD_BIRTHS
    d["mat_prev_input"] = np.ones(n, dtype=np.int32)
    d["mat_hiv_births"] = births
    d["prop_lt200"] = np.full(n, MOTHERS_BELOW_200)
    d["prop_gte350"] = np.full(n, MOTHERS_350_PLUS)
    d["breastfeeding_duration_no_art"] = np.ones_like(d["breastfeeding_duration_no_art"])

    untreated = dict(d)
    no_deaths = dict(d)
    no_deaths["cd4_mortality"] = np.zeros_like(np.asarray(d["cd4_mortality"]))
    no_deaths["breastfeeding_duration_no_art"] = np.tile(example._weaned(18.0)[:, None], (1, n))
    treated = dict(d)
    start = int(ART_START - years[0])
    treated["ts_art_start"] = start
    elig = np.full(n, 7, dtype=np.int32)
    elig[start:] = 4
    treated["idx_hm_elig"] = elig
    on_art = np.zeros((2, n))
    on_art[:, start:] = 1.0
    treated["adults_on_art"] = on_art
    treated["adults_on_art_is_percent"] = np.ones((2, n), dtype=np.int32)
    treated["initiation_mortality_weight"] = 0.0
    return [inputs_to_dataset(x, years) for x in (untreated, no_deaths, treated)]


def _median(times: Array, share: Array, log: bool) -> float:
    """The time at which a falling share first crosses 0.5, interpolated (on the log of the
    share when `log`)."""
    below = np.nonzero(share < 0.5)[0]
    if len(below) == 0:  # not within the follow-up
        return float("nan")
    j = int(below[0])
    if j == 0:  # half of them there from the start
        return 0.0
    y0, y1 = (np.log(share[j - 1]), np.log(share[j])) if log else (share[j - 1], share[j])
    target = np.log(0.5) if log else 0.5
    return float(times[j - 1] + (times[j] - times[j - 1]) * (y0 - target) / (y0 - y1))


def _per(part: float, whole: float) -> float:
    """part / whole, NaN where nothing is there to divide by (a figure the inputs' cohort
    never reaches, such as deaths on treatment where nobody falls below 200)."""
    return part / whole if whole > 0 else float("nan")


def _integral(times: Array, values: Array) -> float:
    return float(np.sum((values[1:] + values[:-1]) * np.diff(times)) / 2)


def _measure(
    results: Sequence[xr.Dataset], history: Dict[str, Any], hts_per_year: int
) -> Dict[str, float]:

    years = example.YEARS
    pulse = int(PULSE_YEAR - years[0])
    offset = (hts_per_year - 1) / (2 * hts_per_year)
    untreated, no_deaths, treated = results
    out: Dict[str, float] = {}

    def cohort(res: xr.Dataset, age: int) -> Tuple[Array, Array, Array, float]:
        """Times, people living with HIV and untreated adults by stage of the cohort
        infected at `age`, from the end of the pulse year; its infections."""
        k = np.arange(0, min(80 - age, len(years) - pulse))
        hiv = res["p_hiv_pop"].transpose("age", "sex", "year").values.sum(axis=1)
        h = res["h_hiv_adult"].transpose("cd4", "hiv_age", "sex", "year").values.sum(axis=2)
        infected = float(
            res["p_infections"].transpose("age", "sex", "year").values[age, :, pulse].sum()
        )
        alive = hiv[age + k, pulse + k]
        stages = h[:, age - 15 + k, pulse + k]
        return (k + offset).astype(np.float64), alive, stages, infected

    entry = np.asarray(history["cd4_initial_distribution"])[:, :, 0]
    background = np.exp(-OTHER_CAUSES)
    for key, age in ADULT_COHORT_AGES.items():
        t, alive, _, infected = cohort(untreated, age)
        out[key] = _median(np.append(0.0, t), np.append(1.0, alive / infected), log=True)

    # CD4 figures net of death: the cohort without HIV deaths.
    age = CD4_COHORT_AGE
    t, _, stages, infected = cohort(no_deaths, age)
    t0 = np.append(0.0, t)
    share = np.column_stack([entry[:, age - 15], stages / stages.sum(axis=0)])
    for key, first in (("below_500", 1), ("below_350", 2), ("below_200", 4)):
        out[key] = _median(t0, 1 - share[first:].sum(axis=0), log=False)
    out["entry_above_500"] = 100 * float(entry[0, age - 15])
    out["years_above_500"] = _integral(t0, share[0])
    out["years_350_500"] = _integral(t0, share[1])
    out["years_200_350"] = _integral(t0, share[2:4].sum(axis=0))
    # Below 200 ends only at death: the cohort with HIV deaths, net of other causes.
    t, _, stages, infected = cohort(untreated, age)
    net = stages / (infected * background ** (t - offset))
    below = np.append(entry[4:, age - 15].sum(), net[4:].sum(axis=0))
    out["years_below_200"] = _integral(t0, below)

    # Deaths by current CD4, over the whole follow-up of the cohort infected at 30.
    k = np.arange(0, min(80 - age, len(years) - pulse))
    deaths = (
        untreated["h_hiv_deaths_no_art"]
        .transpose("cd4", "hiv_age", "sex", "year")
        .values.sum(axis=2)[:, age - 15 + k, pulse + k]
    )
    exposed = np.column_stack([np.zeros(7), stages])
    person_years = (exposed[:, 1:] + exposed[:, :-1]) / 2
    for key, cells in (
        ("deaths_200_350", [2, 3]),
        ("deaths_350_500", [1]),
        ("deaths_above_500", [0]),
    ):
        out[key] = 100 * _per(float(deaths[cells].sum()), float(person_years[cells].sum()))

    # On treatment: everyone below 200 starts, from ten years after infection.
    age = ART_COHORT_AGE
    start = int(ART_START - years[0])
    span = np.arange(start, min(len(years), pulse + 80 - age))

    def diagonal(field: str, dims: Tuple[str, ...], when: npt.NDArray[Any]) -> Array:
        """The cohort's cells of a field by year: the HIV age group it is in each year,
        summed over sex and the stages at the start of treatment below 200."""
        a = treated[field].transpose(*dims, "hiv_age", "sex", "year").values.sum(axis=-2)
        return np.array([a[..., 4:, age - 15 + y - pulse, y].sum(axis=-1) for y in when])

    art_dims = ("art_dur", "cd4")
    deaths_art = diagonal("h_hiv_deaths_art", art_dims, span)
    started = float(diagonal("h_art_initiation", ("cd4",), span).sum())
    out["art_first_year"] = 100 * _per(float(deaths_art[:, :2].sum()), started)
    on_art = diagonal("h_art_adult", art_dims, np.append(start - 1, span))[:, 2]
    years_on_art = float(((on_art[1:] + on_art[:-1]) / 2).sum())
    out["art_later"] = 100 * _per(float(deaths_art[:, 2].sum()), years_on_art)

    # Children infected around birth (no breastfeeding): survival at the year ends after
    # birth (ages 0.5, 1.5 and 2.5 on average); at exact age x, the geometric mean of the
    # two year ends around it. A death in the birth year is a death before age 1.
    hc1 = (
        untreated["hc1_hiv_pop"]
        .transpose("hc1_cd4", "transmission", "hc1_age", "sex", "year")
        .values
    )
    p_inf = untreated["p_infections"].transpose("age", "sex", "year").values
    born = float(p_inf[0, :, pulse].sum())
    alive = (
        np.array([hc1[:, 0, a, :, pulse + a].sum() for a in range(3)]) / born
        if born > 0
        else np.full(3, np.nan)
    )
    out["child_dead_1"] = 100 * (1 - float(np.sqrt(alive[0] * alive[1])))
    out["child_dead_2"] = 100 * (1 - float(np.sqrt(alive[1] * alive[2])))
    out["transmission_no_bf"] = 100 * float(p_inf[0:3, :, pulse].sum()) / CHILD_BIRTHS
    p_inf_bf = no_deaths["p_infections"].transpose("age", "sex", "year").values
    out["transmission_bf"] = 100 * float(p_inf_bf[0:3, :, pulse].sum()) / CHILD_BIRTHS
    return out


def measure(history: Dict[str, Any], hts_per_year: int = 10) -> Dict[str, float]:
    """The model's value of every figure of `FIGURES` for natural-history arrays in record
    order (three projections in one batch)."""

    frames = _frames(dict(history, hts_per_year=hts_per_year))
    try:
        results = project_many(frames, fields=_FIELDS, checks="raise", n_threads=3)
    except ValueError as e:
        # Name the inputs measured, not the set-up's list of projections.
        raise InputError("cohort_figures: " + re.sub(r"^variants\[\d+\]: ", "", str(e))) from None
    return _measure(results, history, hts_per_year)


def _judge(kind: str, published: Any, model: float, tol: Any) -> Tuple[float, str, bool]:
    if kind == "ratio":
        ratio = model / published
        return ratio, f"within a factor of {1 + tol:g}", bool(1 / (1 + tol) <= ratio <= 1 + tol)
    if kind == "share":
        diff = model - published
        return diff, f"within {tol:g} points", bool(abs(diff) <= tol)
    if kind == "pair":
        hi, lo = published
        ratio = model / float(np.sqrt(hi * lo))
        ok = model / hi >= 1 / (1 + tol) and model / lo <= 1 + tol
        return ratio, f"within a factor of {1 + tol:g} of both", bool(ok)
    lo, hi = published
    return float("nan"), f"inside {lo:g}-{hi:g}", bool(lo <= model <= hi)


def cohort_figures(inputs: Optional[xr.Dataset] = None) -> pd.DataFrame:
    """The published cohort figures beside what a natural history implies for them.

    Each figure is measured through the model's own projections of cohorts, in one batch of
    three: the natural-history inputs of `inputs` in a set-up of their own (a pulse of
    infections in 1971 at single ages, no treatment but for the figures on it, no
    prevention, cotrimoxazole or migration, other causes of death at 6 per 1,000 a year
    among adults). docs/natural_history.md says how each figure is read.

    Parameters
    ----------
    inputs : xarray.Dataset, optional
        Inputs of the form `example_inputs()` returns (a country's own, or
        `natural_history()` alone); only their natural-history fields (those it lacks from
        `natural_history()`; a series by year at its first year) and `hts_per_year` are
        read. Default: `natural_history()`.

    Returns
    -------
    pandas.DataFrame
        Indexed by figure: `published` (a number, or a pair for a range), `model`,
        `ratio_or_difference` (model / published, or model - published for shares; NaN for
        a range), `tolerance` (in words), `within` (bool) and `source`.
    """
    history = _arrays()
    hts = 10
    if inputs is not None:
        if not isinstance(inputs, xr.Dataset):
            raise TypeError(
                f"inputs must be an xarray.Dataset of input fields; got {type(inputs).__name__}"
            )

        for name in NATURAL_HISTORY_FIELDS:
            if name not in inputs.data_vars:
                continue
            f = input_field(name)
            da = inputs[name]
            missing = [dim for dim in f.dims if dim not in da.dims]
            if missing:
                raise InputError(f"inputs: {name} lacks the dimension {missing[0]}")
            if "year" in f.dims:
                # Constant over time in the cohorts: the inputs' first year.
                da = da.isel(year=slice(0, 1))
                value = np.repeat(
                    da.transpose(*f.dims).values, np.asarray(history[name]).shape[-1], axis=-1
                )
            else:
                value = da.transpose(*f.dims).values if f.dims else da.values.item()
            history[name] = value
        if "hts_per_year" in inputs.data_vars:
            hts = int(inputs["hts_per_year"].values)
    values = measure(history, hts)
    rows = []
    for key, label, published, kind, tol, source in FIGURES:
        model = values[key]
        judged, words, ok = _judge(kind, published, model, tol)
        rows.append(
            {
                "figure": label,
                "published": published,
                "model": model,
                "ratio_or_difference": judged,
                "tolerance": words,
                "within": ok,
                "source": source,
                "key": key,
            }
        )
    return pd.DataFrame(rows).set_index("key")


def _number(x: float) -> str:
    if not np.isfinite(x):
        return "n/a"
    return f"{x:.3g}" if abs(x) < 1 else f"{x:.2f}"


def cohort_table(figures: Optional[pd.DataFrame] = None) -> str:
    """`cohort_figures()` (or the table given) as a Markdown table."""
    df = cohort_figures() if figures is None else figures
    kinds = {f[0]: f[3] for f in FIGURES}
    lines = [
        "| Figure | Published | Model | Ratio or difference | Tolerance | Within | Source |",
        "|---|---:|---:|---:|---|---|---|",
    ]
    for key, row in df.iterrows():
        published = row["published"]
        if kinds.get(str(key)) == "range":
            shown = f"{published[0]:g}-{published[1]:g}"
        elif kinds.get(str(key)) == "pair":
            shown = f"{published[0]:g} / {published[1]:g}"
        else:
            shown = f"{published:g}"
        judged = row["ratio_or_difference"]
        if kinds.get(str(key)) == "share":
            judged_text = f"{judged:+.2f}"
        else:
            judged_text = "" if not np.isfinite(judged) else f"{judged:.3f}"
        lines.append(
            f"| {row['figure']} | {shown} | {_number(row['model'])} | "
            f"{judged_text} | {row['tolerance']} | "
            f"{'yes' if row['within'] else 'no'} | {row['source']} |"
        )
    return "\n".join(lines) + "\n"


TABLE_START = "<!-- cohort table: written by python -m tessavon.docs -->"
TABLE_END = "<!-- end of cohort table -->"


def refresh_document(text: str) -> str:
    """`text` (docs/natural_history.md) with its cohort table as `cohort_figures()` gives it
    now, between the two marker lines."""
    start, end = text.find(TABLE_START), text.find(TABLE_END)
    if start < 0 or end < start:
        raise ValueError("docs/natural_history.md: the cohort table's marker lines are missing")
    head = text[: start + len(TABLE_START)]
    return f"{head}\n{cohort_table()}{text[end:]}"
