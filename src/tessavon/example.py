"""The built-in example country: a synthetic parameter set for the years 1970 to 2030.

Nothing here describes a real country. Its natural history is illustrative too (adults
infected at 30 survive about 7 years untreated, where cohorts found 10.5): a country of
one's own takes `tessavon.natural_history()`, chosen to meet published cohort figures
(docs/natural_history.md). Every input is built by the code below from these assumptions:

Demography
- 6 million people in 1970, with the age structure of a population that has grown at 3 % a
  year under the 1970 life table; 103 boys are born for every 100 girls.
- Life table: a three-part hazard (infant and child, adult, old age). Child and adult
  mortality fall by 2 % a year, old-age mortality by 1 %; women have 15 % lower child and
  adult mortality and 20 % lower old-age mortality. Life expectancy without HIV rises from
  49 (men) and 54 (women) in 1970 to 69 and 73 in 2030.
- Total fertility of 6.5 children in 1970 falls slowly at first (6.4 in 1980), then along a
  logistic curve centred on 2002, to 3.5 by 2030; the age pattern (ages 15 to 49) is a fixed
  beta curve peaking near age 27.
- Net emigration of 3,000 people a year in 1970, rising linearly to 10,000 in 2030, mostly
  young adults (and some children), 55 % of them men.

Adult HIV
- The epidemic is driven by the incidence rate among HIV-negative adults aged 15 to 49
  (`INCIDENCE_KNOTS`): first infections in 1977, a peak of 3.3 % a year in 1993, then a
  long decline to under 0.3 % by 2030. Women have 1.4 times the incidence of men; the age
  pattern of incidence peaks at 22 for women and 28 for men. Adult prevalence (15-49) then
  peaks at about 16 % in 1997-1998.
- Seven CD4 stages (500+, 350-499, 250-349, 200-249, 100-199, 50-99, under 50). Untreated,
  an adult infected at 20 survives 11 years on average, one infected at 35 about 9;
  progression and HIV mortality rise with age, and older adults enter at lower CD4.
- Treatment from 2004 for CD4 under 200, widening to under 350 (2011), under 500 (2015) and
  everybody (2016). The programme is given as numbers of adults on treatment for 2004 to
  2009 and as coverage of the eligible from 2010 (lower for a year after each widening),
  rising to 82 % of eligible men and 92 % of eligible women by 2030. Mortality on treatment is
  highest in the first six months, 20 % higher for men,
  and falls by 30 % between 2010 and 2025; 5 % a year stop treatment early on, 2.5 % by
  2030.

Children
- Births to women living with HIV are computed (`mat_prev_input` 0), with lower fertility
  for women living with HIV except at ages 15 to 19, and lower still at low CD4.
- Without prevention, 16 to 28 % of children are infected around delivery, depending on the
  mother's CD4, and 0.25 to 0.75 % per month of breastfeeding. Prevention scales up from
  2004 (numbers of women for 2004 to 2009, percentages from 2010) from short courses to
  lifelong treatment of mothers, reaching about 90 % of mothers by 2030. Regimens, as this
  example uses them: 0 and 1 courses for mothers with CD4 350+, 2 a single-dose course,
  3 a dual-drug course, 4 to 6 lifelong treatment started before, early in and late in
  pregnancy.
- Children on treatment (from 2005): numbers for 2005 to 2009, then a share of the children
  in need rising from 35 % (2010) to 80 % (2030); eligibility widens from advanced disease
  to all children by 2016. Cotrimoxazole: numbers of children for 2004 to 2008, shares from
  2009 (the model reads the coverage one year back), cutting HIV mortality by a third.
- No infections through other routes.

`example_inputs()` returns the example as a labelled `xarray.Dataset` (the form
`tessavon.build_parameters` and `tessavon.project` take); `build_inputs()` returns the same
numbers as plain arrays in a dict keyed by field name, and `example_parameters(inputs)`
builds the records from such a dict directly with the record constructors (no alignment by
label, no checks: that is what `tessavon.build_parameters` adds).
"""

from __future__ import annotations

import threading
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon._fast import copy_dataset
from tessavon.datasets import inputs_to_dataset
from tessavon.fields import build_record, extent, make_state, state_arrays

