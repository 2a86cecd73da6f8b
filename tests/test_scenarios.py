"""Fits of the transmission form, and scenarios projected over a fit's posterior."""

import warnings

import numpy as np
import pandas as pd
import pytest

import tessavon
from tessavon.curves import Transmission, transmission
from tessavon.scenarios import hold_treatment, scale_up_treatment

THREADS = 2
SURVEY_YEARS = [1990, 1994, 1998, 2003, 2008, 2013, 2018]


@pytest.fixture(scope="module")
def inputs():
    return tessavon.example_inputs()


def epidemic(inputs, peak, decline, seed_year, seed):
    """The example's inputs with an epidemic made by the transmission term: a seed pulse,
    then a transmission rate that falls from 1988 and holds after the last survey."""
    years = inputs["year"].values
    out = inputs.copy()
    out["total_rate"] = ("year", np.where(years == seed_year, seed, 0.0))
    falling = np.clip(np.minimum(years, SURVEY_YEARS[-1]) - 1988, 0, None)
    out["transmission_rate"] = ("year", peak * np.exp(-decline * falling))
    return out


def surveys(table, seed, n=5000):
    rng = np.random.default_rng(seed)
    p = table.loc[SURVEY_YEARS, "prevalence_15_49"].to_numpy()
    return pd.DataFrame({"year": SURVEY_YEARS, "prevalence": rng.binomial(n, p) / n, "n": n})


@pytest.fixture(scope="module")
def truth(inputs):
    return tessavon.indicators(tessavon.project(epidemic(inputs, 0.45, 0.08, 1978, 0.002)))


@pytest.fixture(scope="module")
def fits(inputs, truth):
    data = surveys(truth, 3)
    return {
        form: tessavon.fit(inputs, data, incidence=form, draws=200, n_threads=THREADS, seed=1)
        for form in ("transmission", "spline")
    }


@pytest.fixture(scope="module")
def treatment_futures(fits):
    out = {}
    for form, result in fits.items():
        out[form] = result.scenarios(
            {
                "frozen": hold_treatment(result.inputs, 2018),
                "90 %": scale_up_treatment(result.inputs, 2018, 0.9, 2025),
            },
            years=range(2015, 2031),
        )
    return out


# ---------------------------------------------------------------------------------------
# The transmission form


def test_the_transmission_curve_holds_its_last_value_after_the_data():
    years = np.arange(1970, 2031)
    curve = transmission(years, 1990, 2018)
    knots = [int(n[len("transmission[") : -1]) for n in curve.names]
    assert knots[0] == 1975 and knots[-1] == 2018
    values = np.linspace(0.6, 0.1, len(knots))
    rate = curve.rate(values, years)
    assert (rate[years >= 2018] == rate[years == 2018]).all()
    np.testing.assert_allclose(rate[np.isin(years, knots)], values, rtol=1e-12)


def test_a_transmission_fit_sets_the_seed_and_the_rate(fits, inputs):
    result = fits["transmission"]
    seed = result.inputs["total_rate"]
    assert float(seed.sum()) == Transmission().seed and float(seed.sel(year=1975)) > 0
    rate = result.inputs["transmission_rate"].values
    np.testing.assert_array_equal(
        rate, result.curve.rate(result.estimates.to_numpy(), inputs["year"].values)
    )
    assert result.incidence().loc[2030, 0.5] == pytest.approx(result.incidence().loc[2018, 0.5])


def test_a_fitted_seed_is_a_parameter_the_rate_does_not_read(inputs, truth):
    result = tessavon.fit(
        inputs,
        surveys(truth, 3),
        incidence=Transmission(seed=(0.001, 2.0)),
        draws=50,
        n_threads=THREADS,
        seed=1,
    )
    assert result.curve.names[-1] == "seed"
    seed = result.inputs["total_rate"]
    assert float(seed.sel(year=1975)) == result.estimates["seed"] == float(seed.sum())
    values = result.estimates[list(result.curve.names)].to_numpy()
    bigger = values.copy()
    bigger[-1] *= 2
    years = inputs["year"].values
    np.testing.assert_array_equal(
        result.curve.rate(values, years), result.curve.rate(bigger, years)
    )


