"""Writes docs/validation.md: what the test suite measures against published and known values.

    python tests/validation_page.py

`tests/test_validation_page.py` makes the page again and compares it with the file, each
number to within one unit of its last digit shown.
"""

import math
import os
import sys
import warnings

import numpy as np
import pandas as pd

import tessavon
from tessavon.survival import all_cause_survival

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PAGE = os.path.join(ROOT, "docs", "validation.md")
WPP = os.path.join(HERE, "data", "wpp2024_niger_senegal.csv")
COUNTRIES = (("Niger", 1.04), ("Senegal", 1.03))
SNAPSHOTS = range(1960, 2021, 10)


def _tables(country):
    data = pd.read_csv(WPP, keep_default_na=False)
    c = data[data.country == country]
    pop = c[c.table == "population"][["year", "sex", "age", "value"]]
    totals = pop.groupby("year")["value"].sum()
    rate = c[c.table == "migration_rate"].set_index("year")["value"]
    crude = pd.DataFrame(
        {"year": rate.index, "value": rate.to_numpy() / 1000 * totals.loc[rate.index].to_numpy()}
    )
    tables = dict(
        population=pop,
        mortality=c[c.table == "mortality"][["year", "sex", "age", "value"]],
        fertility=c[c.table == "fertility"][["year", "age", "value"]],
    )
    return tables, crude, totals


def _below(value):
    """'below 1e-7' for 3.2e-8: the power of ten above it."""
    if value <= 0:
        return "0"
    return f"below 1e{math.ceil(math.log10(value)):d}"


def un_totals():
    rows = {}
    for country, srb in COUNTRIES:
        tables, crude, totals = _tables(country)
        for label, migration in (("crude rate", crude), ("residual", "residual")):
            demography = tessavon.demographic_inputs(
                **tables,
                migration=migration,
                sex_ratio_at_birth=srb,
                years=range(1950, 2021),
                fertility_per=1000,
            )
            pop = tessavon.project(tessavon.country_inputs(demography), fields=["p_total_pop"])[
                "p_total_pop"
            ].sum(("age", "sex"))
            rows[f"{country}, {label}"] = [
                100 * (float(pop.sel(year=y)) / totals[y] - 1) for y in SNAPSHOTS
            ]
    lines = ["| Year | " + " | ".join(rows) + " |", "|---|" + "---:|" * len(rows)]
    for k, year in enumerate(SNAPSHOTS):
        lines.append(
            f"| {year} | "
            + " | ".join(f"{v[k]:+.2f} %".replace("-0.00", "+0.00") for v in rows.values())
            + " |"
        )
    return "\n".join(lines)


def survival_recoveries():
    truth = tessavon.example_inputs()
    table = truth.assign(
        survival_probability=all_cause_survival(truth).transpose(
            *truth["survival_probability"].dims
        )
    )
    gap = float((truth["survival_probability"] - table["survival_probability"]).max())
    plain = tessavon.survival_without_hiv(table)
    plain_error = float(
        abs(plain.inputs["survival_probability"] - truth["survival_probability"]).max()
    )

    results = tessavon.project(truth, fields=["p_hiv_pop", "p_total_pop"])
    adults = results.sel(age=slice(15, 49)).sum(("age", "sex"))
    years = [1982, 1985, 1988, 1991, 1995, 2000, 2005, 2010, 2015, 2020]
    prevalence = (adults["p_hiv_pop"] / adults["p_total_pop"]).sel(year=years).values
    surveys = pd.DataFrame({"year": years, "prevalence": prevalence, "n": 20000})
    start = table.assign(total_rate=table["total_rate"] * 0.5)
    fitted = tessavon.survival_without_hiv(start, surveys, draws=200, seed=1, n_threads=2)
    total, final = fitted.projections, fitted.fit.projections  # before the bands below
    fit_error = float(
        abs(fitted.inputs["survival_probability"] - truth["survival_probability"]).max()
    )
    fitted_prevalence = fitted.fit.prevalence().loc[years].iloc[:, 1].to_numpy()
    prevalence_error = 100 * float(np.max(np.abs(fitted_prevalence - prevalence)))
    return [
        (
            "survival without HIV from the all-cause survival of the example's own projection "
            f"(as much as {gap:.3f} below it)",
            f"largest difference {_below(plain_error)}",
            f"{plain.rounds} rounds: {plain.projections} projections",
        ),
        (
            "the same, with the incidence refitted to 10 exact surveys of adults 15-49 from half "
            "the true incidence (the default spline, 200 draws)",
            f"survival within {fit_error:.1e}; prevalence within {prevalence_error:.2f} points",
            f"{fitted.rounds} rounds, each after a fit without draws, then one fit with its "
            f"draws: {total:,} projections, {total - final:,} of them in the rounds",
        ),
    ]