# make_state and state_arrays (the zeroed state of a run) stay importable from here.
__all__ = [
    "ATTRS",
    "YEARS",
    "build_inputs",
    "example_parameters",
    "example_inputs",
    "life_expectancy",
    "make_state",
    "state_arrays",
]

# numpy's generic aliases are no types at run time, which the stub check refuses.
if TYPE_CHECKING:
    Array = npt.NDArray[np.float64]
    IntArray = npt.NDArray[np.int32]
else:
    Array = IntArray = np.ndarray
Knots = Sequence[Tuple[int, float]]

YEARS = np.arange(1970, 2031)
N_YEARS = len(YEARS)
HTS_PER_YEAR = 10
ART_START_YEAR = 2004
TS_ART_START = int(ART_START_YEAR - YEARS[0])  # 34
HAG_15PLUS = 66

N_AGE, N_SEX, N_HIV_AGE, N_CD4, N_ART_DUR = (
    extent(d) for d in ("age", "sex", "hiv_age", "cd4", "art_dur")
)
FERTILITY_AGES = np.arange(15, 50)
ADULT_AGES = np.arange(15, 81)  # adult HIV age group ha is the single age 15 + ha

# Incidence among HIV-negative adults aged 15 to 49 (per person-year), interpolated linearly.
INCIDENCE_KNOTS = [
    (1970, 0.0),
    (1976, 0.0),
    (1977, 0.0002),
    (1981, 0.002),
    (1986, 0.010),
    (1989, 0.024),
    (1993, 0.033),
    (1996, 0.029),
    (2000, 0.020),
    (2005, 0.013),
    (2010, 0.009),
    (2016, 0.0055),
    (2022, 0.0038),
    (2030, 0.0028),
]


# ---------------------------------------------------------------------------------------
# Small helpers


def _f8(x: Any) -> Array:
    # A copy: callers may edit the arrays, and module constants must not change with them.
    return np.array(x, dtype=np.float64, order="F")


def _i4(x: Any) -> IntArray:
    return np.array(x, dtype=np.int32, order="F")


def _by_year(knots: Knots) -> Array:
    """A yearly series interpolated linearly between (year, value) knots, flat outside."""
    xs, ys = zip(*knots)
    return np.asarray(np.interp(YEARS, xs, ys), dtype=np.float64)


def _step_by_year(steps: Knots, before: float) -> Array:
    """A yearly series that takes value v from each (first_year, v) on, `before` earlier."""
    out = np.full(N_YEARS, before, dtype=float)
    for first_year, value in sorted(steps):
        out[first_year <= YEARS] = value
    return out


def _interp_ages(ages: npt.NDArray[Any], knots: Knots) -> Array:
    xs, ys = zip(*knots)
    return np.asarray(np.interp(ages, xs, ys), dtype=np.float64)


def _year(y: int) -> int:
    return int(y - YEARS[0])


# ---------------------------------------------------------------------------------------
# Demography


def _hazard(x: Array, level: float, female: bool) -> Array:
    """Mortality rate per year at exact age x; `level` scales child and adult mortality."""
    child_adult = 0.20 * np.exp(-1.6 * x) + 0.0045
    old_age = 0.00006 * np.exp(0.093 * x)
    rate: Array = (
        0.85 * level * child_adult + 0.8 * np.sqrt(level) * old_age
        if female
        else level * child_adult + np.sqrt(level) * old_age
    )
    return rate


def _life_table(
    level: float, female: bool, step: float = 0.02
) -> Tuple[Array, float, float, float]:
    """Person-years lived at each single age 0 to 80, above 80, above 81, and in all (e0)."""
    x = np.arange(0.0, 130.0, step, dtype=np.float64)
    l_x = np.exp(
        -np.concatenate([[0.0], np.cumsum(_hazard(x[:-1] + step / 2, level, female)) * step])
    )
    per_year = round(1 / step)
    big_l = np.add.reduceat(l_x, np.arange(0, len(x), per_year))[:81] * step
    t80 = l_x[per_year * 80 :].sum() * step
    t81 = l_x[per_year * 81 :].sum() * step
    return big_l, t80, t81, l_x.sum() * step