@pytest.mark.parametrize(
    "case",
    [
        # peak rate, decline a year, seed year, seed, survey seed
        (0.45, 0.08, 1978, 0.002, 3),
        (0.35, 0.05, 1975, 0.003, 5),
    ],
)
def test_synthetic_transmission_epidemics_are_recovered(inputs, case):
    peak, decline, seed_year, seed, survey_seed = case
    truth = tessavon.indicators(tessavon.project(epidemic(inputs, peak, decline, seed_year, seed)))
    result = tessavon.fit(
        inputs,
        surveys(truth, survey_seed),
        incidence="transmission",
        draws=300,
        n_threads=THREADS,
        seed=1,
    )
    bands = result.indicators()
    for name in ("prevalence_15_49", "new_infections"):
        inside = (
            (truth[name] >= bands[(name, 0.025)]) & (truth[name] <= bands[(name, 0.975)])
        ).loc[1980:2030]
        assert inside.mean() >= 0.9, (name, list(inside.index[~inside.to_numpy()]))


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(step=0), "step must be a whole number"),
        (dict(smoothness=0.0), "smoothness must be positive"),
        (dict(seed=1.0), "seed is 1.0; it must be an incidence rate above 0 and below 1"),
    ],
)
def test_transmission_settings_are_checked(settings, message):
    with pytest.raises(tessavon.InputError, match=message):
        Transmission(**settings)


def test_a_transmission_start_after_the_data_is_refused(inputs, truth):
    with pytest.raises(tessavon.InputError, match="Transmission start is 1995; it must lie after"):
        tessavon.fit(inputs, surveys(truth, 3), incidence=Transmission(start=1995), draws=10)


# ---------------------------------------------------------------------------------------
# Scenarios


def test_scenarios_equal_projecting_each_draw_by_hand(fits, inputs):
    result = fits["transmission"]
    changes = {"dropout": result.inputs["dropout"] * 2}
    found = result.scenarios(
        {"base": {}, "dropout": changes}, years=[2000, 2020, 2030], quantiles=(0.1, 0.5, 0.9)
    )
    years = inputs["year"].values
    seed = result.inputs["total_rate"].values

    def overrides(extra):
        return [
            {"total_rate": seed, "transmission_rate": result.curve.rate(row, years), **extra}
            for row in result.draws[list(result.curve.names)].to_numpy()
        ]

    def table(res):
        return tessavon.indicators(res).loc[[2000, 2020, 2030]].to_numpy()

    by_hand = {
        name: np.array(
            tessavon.project_many(
                tessavon.Variants(result.inputs, overrides(extra)), reduce=table, n_threads=THREADS
            )
        )
        for name, extra in (("base", {}), ("dropout", changes))
    }
    columns = list(tessavon.indicators(tessavon.project(inputs)).columns)
    for name, values in by_hand.items():
        expected = np.quantile(values, [0.1, 0.5, 0.9], axis=0)  # (quantile, year, column)
        for j, column in enumerate(columns):
            got = found.indicators[name][column].to_numpy()
            np.testing.assert_array_equal(got, expected[:, :, j].T, err_msg=column)
    diff = np.quantile(by_hand["dropout"] - by_hand["base"], [0.1, 0.5, 0.9], axis=0)
    j = columns.index("new_infections")
    np.testing.assert_array_equal(
        found.differences["dropout"]["new_infections"].to_numpy(), diff[:, :, j].T
    )
    averted = found.differences["dropout"]["infections_averted"].to_numpy()
    np.testing.assert_array_equal(
        averted,
        np.quantile(
            by_hand["base"][:, :, j] - by_hand["dropout"][:, :, j], [0.1, 0.5, 0.9], axis=0
        ).T,
    )
    # Resampled draws: a draw drawn twice counts twice.
    assert found.n_draws == len(result.draws) and found.projections < 2 * len(result.draws)


def test_treatment_averts_infections_only_where_incidence_follows_the_epidemic(
    treatment_futures, fits
):
    transmitted = treatment_futures["transmission"].differences["90 %"]
    averted = transmitted["infections_averted_cumulative"].loc[2030]
    assert averted[0.025] > 0 and averted[0.5] > averted[0.025]
    assert (
        averted[0.5]
        > 0.02
        * treatment_futures["transmission"]
        .indicators["frozen"]["new_infections"][0.5]
        .loc[2019:2030]
        .sum()
    )
    direct = treatment_futures["spline"]
    adults = direct.indicators["frozen"]["new_infections_15plus"][0.5].loc[2019:2030]
    # A direct curve is a rate per HIV-negative adult: treatment changes only how many
    # there are, through survival (children apart: more mothers survive to give birth).
    more = direct.differences["90 %"]["new_infections_15plus"][0.5].loc[2019:2030]
    assert (more.abs() < 1e-3 * adults).all(), (more / adults).to_dict()
    # Both prevent deaths.
    for form in fits:
        deaths = treatment_futures[form].differences["90 %"]["deaths_averted_cumulative"]
        assert deaths.loc[2030, 0.025] > 0