def residual_recovery():
    worst = 0.0
    for country, srb in COUNTRIES:
        tables, _, totals = _tables(country)
        demography = tessavon.demographic_inputs(
            **tables,
            migration="residual",
            sex_ratio_at_birth=srb,
            years=range(1950, 2021),
            fertility_per=1000,
        )
        pop = tessavon.project(tessavon.country_inputs(demography), fields=["p_total_pop"])[
            "p_total_pop"
        ].sum(("age", "sex"))
        worst = max(worst, max(abs(float(pop.sel(year=y)) / totals[y] - 1) for y in SNAPSHOTS))
    return (
        "residual migration of Niger and Senegal: the UN's total at every snapshot 1960-2020",
        f"largest relative difference {_below(worst)}",
        "two projections an interval (a secant step: the projection is linear in the migrants)",
    )


def fit_recovery():
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    try:
        import calibrate
    finally:
        sys.path.pop(0)
    result = calibrate.run(draws=1000, n_threads=2)
    iv = result.intervals()
    lines = [
        "| Parameter | Truth | Estimate | 95 % interval | Covered |",
        "|---|---:|---:|---|---|",
    ]
    for name, truth in calibrate.TRUTH.items():
        d = 1 if name == "t_peak" else 4
        lo, hi = iv.loc[name, "lower"], iv.loc[name, "upper"]
        lines.append(
            f"| `{name}` | {truth:.{d}f} | {result.estimates[name]:.{d}f} | "
            f"{lo:.{d}f} - {hi:.{d}f} | {'yes' if lo <= truth <= hi else 'no'} |"
        )
    return "\n".join(lines), result.projections


def natural_history_part():
    if os.path.exists(os.path.join(ROOT, "docs", "natural_history.md")):
        return (
            "The default natural history against the published cohort figures, each "
            "measured through the package's own projections, is tabled in "
            "[natural_history.md](natural_history.md) (made by the test suite too)."
        )
    return (
        "The default natural history against the published cohort figures is tabled "
        "with the natural history itself (`tessavon.natural_history`)."
    )


def page():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        recoveries = survival_recoveries() + [residual_recovery()]
        fit_table, fit_projections = fit_recovery()
    rows = "\n".join(f"| {a} | {b} | {c} |" for a, b, c in recoveries)
    return f"""# Validation

Written by `python tests/validation_page.py`; `tests/test_validation_page.py` makes it
again and compares every number to within one unit of its last digit. Do not edit by hand.

## The UN's populations of the test countries

Niger and Senegal from the UN World Population Prospects 2024 tables in `tests/data`
(United Nations, Department of Economic and Social Affairs, Population Division (2024).
World Population Prospects 2024; CC BY 3.0 IGO), projected with HIV off from 1950 through
`demographic_inputs` and `country_inputs`: the total population against the UN's estimate
at each snapshot. *Crude rate*: net migrants of each snapshot year are its crude net
migration rate times its population, interpolated between snapshots (the recipe of
earlier versions of the guide: one year's rate stands for a decade). *Residual*:
`migration="residual"`, one number of migrants a year in each decade, meeting the next
snapshot.

{un_totals()}

## Synthetic recoveries

Known values put in, projected, and found again by the package.

| What | Found | Cost |
|---|---|---|
{rows}

The fit of `examples/calibrate.py`: six binomial surveys of a few thousand adults drawn
from the example country under a known double logistic incidence, fitted back with
`tessavon.fit` (1,000 draws, seed 1; {fit_projections} projections):

{fit_table}

## Natural history

{natural_history_part()}
"""


if __name__ == "__main__":
    with open(PAGE, "w", encoding="utf-8") as out:
        out.write(page())
    print(PAGE)