def _survival(level: float, female: bool) -> Array:
    """Projection survival ratios: births to age 0, x - 1 to x (x = 1 to 80), open group."""
    big_l, t80, t81, _ = _life_table(level, female)
    sx = np.empty(82)
    sx[0] = big_l[0]  # radix 1: the share of the year's births alive at its end
    sx[1:80] = big_l[1:80] / big_l[0:79]
    sx[80] = big_l[80] / big_l[79]
    sx[81] = t81 / t80
    return sx


def _mortality_level() -> Array:
    level: Array = 1.3 * 0.98 ** (YEARS - YEARS[0])
    return level


def life_expectancy(year: int, female: bool) -> float:
    """Life expectancy at birth without HIV under the example's life table."""
    return _life_table(_mortality_level()[_year(year)], female)[3]


def _demography() -> Tuple[Dict[str, Any], Array]:
    level = _mortality_level()
    sx = np.empty((82, N_SEX, N_YEARS))
    for t in range(N_YEARS):
        for s in range(N_SEX):
            sx[:, s, t] = _survival(level[t], female=s == 1)

    # 1970 population: stable at 3 % growth under the 1970 life table.
    male_births = 1.03 / 2.03
    base_pop = np.empty((N_AGE, N_SEX))
    for s, share in enumerate([male_births, 1 - male_births]):
        big_l, t80, _, _ = _life_table(level[0], female=s == 1)
        ages = np.arange(N_AGE)
        base_pop[:, s] = share * big_l * np.exp(-0.03 * (ages + 0.5))
        base_pop[80, s] = share * t80 * np.exp(-0.03 * 82)
    base_pop *= 6.0e6 / base_pop.sum()

    # Fertility: logistic fall of total fertility, a fixed beta-shaped age pattern.
    logistic = 1 / (1 + np.exp((YEARS - 2002) / 7.0))
    decline = (logistic - logistic[-1]) / (logistic[0] - logistic[-1])
    tfr = 3.5 + 3.0 * decline
    z = (FERTILITY_AGES + 0.5 - 15) / 35
    pattern = z**1.8 * (1 - z) ** 3.0
    pattern /= pattern.sum()
    asfr = pattern[:, None] * tfr[None, :]

    births_sex_prop = np.tile([[male_births], [1 - male_births]], (1, N_YEARS))

    # Net emigration, by age at the end of the year: some children, mostly young adults.
    ages = np.arange(N_AGE)
    age_pattern = 0.25 * np.exp(-0.15 * ages) + np.exp(-(((ages - 25) / 7.0) ** 2))
    age_pattern /= age_pattern.sum()
    total = np.linspace(-3000, -10000, N_YEARS)
    net_migration = np.empty((N_AGE, N_SEX, N_YEARS))
    for s, share in enumerate([0.55, 0.45]):
        net_migration[:, s, :] = share * age_pattern[:, None] * total[None, :]

    return {
        "base_pop": _f8(base_pop),
        "survival_probability": _f8(sx),
        "net_migration": _f8(net_migration),
        "age_specific_fertility_rate": _f8(asfr),
        "births_sex_prop": _f8(births_sex_prop),
    }, tfr


# ---------------------------------------------------------------------------------------
# Adult HIV: incidence, natural history, treatment


def _incidence() -> Dict[str, Any]:
    ages = ADULT_AGES
    relative_risk_age = np.empty((len(ages), N_SEX, N_YEARS))
    for s, peak in enumerate([28.0, 22.0]):
        shape = np.exp(-0.5 * (np.log((ages - 13.0) / (peak - 13.0)) / 0.55) ** 2)
        relative_risk_age[:, s, :] = (shape / shape.max())[:, None]
    return {
        "total_rate": _f8(_by_year(INCIDENCE_KNOTS)),
        "relative_risk_age": _f8(relative_risk_age),
        "relative_risk_sex": _f8(np.full(N_YEARS, 1.4)),
        # Incidence is given directly: no transmission term.
        "transmission_rate": _f8(np.zeros(N_YEARS)),
        "relative_infectiousness_art": RELATIVE_INFECTIOUSNESS_ART,
    }


