"""Survival without HIV from a life table of all causes."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tessavon
from tessavon.survival import all_cause_survival

YEARS = list(range(1970, 2022))


def with_survival(ds, sx):
    out = ds.copy()
    out["survival_probability"] = sx.transpose(*ds["survival_probability"].dims)
    return out


@pytest.fixture(scope="module")
def truth():
    return tessavon.example_inputs()


@pytest.fixture(scope="module")
def all_cause(truth):
    """The example with the survival of all causes its own projection implies."""
    return with_survival(truth, all_cause_survival(truth))


def test_a_known_survival_without_hiv_is_recovered(truth, all_cause):
    table = all_cause["survival_probability"]
    # the table holds the HIV deaths: below the truth where the epidemic kills
    assert float((truth["survival_probability"] - table).max()) > 0.01
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = tessavon.survival_without_hiv(all_cause)
    np.testing.assert_allclose(
        report.inputs["survival_probability"], truth["survival_probability"], rtol=0, atol=1e-6
    )
    assert report.largest_change < 1e-6 and 1 < report.rounds < 10
    assert report.fit is None and report.capped.empty
    # only the survival changes; the table handed in is untouched
    for name in truth.data_vars:
        if name != "survival_probability":
            assert report.inputs[name].equals(truth[name]), name
    assert all_cause["survival_probability"].equals(table)


def test_a_year_of_the_corrected_projection_is_a_year_of_the_table_without_hiv(truth):
    """Each cohort ends the year as the all-cause table alone would carry it from the same
    start, its migrants included: the HIV deaths taken out are exactly those put back."""
    ds = truth.assign(net_migration=truth["net_migration"] * 20)  # migration that matters
    table = all_cause_survival(ds)
    res = tessavon.project(ds, fields=["p_total_pop", "births"])
    pop = res["p_total_pop"].transpose("age", "sex", "year").values
    sa = table.transpose("survival_age", "sex", "year").values[:, :, 1:]
    mig = ds["net_migration"].transpose("age", "sex", "year").values[:, :, 1:]
    share = ds["births_sex_prop"].transpose("sex", "year").values[:, 1:]
    start, end = pop[:, :, :-1], pop[:, :, 1:]
    births = res["births"].values[1:] * share
    np.testing.assert_allclose(end[0], births * sa[0] + (2 * sa[0] + 1) / 3 * mig[0], rtol=1e-9)
    np.testing.assert_allclose(
        end[1:80], start[:79] * sa[1:80] + (1 + sa[1:80]) / 2 * mig[1:80], rtol=1e-9
    )
    n = start[79] + start[80]
    survivors = start[79] * sa[80] + start[80] * sa[81]
    np.testing.assert_allclose(
        end[80], survivors + (0.5 + 0.5 * survivors / n) * mig[80], rtol=1e-9
    )
    assert float((ds["survival_probability"] - table).max()) > 0.01  # with HIV deaths


def test_years_before_the_base_year_are_left_as_given(truth):
    # a series that starts five years before the base year: never projected, never changed
    early = truth.sel(year=[1970] * 5 + list(range(1970, 2031)))
    early = early.assign_coords(year=list(range(1965, 2031)))
    table = all_cause_survival(early)
    assert table.sel(year=slice(1965, 1970)).equals(
        early["survival_probability"].sel(year=slice(1965, 1970)).transpose(*table.dims)
    )
    report = tessavon.survival_without_hiv(with_survival(early, table))
    np.testing.assert_allclose(
        report.inputs["survival_probability"], early["survival_probability"], rtol=0, atol=1e-6
    )
    assert (
        report.inputs["survival_probability"]
        .sel(year=slice(1965, 1969))
        .equals(with_survival(early, table)["survival_probability"].sel(year=slice(1965, 1969)))
    )


def test_without_an_epidemic_nothing_changes(truth):
    off = truth.copy()
    off["total_rate"] = off["total_rate"] * 0
    off["hc_nosocomial"] = off["hc_nosocomial"] * 0
    off["mat_hiv_births"] = off["mat_hiv_births"] * 0
    report = tessavon.survival_without_hiv(off)
    assert report.rounds == 1 and report.largest_change == 0
    assert report.inputs["survival_probability"].equals(off["survival_probability"])


def test_hiv_deaths_above_the_tables_deaths_are_capped_and_named(truth, all_cause):
    # a table that lets almost nobody die at 30 to 34, far fewer than the epidemic kills
    sx = all_cause["survival_probability"].copy()
    sx.loc[dict(survival_age=slice(30, 34), year=slice(1995, 2000))] = 0.9999
    with pytest.warns(
        tessavon.SurvivalWarning,
        match=r"exceed the life table's deaths from "
        r"all causes in \d+ cells \(male survival_age 30 in 1995, .*years "
        r"1995-2000\); survival is capped at 1 there and [\d,]+ HIV deaths "
        r"stay counted twice",
    ) as found:
        report = tessavon.survival_without_hiv(with_survival(truth, sx))
    assert len(found) == 1
    capped = report.capped
    assert set(capped.survival_age) <= set(range(30, 35)) and len(capped) > 0
    assert set(capped.year) <= set(range(1995, 2001))
    fixed = report.inputs["survival_probability"]
    for row in capped.itertuples():
        assert float(fixed.sel(year=row.year, sex=row.sex, survival_age=row.survival_age)) == 1
    np.testing.assert_allclose(
        capped.all_cause_deaths, capped.hiv_deaths - capped.counted_twice, rtol=1e-9
    )
    assert (capped.counted_twice > 0).all()
    assert f"{capped.counted_twice.sum():,.0f} HIV deaths" in str(found[0].message)
    assert float(fixed.max()) <= 1.0


def test_rounds_that_do_not_settle_warn(all_cause):
    with pytest.warns(
        tessavon.SurvivalWarning,
        match=r"still changed by .* in round 1 "
        r"\(tol 1e-06\); give more max_rounds",
    ):
        report = tessavon.survival_without_hiv(all_cause, max_rounds=1)
    assert report.rounds == 1 and report.largest_change > 1e-6


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(tol=0), ValueError, "tol is 0; it must be a positive number"),
        (dict(tol=float("nan")), ValueError, "tol is nan"),
        (dict(max_rounds=0), ValueError, "max_rounds is 0; it must be a whole number"),
        (dict(max_rounds=2.5), ValueError, "max_rounds is 2.5"),
        (dict(draws=10), TypeError, r"fit options \(draws\) need data to fit"),
    ],
)
def test_bad_arguments_are_refused(all_cause, kwargs, error, message):
    with pytest.raises(error, match=message):
        tessavon.survival_without_hiv(all_cause, **kwargs)


def test_with_survey_data_the_incidence_is_refitted_between_rounds(truth, all_cause):
    """Surveys of the true epidemic, a table of all causes and a wrong starting incidence:
    the fit and the survival settle together near the truth."""
    results = tessavon.project(truth, fields=["p_hiv_pop", "p_total_pop"])
    adults = results.sel(age=slice(15, 49)).sum(("age", "sex"))
    years = [1982, 1985, 1988, 1991, 1995, 2000, 2005, 2010, 2015, 2020]
    prevalence = (adults["p_hiv_pop"] / adults["p_total_pop"]).sel(year=years).values
    surveys = pd.DataFrame({"year": years, "prevalence": prevalence, "n": 20000})
    start = all_cause.copy()
    start["total_rate"] = start["total_rate"] * 0.5
    report = tessavon.survival_without_hiv(
        start, surveys, years=YEARS, draws=20, seed=1, n_threads=2
    )
    assert isinstance(report.fit, tessavon.Fit) and len(report.fit.draws) == 20
    assert report.fit.inputs is report.inputs
    assert report.largest_change < 1e-6
    np.testing.assert_allclose(
        report.inputs["survival_probability"].sel(year=YEARS),
        truth["survival_probability"].sel(year=YEARS),
        atol=2e-3,
    )
    fitted = report.fit.prevalence().loc[years]
    assert float(np.max(np.abs(fitted.iloc[:, 1].to_numpy() - prevalence))) < 0.01