def test_scenarios_tables_are_labelled(treatment_futures):
    sc = treatment_futures["transmission"]
    assert sc.names == ["frozen", "90 %"] and sc.reference == "frozen"
    assert list(sc.indicators.columns.names) == ["scenario", "indicator", "quantile"]
    assert list(sc.indicators.index) == list(range(2015, 2031))
    assert list(sc.differences.columns.get_level_values("scenario").unique()) == ["90 %"]
    # The cumulative columns sum from the first year shown.
    draws = sc.values("90 %", "new_infections") - sc.values("frozen", "new_infections")
    assert np.median(-draws.loc[2015:2030].sum()) == pytest.approx(
        sc.differences["90 %"]["infections_averted_cumulative"].loc[2030, 0.5]
    )


def test_scenarios_plot(treatment_futures, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "scenarios.png"
    fig = treatment_futures["transmission"].plot(str(path))
    assert path.stat().st_size > 0 and len(fig.axes) >= 5


def test_a_transmission_fit_plots_its_rate(fits, tmp_path):
    pytest.importorskip("matplotlib")
    fig = fits["transmission"].plot(str(tmp_path / "fit.png"))
    assert fig.axes[1].get_title().startswith("Transmission rate (transmission_rate)")


@pytest.mark.parametrize(
    "scenarios, kwargs, message",
    [
        ({}, {}, "scenarios must be a non-empty mapping"),
        ({"a": [1, 2]}, {}, "scenario 'a': its changes must be a mapping"),
        (
            {"a": {"transmission_rate": 0.1}},
            {},
            "scenario 'a' sets transmission_rate, which the fit draws",
        ),
        ({"a": {}}, {"reference": "b"}, "reference is 'b'; it must be one of the scenarios"),
        ({"a": {}}, {"years": [1960]}, "years: 1960 is not a year of the fit"),
        ({"a": {}}, {"quantiles": [1.5]}, r"quantiles are \[1.5\]"),
        ({"a": {"dropout": -1.0}}, {}, r"^scenario 'a': Art\.dropout"),
        ({"a": {"no_such_field": 1.0}}, {}, "^scenario 'a': "),
    ],
)
def test_bad_scenarios_are_refused_in_one_line(fits, scenarios, kwargs, message):
    with pytest.raises(tessavon.InputError, match=message):
        fits["transmission"].scenarios(scenarios, **kwargs)


# ---------------------------------------------------------------------------------------
# Treatment futures: the hand-over between numbers and coverage


def art(inputs):
    return tessavon.indicators(tessavon.project(inputs))["art_15plus"]


def with_changes(inputs, changes):
    out = inputs.copy()
    out.update(changes)
    return out


@pytest.mark.parametrize(
    "future, switch",
    [
        # The example gives numbers to 2009: from 2008, a coverage; in 2018 a coverage, held.
        (lambda ds: scale_up_treatment(ds, 2008, 0.9, 2015), 2008),
        (lambda ds: scale_up_treatment(ds, 2018, 0.95, 2022), 2018),
        (lambda ds: hold_treatment(ds, 2008), 2008),
    ],
)
def test_treatment_futures_hand_over_without_a_dip(inputs, future, switch):
    on_art = art(with_changes(inputs, future(inputs))).loc[switch - 1 : switch + 4].to_numpy()
    assert (np.diff(on_art) >= -1e-9 * on_art[1:]).all(), on_art


def test_a_number_after_a_coverage_is_warned_about(fits):
    result = fits["transmission"]
    after = result.inputs["year"] > 2018
    changes = {
        "adults_on_art": result.inputs["adults_on_art"].where(~after, 1e5),
        "adults_on_art_is_percent": result.inputs["adults_on_art_is_percent"].where(~after, 0),
    }
    with pytest.warns(
        tessavon.InputWarning, match="turns from a coverage in 2018 to a number in 2019"
    ):
        result.scenarios({"numbers": changes}, years=[2020])
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessavon.InputWarning)
        result.scenarios({"held": hold_treatment(result.inputs, 2018)}, years=[2020])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ds: hold_treatment(ds, 2030), "year is 2030; it must be a year of the inputs"),
        (
            lambda ds: scale_up_treatment(ds, 2018, 90, 2025),
            "coverage is 90; it must be a fraction",
        ),
        (
            lambda ds: scale_up_treatment(ds, 2018, 0.9, 2018),
            "reached is 2018; it must be a year after 2018",
        ),
    ],
)
def test_treatment_futures_refuse_impossible_arguments(inputs, call, message):
    with pytest.raises(tessavon.InputError, match=message):
        call(inputs)