# Adults on ART transmit a tenth as much: the trial's hazard ratio was 0.04 (95 % CI 0.01 to
# 0.27; Cohen et al. 2011, N Engl J Med 365:493-505), and a programme has adults on ART
# who are not suppressed. The field's default where inputs lack it, too (docs/inputs.md).
RELATIVE_INFECTIOUSNESS_ART = 0.1

# Per CD4 stage 0 (500+) to 6 (under 50), at ages 15 to 20.
UNTREATED_MORTALITY = np.array([0.004, 0.008, 0.020, 0.045, 0.110, 0.280, 0.700])
PROGRESSION = np.array([0.20, 0.26, 0.40, 0.90, 0.70, 1.10, 0.0])  # stage 6 does not progress
ENTRY_CD4_YOUNG = np.array([0.58, 0.23, 0.11, 0.04, 0.03, 0.01, 0.0])
ENTRY_CD4_OLD = np.array([0.40, 0.26, 0.17, 0.08, 0.06, 0.03, 0.0])
# Mortality on treatment by duration (0-5 months, 6-11 months, a year or more) and by CD4
# stage at the start of treatment.
ART_MORTALITY = np.array(
    [
        [0.006, 0.008, 0.012, 0.020, 0.045, 0.090, 0.180],
        [0.004, 0.005, 0.008, 0.012, 0.025, 0.045, 0.080],
        [0.003, 0.004, 0.006, 0.008, 0.012, 0.020, 0.030],
    ]
)


def _natural_history() -> Dict[str, Any]:
    older = np.maximum(ADULT_AGES - 20, 0)
    mortality = UNTREATED_MORTALITY[:, None] * (1 + 0.025 * older)[None, :]
    progression = PROGRESSION[:, None] * np.minimum(1 + 0.02 * older, 2.0)[None, :]
    mix = np.minimum((ADULT_AGES - 15) / 30.0, 1.0)
    entry = ENTRY_CD4_YOUNG[:, None] * (1 - mix) + ENTRY_CD4_OLD[:, None] * mix

    def both_sexes(a: Array) -> Array:
        return np.repeat(a[:, :, None], N_SEX, axis=2)

    return {
        "cd4_mortality": _f8(both_sexes(mortality)),
        "cd4_progression": _f8(both_sexes(progression)),
        "cd4_initial_distribution": _f8(both_sexes(entry)),
        "scale_cd4_mortality": 1,
    }


def _art() -> Dict[str, Any]:
    # Eligibility as the first eligible CD4 stage; 7 (nobody) before treatment starts.
    idx_hm_elig = _step_by_year([(2004, 4), (2011, 2), (2015, 1), (2016, 0)], before=7)

    age_factor = 1 + 0.015 * np.maximum(ADULT_AGES - 25, 0)
    mortality = np.empty((N_ART_DUR, N_CD4, N_HIV_AGE, N_SEX))
    for s, sex_factor in enumerate([1.2, 1.0]):
        mortality[..., s] = ART_MORTALITY[:, :, None] * age_factor[None, None, :] * sex_factor

    time_ratio = np.tile(_by_year([(2010, 1.0), (2025, 0.7)]), (N_ART_DUR, 1))
    dropout = _by_year([(2004, 0.05), (2012, 0.035), (2030, 0.025)])

    # Numbers on treatment at the end of 2004 to 2009, then coverage of the eligible.
    adults_on_art = np.zeros((N_SEX, N_YEARS))
    is_percent = np.zeros((N_SEX, N_YEARS), dtype=np.int32)
    numbers = {
        2004: (5e3, 8e3),
        2005: (17e3, 27e3),
        2006: (34e3, 55e3),
        2007: (55e3, 90e3),
        2008: (77e3, 128e3),
        2009: (98e3, 165e3),
    }
    for year, by_sex in numbers.items():
        adults_on_art[:, _year(year)] = by_sex
    coverage = YEARS >= 2010
    # Coverage is of the eligible, so it drops when eligibility widens in 2011 and 2016.
    men = [(2010, 0.68), (2011, 0.62), (2015, 0.68), (2016, 0.64), (2030, 0.82)]
    women = [(2010, 0.80), (2011, 0.72), (2015, 0.78), (2016, 0.74), (2030, 0.92)]
    adults_on_art[0, coverage] = _by_year(men)[coverage]
    adults_on_art[1, coverage] = _by_year(women)[coverage]
    is_percent[:, coverage] = 1

    return {
        "idx_hm_elig": _i4(idx_hm_elig),
        "mortality": _f8(mortality),
        "mortaility_time_rate_ratio": _f8(time_ratio),
        "dropout": _f8(dropout),
        "adults_on_art": _f8(adults_on_art),
        "adults_on_art_is_percent": _i4(is_percent),
        "h_art_stage_dur": _f8([0.5, 0.5, 0.0]),  # the last stage has no duration
        "initiation_mortality_weight": 0.5,
    }


# ---------------------------------------------------------------------------------------
# Children

# Under 5, CD4 percentage categories: 30+, 26-30, 21-25, 16-20, 11-15, 5-10, under 5.
# Ages 5 to 14, CD4 counts: 1000+, 750-999, 500-749, 350-499, 200-349, under 200.
CHILD_CD4_AT_INFECTION = np.array([0.60, 0.14, 0.11, 0.07, 0.05, 0.03, 0.0])
# Column hm1 (under-5 category) spread over the categories of ages 5 to 14 at age 5.
CHILD_CD4_TRANSITION = np.array(
    [
        [0.75, 0.30, 0.10, 0.00, 0.00, 0.00, 0.00],
        [0.20, 0.45, 0.30, 0.10, 0.00, 0.00, 0.00],
        [0.05, 0.20, 0.40, 0.35, 0.15, 0.00, 0.00],
        [0.00, 0.05, 0.15, 0.35, 0.40, 0.15, 0.00],
        [0.00, 0.00, 0.05, 0.15, 0.35, 0.45, 0.20],
        [0.00, 0.00, 0.00, 0.05, 0.10, 0.40, 0.80],
    ]
)
# Column j (category at age 14) spread over the adult CD4 stages at 15.
ADULT_CD4_AT_15 = np.array(
    [
        [1.0, 1.0, 1.0, 0.0, 0.0, 0.0],
        [0.0, 0.0, 0.0, 1.0, 0.0, 0.0],
        [0.0, 0.0, 0.0, 0.0, 0.6, 0.0],
        [0.0, 0.0, 0.0, 0.0, 0.4, 0.0],
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.5],
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.3],
        [0.0, 0.0, 0.0, 0.0, 0.0, 0.2],
    ]
)
# Untreated mortality under 5: by category at age 0 after perinatal infection, falling with
# age and for later infection (breastfeeding in months 0-5, 6-11, 12-35).
HC1_MORTALITY = np.array([0.22, 0.27, 0.33, 0.40, 0.50, 0.60, 0.72])
HC1_MORTALITY_AGE = np.array([1.0, 0.55, 0.35, 0.28, 0.25])
HC1_MORTALITY_TIMING = np.array([1.0, 0.7, 0.55, 0.45])
HC2_MORTALITY = np.array([0.010, 0.015, 0.025, 0.045, 0.090, 0.250])
HC1_PROGRESSION = np.array([0.30, 0.35, 0.40, 0.45, 0.45, 0.40, 0.0])
HC2_PROGRESSION = np.array([0.15, 0.20, 0.25, 0.30, 0.35, 0.0])
HC1_ART_MORTALITY = np.array([0.020, 0.025, 0.030, 0.040, 0.060, 0.090, 0.130])
HC2_ART_MORTALITY = np.array([0.008, 0.010, 0.012, 0.016, 0.025, 0.045])
CHILD_ART_DURATION = np.array([1.6, 1.0, 0.35])  # 0-5 months, 6-11 months, a year or more

# Transmission without prevention, rows by the mother's CD4 (0: 350+, 2: 200-349,
# 4: under 200, 7: newly infected; the rows between are filled for completeness).
VERTICAL_PERINATAL = [0.16, 0.18, 0.22, 0.25, 0.28, 0.28, 0.28, 0.30]
VERTICAL_PER_MONTH_BF = [0.0025, 0.003, 0.0045, 0.006, 0.0075, 0.0075, 0.0075, 0.025]
# Under each regimen 0 to 6, the same whatever the mother's CD4.
REGIMEN_PERINATAL = [0.035, 0.020, 0.110, 0.060, 0.005, 0.012, 0.035]
REGIMEN_PER_MONTH_BF = [0.0020, 0.0015, 0.0035, 0.0030, 0.0005, 0.0006, 0.0010]
# Women on each regimen: numbers for 2004 to 2009, percentages of mothers from 2010.
PMTCT_NUMBERS = {
    2004: [0, 0, 2e3, 0, 0, 0, 0],
    2005: [0, 0, 6e3, 1e3, 0, 0, 0],
    2006: [0, 0, 10e3, 3e3, 0, 0, 0],
    2007: [0, 0, 12e3, 6e3, 1e3, 1e3, 0],
    2008: [0, 0, 12e3, 9e3, 2e3, 2e3, 1e3],
    2009: [1e3, 0, 10e3, 12e3, 4e3, 4e3, 2e3],
}
PMTCT_PERCENT_KNOTS = {  # regimen: knots of the percentage of mothers on it
    0: [(2010, 8), (2013, 6), (2016, 0)],
    1: [(2010, 2), (2013, 8), (2016, 0)],
    2: [(2010, 10), (2013, 2), (2015, 0)],
    3: [(2010, 22), (2013, 10), (2016, 0)],
    4: [(2010, 6), (2016, 25), (2022, 42), (2030, 50)],
    5: [(2010, 8), (2016, 30), (2022, 30), (2030, 30)],
    6: [(2010, 4), (2016, 12), (2030, 10)],
}


def _weaned(median_months: float, never: float = 0.05, shape: float = 2.5) -> Array:
    """Share of children no longer breastfed in each two-month interval of 0 to 35 months."""
    months = 2 * np.arange(18) + 1.0
    still = np.exp(-np.log(2) * (months / median_months) ** shape)
    weaned: Array = never + (1 - never) * (1 - still)
    return weaned


def _children(tfr: Array, total_rate: Array) -> Dict[str, Any]:
    ages = np.arange(15)
    hc1_cd4_mort = (
        HC1_MORTALITY[:, None, None]
        * HC1_MORTALITY_TIMING[None, :, None]
        * HC1_MORTALITY_AGE[None, None, :]
    )
    hc2_cd4_mort = (
        HC2_MORTALITY[:, None, None] * np.ones((1, 4, 1)) * np.linspace(1.0, 0.9, 10)[None, None, :]
    )
    hc1_art_mort = (
        HC1_ART_MORTALITY[:, None, None]
        * CHILD_ART_DURATION[None, :, None]
        * HC1_MORTALITY_AGE[None, None, :]
    )
    hc2_art_mort = (
        HC2_ART_MORTALITY[:, None, None] * CHILD_ART_DURATION[None, :, None] * np.ones((1, 1, 10))
    )

    # Eligibility: everybody below an age, CD4 thresholds above it (eligible when the
    # category index exceeds the threshold; -1 makes every category eligible).
    elig_age = _step_by_year([(2008, 1), (2010, 2), (2013, 5), (2016, 15)], before=0)
    under5 = _step_by_year([(2010, 2), (2016, -1)], before=3)
    over5 = _step_by_year([(2010, 3), (2013, 2), (2016, -1)], before=4)
    elig_cd4 = np.where(ages[:, None] < 5, under5[None, :], over5[None, :])

    art_mort_rr = np.tile(_by_year([(2010, 1.0), (2030, 0.6)]), (3, 15, 1))

    # Children on treatment: numbers for 2005 to 2009, then shares of those in need.
    hc_art_val = np.zeros((4, N_YEARS))
    hc_art_isperc = (YEARS >= 2010).astype(np.int32)
    for year, number in {2005: 500, 2006: 2e3, 2007: 5e3, 2008: 9e3, 2009: 14e3}.items():
        hc_art_val[0, _year(year)] = number
    share = _by_year([(2010, 0.35), (2020, 0.65), (2030, 0.80)])
    hc_art_val[0, YEARS >= 2010] = share[YEARS >= 2010]
    init_weight = np.where(ages == 0, 2.0, np.where(ages == 1, 1.5, 1.0))

    # Cotrimoxazole, read one year back: numbers to 2008, shares from 2009 on, flagged as
    # shares from 2010 (the first year that reads a share).
    ctx_val = _by_year([(2003, 0), (2004, 2e3), (2006, 10e3), (2008, 25e3)])
    ctx_val[YEARS >= 2009] = _by_year([(2009, 0.30), (2020, 0.55), (2030, 0.65)])[YEARS >= 2009]
    ctx_val_is_percent = (YEARS >= 2010).astype(np.int32)

    pmtct = np.zeros((7, N_YEARS))
    for year, women in PMTCT_NUMBERS.items():
        pmtct[:, _year(year)] = women
    percent_years = YEARS >= 2010
    for k, knots in PMTCT_PERCENT_KNOTS.items():
        pmtct[k, percent_years] = _by_year(knots)[percent_years]
    pmtct_is_percent = percent_years.astype(np.int32)

    pmtct_dropout = np.zeros((6, N_YEARS))
    pmtct_dropout[0] = 0.95  # share of regimen 4 still on it at delivery
    pmtct_dropout[1] = 0.90  # the same for regimen 5
    pmtct_dropout[4] = 0.006  # monthly, months 0 to 11
    pmtct_dropout[5] = 0.008  # monthly, months 12 to 35

    # Rows 0 and 4 are the ones the model reads.
    regimen_rate = np.empty((5, 7, 2))
    regimen_rate[:, :, 0] = REGIMEN_PERINATAL
    regimen_rate[:, :, 1] = REGIMEN_PER_MONTH_BF

    return {
        "hc_nosocomial": _f8(np.zeros(N_YEARS)),
        "hc1_cd4_dist": _f8(CHILD_CD4_AT_INFECTION),
        "hc_cd4_transition": _f8(CHILD_CD4_TRANSITION),
        "hc1_cd4_mort": _f8(hc1_cd4_mort),
        "hc2_cd4_mort": _f8(hc2_cd4_mort),
        "hc1_cd4_prog": _f8(HC1_PROGRESSION),
        "hc2_cd4_prog": _f8(HC2_PROGRESSION),
        "ctx_effect": 0.33,
        "ctx_val": _f8(ctx_val),
        "hc_art_elig_age": _i4(elig_age),
        "hc_art_elig_cd4": _f8(elig_cd4),
        "hc_art_mort_rr": _f8(art_mort_rr),
        "hc1_art_mort": _f8(hc1_art_mort),
        "hc2_art_mort": _f8(hc2_art_mort),
        "hc_art_isperc": _i4(hc_art_isperc),
        "hc_art_val": _f8(hc_art_val),
        "hc_art_init_dist": _f8(np.tile(init_weight[:, None], (1, N_YEARS))),
        "adult_cd4_dist": _f8(ADULT_CD4_AT_15),
        "fert_mult_by_age": _f8(
            _interp_ages(
                FERTILITY_AGES,
                [(15, 1.25), (20, 0.90), (25, 0.78), (30, 0.72), (35, 0.68), (49, 0.62)],
            )
        ),
        "fert_mult_off_art": _f8([1.0, 0.93, 0.85, 0.80, 0.72, 0.62, 0.52]),
        "fert_mult_on_art": _f8(
            _interp_ages(FERTILITY_AGES, [(15, 1.1), (25, 0.95), (35, 0.90), (49, 0.85)])
        ),
        "total_fertility_rate": _f8(tfr),
        "local_adj_factor": 1.0,
        "PMTCT": _f8(pmtct),
        "vertical_transmission_rate": _f8(
            np.column_stack([VERTICAL_PERINATAL, VERTICAL_PER_MONTH_BF])
        ),
        "PMTCT_transmission_rate": _f8(regimen_rate),
        "PMTCT_dropout": _f8(pmtct_dropout),
        "PMTCT_input_is_percent": _i4(pmtct_is_percent),
        "breastfeeding_duration_art": _f8(np.tile(_weaned(14.0)[:, None], (1, N_YEARS))),
        "breastfeeding_duration_no_art": _f8(np.tile(_weaned(18.0)[:, None], (1, N_YEARS))),
        # Births to women living with HIV are computed, so the next four are not read.
        "mat_hiv_births": _f8(np.zeros(N_YEARS)),
        "mat_prev_input": _i4(np.zeros(N_YEARS)),
        "prop_lt200": _f8(np.full(N_YEARS, 0.25)),
        "prop_gte350": _f8(np.full(N_YEARS, 0.45)),
        "incrate": _f8(total_rate.copy()),
        "ctx_val_is_percent": _i4(ctx_val_is_percent),
        "hc_art_is_age_spec": _i4(np.zeros(N_YEARS)),
        "hc_age_coarse": _f8(np.repeat([1.0, 2.0, 3.0], 5)),
    }


# ---------------------------------------------------------------------------------------
# Public interface


def build_inputs() -> Dict[str, Any]:
    """Every constructor argument of the example, keyed by field name."""
    demography, tfr = _demography()
    incidence = _incidence()
    inputs: Dict[str, Any] = {
        "hts_per_year": HTS_PER_YEAR,
        "ts_art_start": TS_ART_START,
        "hAG_15plus": HAG_15PLUS,
    }
    inputs.update(demography)
    inputs.update(incidence)
    inputs.update(_natural_history())
    inputs.update(_art())
    inputs.update(_children(tfr, incidence["total_rate"]))
    return inputs


ATTRS = {
    "title": "tessavon example country",
    "source": "synthetic inputs built by tessavon.example (no real country)",
    "Conventions": "CF-1.8",
    "comment": "Variables are the fields of the tessavon parameter records; dimensions and "
    "units as in docs/inputs.md.",
}


def example_inputs() -> xr.Dataset:
    """The built-in example country, 1970 to 2030, as a labelled `xarray.Dataset`.

    Its natural history is illustrative: `tessavon.natural_history()` is the default set,
    chosen to meet published cohort figures (`tessavon.cohort_figures()`).

    One variable per input field, with named dimensions and coordinates (`year` 1970..2030,
    `age` 0..80 where 80 is 80+, `sex` male/female, CD4 stages, ...), the scalar coordinate
    `base_year` (1970), and attrs giving each variable's long name and units.

    The example is built once; each call returns a copy whose data and attrs are its own, so
    that changing one copy changes no other. The coordinates' labels are shared and
    read-only: relabel with `assign_coords`.

    Returns
    -------
    xarray.Dataset
        Every input field of the example country, 1970 to 2030.
    """
    # The indexes are read-only, so the copies share them.
    return copy_dataset(_example_dataset())


_EXAMPLE: List[xr.Dataset] = []
_EXAMPLE_LOCK = threading.Lock()


def _example_dataset() -> xr.Dataset:
    with _EXAMPLE_LOCK:
        if not _EXAMPLE:
            ds = inputs_to_dataset(build_inputs(), YEARS, attrs=ATTRS)
            # Labels shared by every copy must not be changed through one of them.
            for index in ds.indexes.values():
                index.values.flags.writeable = False
            _EXAMPLE.append(ds)
        return _EXAMPLE[0]


def example_parameters(inputs: Optional[Mapping[str, Any]] = None) -> _core.Parameters:
    """The example's `Parameters`, from `inputs` (default: `build_inputs()`).

    Built with the record constructors alone, which view the arrays of `inputs`.
    """
    pars: _core.Parameters = build_record(
        "Parameters", build_inputs() if inputs is None else inputs
    )
    return pars


if TYPE_CHECKING:
    build_parameters = example_parameters


def __getattr__(name: str) -> object:
    # The old name of `example_parameters`, kept for one release: it built the records with
    # the constructors alone, unlike `tessavon.build_parameters`.
    if name == "build_parameters":
        warnings.warn(
            "tessavon.example.build_parameters is deprecated; use "
            "tessavon.example.example_parameters",
            DeprecationWarning,
            stacklevel=2,
        )
        return example_parameters
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
