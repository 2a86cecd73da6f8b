"""Fitting incidence to prevalence data: the curves, the data checks, the fit and its bands."""

import dataclasses
import math
import os
import pickle
import re
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import tessavon
from tessavon.curves import double_logistic, late_change, spline

ROOT = os.path.join(os.path.dirname(__file__), "..")
YEARS = list(range(1970, 2022))  # short projections keep the fits quick
THREADS = 2


@pytest.fixture(scope="module")
def inputs():
    return tessavon.example_inputs()


def prevalence(results, sex=(0, 1), ages=(15, 49)):
    hiv = results["p_hiv_pop"].transpose("age", "sex", "year").values
    total = results["p_total_pop"].transpose("age", "sex", "year").values
    a, b = ages
    s = list(sex)
    return pd.Series(
        hiv[a : b + 1][:, s].sum(axis=(0, 1)) / total[a : b + 1][:, s].sum(axis=(0, 1)),
        index=results["year"].values,
    )


@pytest.fixture(scope="module")
def truth(inputs):
    return tessavon.project(inputs, years=YEARS, fields=["p_hiv_pop", "p_total_pop"])


@pytest.fixture(scope="module")
def surveys(truth):
    rng = np.random.default_rng(3)
    years = [1990, 1994, 1998, 2002, 2006, 2010, 2014, 2018, 2021]
    n = 5000
    p = prevalence(truth).loc[years].to_numpy()
    return pd.DataFrame({"year": years, "prevalence": rng.binomial(n, p) / n, "n": n})


@pytest.fixture(scope="module")
def spline_fit(inputs, surveys):
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessavon.FitWarning)
        return tessavon.fit(inputs, surveys, years=YEARS, draws=200, n_threads=THREADS, seed=5)


# ---------------------------------------------------------------------------------------
# Curves


@pytest.mark.parametrize("rise, decline", [(0.5, 0.1), (0.6, 0.12), (0.2, 0.9), (1.0, 1.0)])
def test_double_logistic_peaks_at_its_peak_in_its_year(rise, decline):
    curve = double_logistic()
    t = np.arange(1950, 2051)
    fine = np.linspace(1950, 2050, 100001)
    values = curve.rate(np.array([0.03, 1993.0, rise, decline]), fine)
    assert values.max() == pytest.approx(0.03, rel=1e-9)
    assert fine[np.argmax(values)] == pytest.approx(1993.0, abs=1e-3)
    yearly = curve.rate(np.array([0.03, 1993.0, rise, decline]), t)
    assert np.isfinite(yearly).all() and (yearly > 0).all()


def test_late_change_bends_the_double_logistic_from_its_year():
    years = np.arange(1970, 2031)
    base = np.array([0.03, 1993.0, 0.5, 0.1])
    plain = double_logistic().rate(base, years)
    bent = late_change(2008).rate(np.append(base, 0.2), years)
    np.testing.assert_array_equal(bent[years <= 2008], plain[years <= 2008])
    np.testing.assert_allclose(
        bent[years > 2008] / plain[years > 2008], np.exp(-0.2 * (years[years > 2008] - 2008))
    )
    assert late_change().names == ("peak", "t_peak", "rise", "decline", "change")


def test_spline_rises_from_its_start_and_carries_its_last_slope_as_its_trend():
    years = np.arange(1970, 2031)
    curve = spline(years, 1990, 2010, tessavon.Spline(step=5, start=1975, after="trend"))
    assert curve.names == tuple(f"rate[{y}]" for y in range(1980, 2011, 5))
    # The last knot is the last data year; a short last stretch joins the one before.
    every5 = tessavon.Spline(step=5, start=1975)
    assert spline(years, 1990, 2012, every5).names[-2:] == ("rate[2005]", "rate[2012]")
    assert spline(years, 1990, 2013, every5).names[-2:] == ("rate[2010]", "rate[2013]")
    # By default it starts 25 years before the data, but not before the second year.
    assert spline(years, 2003, 2018).names[0] == "rate[1980]"
    assert spline(years, 1990, 2018).names[0] == "rate[1973]"
    values = np.exp(np.linspace(-6, -3, len(curve.names)))
    rate = curve.rate(values, years)
    # No jump: no infections before the start, one a year per million adults in it, then a
    # straight rise in log to the first knot.
    assert (rate[years < 1975] == 0).all()
    assert rate[years == 1975][0] == pytest.approx(1e-6)
    assert rate[years == 1977][0] == pytest.approx(
        math.exp(np.interp(1977, [1975, 1980], [math.log(1e-6), -6.0]))
    )
    assert rate[years == 1982][0] == pytest.approx(
        math.exp(np.interp(1982, [1980, 1985], np.log(values[:2])))
    )
    falling = values[::-1].copy()
    slope = math.log(falling[-1] / falling[-2]) / 5
    assert curve.rate(falling, years)[-1] == pytest.approx(falling[-1] * math.exp(slope * 20))
    # A rise carried on stops at the highest knot.
    assert rate[-1] == pytest.approx(values[-1])
    hump = np.array([1e-3, 1e-2, 3e-2, 2e-2, 1e-2, 5e-3, 1e-2])
    assert curve.rate(hump, years)[-1] == pytest.approx(3e-2)
    assert curve.rate(hump, years)[years == 2012][0] == pytest.approx(1e-2 * 2**0.4)
    # The penalty sees only changes of slope from the start on: a straight line in log
    # out of the start's rate costs nothing, a jump at the start does.
    line = math.log(1e-6) + 0.4 * (np.arange(1980, 2011, 5) - 1975)
    assert (line - curve.center) @ curve.penalty @ (line - curve.center) == pytest.approx(
        0, abs=1e-9
    )
    jump = line + 5.0
    assert (jump - curve.center) @ curve.penalty @ (jump - curve.center) > 10


@pytest.mark.parametrize(
    "after, expected",
    [
        ("hold", lambda level, t: np.full(len(t), level)),
        ("decline", lambda level, t: level * np.exp(-0.04 * (t - 2010))),
        (0.1, lambda level, t: level * np.exp(-0.1 * (t - 2010))),
    ],
)
@pytest.mark.parametrize(
    "make",
    [
        lambda after: spline(np.arange(1970, 2031), 1990, 2010, tessavon.Spline(after=after)),
        lambda after: double_logistic(after=after),
        lambda after: late_change(2005, after=after),
        lambda after: tessavon.Curve(
            flat,
            [
                tessavon.Prior("level", 1e-3, 0.1, -4.0, 1.0, log=True),
                tessavon.Prior("unused", -1.0, 1.0, 0.0, 0.1),
            ],
            after=after,
        ),
    ],
)
def test_every_curve_follows_its_after_beyond_the_data(make, after, expected):
    years = np.arange(1970, 2031)
    curve = dataclasses.replace(make(after), until=2010)
    values = curve.natural(np.array([p.mean for p in curve.parameters]))
    trend = dataclasses.replace(curve, after="trend")
    own = trend.rate(values, years)
    rate = curve.rate(values, years)
    np.testing.assert_array_equal(rate[years <= 2010], own[years <= 2010])
    later = years[years > 2010]
    np.testing.assert_allclose(
        rate[years > 2010], expected(own[years == 2010][0], later), rtol=1e-12
    )
    # A year list without the last data year asks the curve for it.
    np.testing.assert_allclose(curve.rate(values, later), rate[years > 2010], rtol=1e-12)
    assert curve.future() != trend.future()


@pytest.mark.parametrize("after", ["up", -0.1, 2.0, np.nan, True])
def test_a_future_that_is_none_of_its_forms_is_refused(after):
    with pytest.raises(ValueError, match=r"after is .*; it must be 'hold', 'trend', 'decline'"):
        tessavon.Spline(after=after)
    with pytest.raises(ValueError, match=r"after is .*; it must be 'hold', 'trend', 'decline'"):
        double_logistic(after=after)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"lower": 1.0, "upper": 1.0}, "lower"),
        ({"lower": -1.0, "log": True}, "positive lower bound"),
        ({"sd": 0.0}, "positive sd"),
        ({"mean": 5.0}, "outside the bounds"),
    ],
)
def test_parameters_refuse_what_cannot_be_fitted(kwargs, message):
    args = dict(name="a", lower=0.1, upper=2.0, mean=0.5, sd=1.0)
    args.update(kwargs)
    with pytest.raises(ValueError, match=message):
        tessavon.Prior(**args)


# ---------------------------------------------------------------------------------------
# The data

GOOD = pd.DataFrame({"year": [1990, 2000], "prevalence": [0.05, 0.1], "n": [1000, 2000]})


@pytest.mark.parametrize(
    "column, value, message",
    [
        (
            "year",
            1969,
            r"data row 1: column year is 1969; it must lie after the first projection "
            r"year 1970",
        ),
        ("year", 2000.5, "column year is 2000.5; it must be a whole calendar year"),
        ("prevalence", 12.0, r"column prevalence is 12; it must be a fraction from 0 to 1"),
        ("prevalence", np.nan, "column prevalence is nan"),
        ("n", -5, "column n is -5; a sample size must be positive"),
        ("sex", "men", "column sex is 'men'; it must be 'both', 'male' or 'female'"),
        ("age_min", 90, "column age_min is 90; it must be a whole age from 0 to 80"),
        ("age_min", 20.5, "column age_min is 20.5; it must be a whole age from 0 to 80"),
        ("age_max", 10, "column age_max is 10; it must be a whole age from age_min to 80"),
        ("se", 0.01, "column se is 0.01; the row also gives n"),
        ("prevalence", "high", "column prevalence is 'high', not a number"),
    ],
)
def test_bad_data_are_refused_naming_the_column_and_row(inputs, column, value, message):
    data = GOOD.copy()
    if column not in data:
        data[column] = {"sex": "both", "age_min": 15, "age_max": 49}.get(column)
    data[column] = data[column].astype(object)
    data.loc[1, column] = value
    with pytest.raises(ValueError, match=message) as error:
        tessavon.fit(inputs, data, draws=1, n_threads=THREADS)
    assert "\n" not in str(error.value)


@pytest.mark.parametrize(
    "data, message",
    [
        (GOOD.drop(columns="prevalence"), "data has no column prevalence"),
        (GOOD.iloc[:0], "data has no rows"),
        (GOOD.drop(columns="n").assign(prevalence=[0.0, 0.1]), "strictly between 0 and 1"),
    ],
)
def test_data_without_what_a_likelihood_needs_are_refused(inputs, data, message):
    with pytest.raises(ValueError, match=message):
        tessavon.fit(inputs, data, draws=1, n_threads=THREADS)


def test_fit_refuses_bad_arguments(inputs):
    with pytest.raises(ValueError, match="incidence is 'cubic'"):
        tessavon.fit(inputs, GOOD, incidence="cubic")
    for draws in (-1, 2.5, True):
        with pytest.raises(ValueError, match=f"draws is {draws}; it must be a whole number"):
            tessavon.fit(inputs, GOOD, draws=draws)
    with pytest.raises(TypeError, match=r"pandas.DataFrame"):
        tessavon.fit(inputs, GOOD.to_dict())


# ---------------------------------------------------------------------------------------
# The fit


def test_the_default_fit_holds_the_truth_in_its_band(spline_fit, truth):
    table = spline_fit.indicators()
    band = table["prevalence_15_49"]
    true = prevalence(truth)
    span = band.loc[1990:2021]
    inside = (span[0.025] <= true.loc[1990:2021]) & (true.loc[1990:2021] <= span[0.975])
    assert inside.mean() >= 0.9, span.assign(truth=true)
    assert (span[0.5] - true.loc[1990:2021]).abs().max() < 0.01
    assert isinstance(table.columns, pd.MultiIndex)
    assert table.columns.names == ["indicator", "quantile"]
    assert list(table.columns.get_level_values("quantile").unique()) == [0.025, 0.5, 0.975]
    assert list(table.index) == YEARS
    assert (
        (
            table.xs(0.025, level="quantile", axis=1).fillna(0)
            <= table.xs(0.975, level="quantile", axis=1).fillna(0)
        )
        .all()
        .all()
    )
    for method in (spline_fit.indicators, spline_fit.prevalence, spline_fit.incidence):
        for bad in ([], [0.5, 1.5], [-0.1]):
            with pytest.raises(ValueError, match=r"^quantiles are .*; each must lie from 0 to 1"):
                method(bad)


def test_a_fit_reports_its_parameters_and_inputs(spline_fit, inputs):
    names = list(spline_fit.estimates.index)
    assert names == list(spline_fit.curve.names)
    assert list(spline_fit.draws.columns) == names and len(spline_fit.draws) == 200
    iv = spline_fit.intervals(0.9)
    assert list(iv.columns) == ["lower", "median", "upper"]
    assert (iv["lower"] <= iv["upper"]).all()
    assert (spline_fit.intervals(0.5)["upper"] <= iv["upper"]).all()
    rate = spline_fit.inputs["total_rate"]
    assert rate.dims == ("year",) and len(rate) == len(inputs["year"])
    np.testing.assert_allclose(
        rate.sel(year=YEARS).values,
        spline_fit.curve.rate(spline_fit.estimates.to_numpy(), np.array(YEARS)),
    )
    text = spline_fit.summary()
    assert "converged" in text and "effective sample size" in text
    assert all(name in text for name in names)
    with pytest.raises(ValueError, match=r"level is 1.5"):
        spline_fit.intervals(1.5)


def test_a_fit_is_reproducible_with_its_seed(inputs, surveys):
    fits = [
        tessavon.fit(
            inputs,
            surveys,
            incidence="double_logistic",
            years=YEARS,
            draws=30,
            n_threads=n,
            seed=11,
        )
        for n in (1, THREADS)
    ]
    pd.testing.assert_frame_equal(fits[0].draws, fits[1].draws)
    assert fits[0].ess == fits[1].ess
    other = tessavon.fit(
        inputs,
        surveys,
        incidence="double_logistic",
        years=YEARS,
        draws=30,
        n_threads=THREADS,
        seed=12,
    )
    assert not fits[0].draws.equals(other.draws)


def test_series_by_sex_and_all_ages_fit_with_their_variance(inputs, truth):
    # Published estimates: no n, no se; women of every age, and men 15-49.
    years = list(range(1990, 2022))
    women = prevalence(truth, sex=(1,), ages=(0, 80)).loc[years]
    men = prevalence(truth, sex=(0,)).loc[years]
    data = pd.concat(
        [
            pd.DataFrame(
                {
                    "year": years,
                    "prevalence": women.to_numpy(),
                    "sex": "female",
                    "age_min": 0,
                    "age_max": None,
                }
            ),
            pd.DataFrame(
                {"year": years, "prevalence": men.to_numpy(), "sex": "male", "age_max": 49}
            ),
        ]
    )
    data.index = range(len(data))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        result = tessavon.fit(inputs, data, years=YEARS, draws=20, n_threads=THREADS, seed=1)
    assert [n for n in result.estimates.index if n.startswith("sigma")] == [
        "sigma[female 0+]",
        "sigma[male 15-49]",
    ]
    fitted = result.data_intervals()
    assert (fitted["fitted"] - fitted["prevalence"]).abs().max() < 0.003
    assert set(fitted["likelihood"]) == {"logit-normal, variance fitted"}


def flat(params, years):
    level, _ = params
    return np.where(np.asarray(years) >= 1980, level, 0.0)


@pytest.mark.parametrize(
    "upper, warning",
    [
        (0.004, r"parameter level is 0\.004, at its upper bound"),
        (0.1, r"the posterior of unused is as wide as its prior \(sd 0\.\d+ against 0\.1\)"),
    ],
)
def test_a_custom_curve_warns_of_what_the_data_cannot_say(inputs, surveys, upper, warning):
    curve = tessavon.Curve(
        flat,
        [
            tessavon.Prior("level", 0.001, upper, math.log(0.002), 1.0, log=True),
            tessavon.Prior("unused", -1.0, 1.0, 0.0, 0.1),
        ],
        name="flat",
    )
    with pytest.warns(tessavon.FitWarning) as caught:
        result = tessavon.fit(
            inputs, surveys, incidence=curve, years=YEARS, draws=100, n_threads=THREADS, seed=2
        )
    assert any(re.match(warning, str(w.message)) for w in caught), [str(w.message) for w in caught]
    assert result.estimates["level"] <= upper
    assert result.curve.name == "flat"


def test_few_effective_draws_warn(inputs, surveys, monkeypatch):
    # A proposal far narrower than the posterior puts almost all the weight on a few draws.
    fit_module = sys.modules["tessavon.fit"]  # tessavon.fit is the function

    real = fit_module._mode

    def sharp(*args):
        point, iterations, converged = real(*args)
        point.info = point.info * 1e4
        return point, iterations, converged

    monkeypatch.setattr(fit_module, "_mode", sharp)
    with pytest.warns(
        tessavon.FitWarning,
        match=r"effective sample size of the draws is \d+ "
        r"of 100",
    ):
        tessavon.fit(
            inputs,
            surveys,
            incidence="double_logistic",
            years=YEARS,
            draws=100,
            n_threads=THREADS,
            seed=1,
        )


def test_the_fit_plot_draws_bands_and_data(spline_fit, tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "out" / "fit.png"
    fig = spline_fit.plot(path)
    assert path.stat().st_size > 0
    prevalence_axis, incidence_axis = fig.axes
    assert len(prevalence_axis.collections) >= 2  # the band and the data's error bars
    assert incidence_axis.get_title().startswith("Adult incidence")
    with pytest.raises(ValueError, match="writes"):
        spline_fit.plot(tmp_path / "fit.xyz")


# ---------------------------------------------------------------------------------------
# The guide


def test_the_fitting_guide_runs_as_written(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    with open(os.path.join(ROOT, "docs", "fitting.md"), encoding="utf-8") as guide:
        code = "\n".join(re.findall(r"```python\n(.*?)```", guide.read(), flags=re.S))
    assert code
    # Fewer draws and threads than the guide, for speed; what it shows is the same.
    code = re.sub(r"draws=\d+", "draws=50", code)
    code = re.sub(r"n_threads=\d+", f"n_threads={THREADS}", code)
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        exec(compile(code, "docs/fitting.md", "exec"), {})


def test_intervals_hold_the_truth_about_as_often_as_their_level(inputs):
    # A small version of benchmarks/fit_bench.py: the surveys of a known double logistic,
    # fitted back. Too narrow a posterior (a covariance or weight off by a factor) fails.
    truth = np.array([0.03, 1994.0, 0.5, 0.1])
    rate = double_logistic().rate(truth, np.array(YEARS))
    results = tessavon.project(
        inputs.sel(year=YEARS).assign(total_rate=("year", rate)),
        fields=["p_hiv_pop", "p_total_pop"],
    )
    years = [1990, 1994, 1998, 2002, 2006, 2010, 2014, 2018]
    p = prevalence(results).loc[years].to_numpy()
    held = {0.5: [], 0.95: []}
    for seed in range(6):
        data = pd.DataFrame(
            {
                "year": years,
                "n": 5000,
                "prevalence": np.random.default_rng(seed).binomial(5000, p) / 5000,
            }
        )
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            result = tessavon.fit(
                inputs,
                data,
                incidence="double_logistic",
                years=YEARS,
                draws=300,
                n_threads=THREADS,
                seed=seed,
            )
        for level in held:
            iv = result.intervals(level)
            held[level] += list((iv["lower"] <= truth) & (truth <= iv["upper"]))
    assert np.mean(held[0.95]) >= 0.8, held
    assert 0.2 <= np.mean(held[0.5]) <= 0.8, held


def test_a_standard_error_reads_like_the_sample_size_it_stands_for(inputs, surveys):
    # Normal with se = sqrt(p (1 - p) / n) approximates the binomial: the same mode, nearly.
    se = surveys.drop(columns="n").assign(
        se=np.sqrt(surveys.prevalence * (1 - surveys.prevalence) / surveys.n)
    )
    fits = [
        tessavon.fit(
            inputs,
            data,
            incidence="double_logistic",
            years=YEARS,
            draws=20,
            n_threads=THREADS,
            seed=1,
            progress=i == 1,
        )
        for i, data in enumerate((surveys, se))
    ]
    np.testing.assert_allclose(fits[1].estimates, fits[0].estimates, rtol=0.05)
    assert set(fits[1].data_intervals()["likelihood"]) == {"normal (se)"}
    bounds = fits[1].data_intervals()
    np.testing.assert_allclose(
        bounds.upper - bounds.prevalence, 1.959964 * se.se.to_numpy(), rtol=1e-6
    )


# ---------------------------------------------------------------------------------------
# Beyond the data

FUTURE = list(range(1970, 2031))
EAST = [2003, 2008, 2013, 2018]


@pytest.fixture(scope="module")
def counted(inputs):
    """The example with every year's treatment given as counts of adults (as an East African
    programme reports them), its own numbers on treatment."""
    results = tessavon.project(inputs, fields=["h_art_adult"])
    on_art = results["h_art_adult"].sum(["art_dur", "cd4", "hiv_age"])
    out = inputs.copy()
    out["adults_on_art"] = on_art.transpose(*inputs["adults_on_art"].dims).astype(float)
    out["adults_on_art_is_percent"] = xr.zeros_like(inputs["adults_on_art_is_percent"])
    return out


@pytest.fixture(scope="module")
def east(counted):
    """Four surveys of 10,000 adults, 2003-2018, of a declining epidemic."""
    truth = tessavon.project(counted, fields=["p_hiv_pop", "p_total_pop"])
    p = prevalence(truth).loc[EAST].to_numpy()
    return pd.DataFrame(
        {
            "year": EAST,
            "n": 10000,
            "prevalence": np.random.default_rng(4).binomial(10000, p) / 10000,
        }
    )


def east_fit(counted, east, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = tessavon.fit(counted, east, draws=200, n_threads=THREADS, seed=3, **kwargs)
    return result, [str(w.message) for w in caught if issubclass(w.category, tessavon.FitWarning)]


def test_a_fit_holds_its_incidence_after_the_data_and_warns_of_a_trend_that_leaves_them(
    counted, east
):
    held, messages = east_fit(counted, east)
    with warnings.catch_warnings():
        # Counts on treatment that some draws (fewer adults living with HIV) cannot reach.
        warnings.simplefilter("ignore", tessavon.ResultWarning)
        infections = held.indicators()[("new_infections", 0.5)]
    assert 0.5 <= infections.loc[2030] / infections.loc[2018] <= 2, infections.loc[2015:]
    assert not any("leaves the range" in m for m in messages), messages
    rate = held.incidence()
    assert (rate.loc[2019:] == rate.loc[2018]).all().all()
    np.testing.assert_array_equal(
        held.inputs["total_rate"].sel(year=slice(2019, None)),
        held.inputs["total_rate"].sel(year=2018).item(),
    )
    assert "held at its 2018 rate after 2018" in held.summary()
    # The epidemic rises out of nothing before the data, with no jump where it starts.
    median = rate[0.5]
    assert median[median > 0].iloc[0] <= 1e-3 * median.max(), median.loc[:2003]
    # The curve's own trend (a decline of some 10 % a year) goes on past anything the
    # surveys saw, and says so.
    trend, messages = east_fit(counted, east, after="trend")
    assert any(
        re.match(
            r"the projected incidence \(median\) leaves the range of the data "
            r"years 2003-2018 \([\d.e-]+ to [\d.e-]+ a year\) by more than a factor "
            r"2: [\d.e-]+ in 20\d\d, the curve its own trend after 2018",
            m,
        )
        for m in messages
    ), messages
    np.testing.assert_array_equal(trend.estimates, held.estimates)  # the same data, same mode
    # The rise before 2003 rests on the prior: said, with its band.
    assert any(
        re.match(
            r"the data begin in 2003: the incidence before then rests on the "
            r"prior .*its 95 % band in 19\d\d is [\d.e-]+ to [\d.e-]+ a year",
            m,
        )
        for m in messages
    ), messages


def test_a_declining_future_is_chosen_by_name_or_rate(counted, east):
    for after, rate in (("decline", 0.04), (0.1, 0.1)):
        result, _ = east_fit(counted, east, after=after, incidence="double_logistic")
        total = result.inputs["total_rate"]
        np.testing.assert_allclose(
            total.sel(year=2030) / total.sel(year=2018), math.exp(-12 * rate), rtol=1e-12
        )


def test_surveys_late_in_an_epidemic_warn_that_the_years_before_rest_on_the_prior(inputs, truth):
    years = [2015, 2017, 2019, 2021]
    data = pd.DataFrame(
        {"year": years, "n": 5000, "prevalence": prevalence(truth).loc[years].to_numpy()}
    )
    with pytest.warns(
        tessavon.FitWarning,
        match=r"the data begin in 2015: the incidence before "
        r"then rests on the prior and the curve's "
        r"smoothness",
    ):
        tessavon.fit(inputs, data, years=YEARS, draws=100, n_threads=THREADS, seed=1)


# ---------------------------------------------------------------------------------------
# Cheap refits


def test_draws_0_and_a_warm_start_find_the_mode_of_a_full_fit(inputs, surveys, spline_fit):
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessavon.FitWarning)
        laplace = tessavon.fit(inputs, surveys, years=YEARS, draws=0, n_threads=THREADS)
        warm = tessavon.fit(
            inputs, surveys, years=YEARS, draws=0, n_threads=THREADS, start=spline_fit
        )
    pd.testing.assert_series_equal(laplace.estimates, spline_fit.estimates, rtol=0, atol=0)
    pd.testing.assert_series_equal(warm.estimates, spline_fit.estimates, rtol=0, atol=0)
    assert warm.iterations == 1 and warm.projections < laplace.projections / 3
    # Warm from a fit of the same data, the draws are those of a full fit too.
    again = tessavon.fit(
        inputs, surveys, years=YEARS, draws=200, n_threads=THREADS, seed=5, start=laplace
    )
    pd.testing.assert_frame_equal(again.draws, spline_fit.draws, rtol=0, atol=0)
    assert laplace.draws.empty and list(laplace.draws.columns) == list(laplace.estimates.index)
    # Intervals from the Laplace approximation: normal on the fitted scale, around the mode.
    iv = laplace.intervals()
    np.testing.assert_allclose(iv["median"], laplace.estimates, rtol=1e-12)
    sd = np.sqrt(np.diag(laplace.covariance))
    np.testing.assert_allclose(np.log(iv["upper"] / iv["median"]), 1.959964 * sd, rtol=1e-6)
    assert "no draws" in laplace.summary()
    for band in (laplace.indicators, laplace.prevalence, laplace.incidence):
        with pytest.raises(
            ValueError,
            match=r"this fit has no draws \(draws=0\), and a band "
            r"needs them: fit again with draws=1000 and "
            r"start=this fit",
        ):
            band()


def test_a_warm_start_after_a_change_of_inputs_finds_the_new_mode(inputs, surveys):
    fits = {}
    changed = inputs.assign(cd4_mortality=inputs["cd4_mortality"] * 1.3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        first = tessavon.fit(
            inputs, surveys, incidence="double_logistic", years=YEARS, draws=0, n_threads=THREADS
        )
        for name, start in (("cold", None), ("warm", first), ("named", first.estimates)):
            fits[name] = tessavon.fit(
                changed,
                surveys,
                incidence="double_logistic",
                years=YEARS,
                draws=0,
                n_threads=THREADS,
                start=start,
            )
    sd = np.sqrt(np.diag(fits["cold"].covariance))
    for name in ("warm", "named"):
        z = [
            np.log(f.estimates.drop("t_peak")).tolist() + [f.estimates["t_peak"]]
            for f in (fits["cold"], fits[name])
        ]
        order = [0, 2, 3, 1]  # peak, rise, decline, t_peak as above
        assert np.abs(np.subtract(*z) / sd[order]).max() < 0.01, (
            fits[name].estimates,
            fits["cold"].estimates,
        )
        assert fits[name].projections < fits["cold"].projections
    with pytest.raises(
        ValueError,
        match=r"start names none of this fit's parameters \(peak, "
        r"t_peak, rise, \.\.\.\); give the incidence= of the fit",
    ):
        tessavon.fit(
            changed,
            surveys,
            incidence="double_logistic",
            years=YEARS,
            draws=0,
            start=pd.Series({"rate[2000]": 0.01}),
        )
    with pytest.raises(ValueError, match=r"start gives peak = -1, not a value it can take"):
        tessavon.fit(
            changed,
            surveys,
            incidence="double_logistic",
            years=YEARS,
            draws=0,
            start={"peak": -1.0},
        )
    with pytest.raises(TypeError, match=r"start must be a tessavon.Fit or its estimates"):
        tessavon.fit(
            changed, surveys, incidence="double_logistic", years=YEARS, draws=0, start=[0.01]
        )


def test_the_spread_of_a_smooth_series_falls_a_hundredfold_in_few_iterations(inputs, truth):
    years = list(range(1990, 2022))
    logit = np.log(prevalence(truth).loc[years] / (1 - prevalence(truth).loc[years]))
    noisy = logit + np.random.default_rng(1).normal(0, 0.001, len(years))
    data = pd.DataFrame({"year": years, "prevalence": 1 / (1 + np.exp(-noisy))})
    result = tessavon.fit(inputs, data, years=YEARS, draws=0, n_threads=THREADS)
    assert result.converged and result.iterations <= 15, result.iterations
    assert 0.0005 < result.estimates["sigma[both 15-49]"] < 0.002


# ---------------------------------------------------------------------------------------
# Faults


def tenth(params, years):
    return np.full(len(years), 0.01)


@pytest.mark.parametrize(
    "change, message",
    [
        (
            {"data": GOOD.rename(columns={"n": "N"})},
            r"data column 'N' is not one fit reads: did you mean 'n'\?",
        ),
        (
            {"data": GOOD.assign(Sex="female")},
            r"data column 'Sex' is not one fit reads: did you mean 'sex'\?",
        ),
        (
            {"data": GOOD.assign(age_from=15, age_to=24)},
            r"data column 'age_from' is not one fit reads: did you mean 'age_min'\?",
        ),
        (
            {"data": GOOD.rename(columns={"prevalence": "prevalance"})},
            r"data column 'prevalance' is not one fit reads: did you mean 'prevalence'\?",
        ),
        (
            {"incidence": lambda p, y: 0.01},
            r"curve 'custom' at its starting values returns a scalar \(0\.01\), not a rate for "
            r"each of the 61 projection years 1970-2030",
        ),
        (
            {"incidence": lambda p, y: np.full(10, 0.01)},
            r"returns an array of shape \(10,\), not one rate for each of the 61 projection years "
            r"1970-2030 \(shape \(61,\)\)",
        ),
        (
            {"incidence": lambda p, y: np.where(np.asarray(y) < 1985, -0.01, 0.01)},
            r"returns -0\.01 in 1970 \(and 14 more years\): a rate cannot be negative",
        ),
        (
            {"incidence": lambda p, y: np.where(np.asarray(y) == 1995, np.nan, 0.01)},
            r"returns nan in 1995: a rate must be a finite number",
        ),
        (
            {"incidence": lambda p, y: np.full(len(y), 2.5)},
            r"returns 2\.5 in 1970 \(and 60 more years\): a rate is infections a year per "
            r"HIV-negative adult, below 1 \(a percent\? 0\.025, not 2\.5\)",
        ),
    ],
)
def test_what_a_fit_would_misread_is_refused_saying_which(inputs, change, message):
    data = change.get("data", GOOD)
    incidence = change.get("incidence", "double_logistic")
    if callable(incidence):
        incidence = tessavon.Curve(incidence, [tessavon.Prior("a", 0.0, 1.0, 0.5, 1.0)])
    with pytest.raises(ValueError, match=message) as error:
        tessavon.fit(inputs, data, incidence=incidence, draws=0, n_threads=THREADS)
    assert "\n" not in str(error.value)


def test_a_column_fit_does_not_read_is_ignored_with_a_warning(inputs):
    with pytest.warns(tessavon.FitWarning) as caught:
        tessavon.fit(
            inputs,
            GOOD.assign(source="DHS"),
            incidence="double_logistic",
            draws=0,
            n_threads=THREADS,
        )
    assert any(
        str(w.message) == "data column 'source' is not one fit reads: it is ignored (fit "
        "reads year, prevalence, n, se, sex, age_min, age_max)"
        for w in caught
    )


@pytest.mark.parametrize("smoothness", [1e-12, 1e-4])
def test_a_smoothness_that_swamps_the_data_is_refused(smoothness):
    with pytest.raises(
        ValueError,
        match=f"Spline smoothness is {smoothness!r}; below 0.001 the "
        "curve can only be a straight line in log",
    ):
        tessavon.Spline(smoothness=smoothness)


def test_the_stiffest_spline_allowed_fits_and_a_stiffer_penalty_is_refused(inputs, surveys):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        result = tessavon.fit(
            inputs,
            surveys,
            incidence=tessavon.Spline(smoothness=1e-3),
            years=YEARS,
            draws=20,
            n_threads=THREADS,
            seed=1,
        )
        assert np.isfinite(result.estimates).all()
        # A curve of one's own may still carry such a penalty: one line, no LinAlgError.
        curve = spline(np.array(YEARS), 1990, 2021)
        stiff = dataclasses.replace(curve, penalty=curve.penalty * 1e24)
        for draws in (0, 20):
            with pytest.raises(
                ValueError,
                match=r"^the fit's information matrix is singular: "
                r"the curve's penalty or priors are far "
                r"stronger than the data",
            ):
                tessavon.fit(
                    inputs,
                    surveys,
                    incidence=stiff,
                    years=YEARS,
                    draws=draws,
                    n_threads=THREADS,
                    seed=1,
                )


@pytest.mark.parametrize("rate", [np.nan, None])
def test_the_rate_a_fit_replaces_may_be_missing_or_nan(inputs, surveys, rate):
    given = (
        inputs.drop_vars("total_rate")
        if rate is None
        else inputs.assign(total_rate=inputs["total_rate"] * np.nan)
    )
    fits = [
        tessavon.fit(
            ds,
            surveys,
            incidence="double_logistic",
            years=YEARS,
            draws=20,
            n_threads=THREADS,
            seed=1,
        )
        for ds in (inputs, given)
    ]
    assert fits[0] == fits[1] or fits[1].estimates.equals(fits[0].estimates)
    pd.testing.assert_frame_equal(fits[1].draws, fits[0].draws)
    assert np.isfinite(fits[1].inputs["total_rate"]).all()


@pytest.mark.parametrize(
    "incidence",
    [
        "spline",
        "late_change",
        "double_logistic",
        "transmission",
        tessavon.Spline(step=3, after=0.05),
        tessavon.Curve(tenth, [tessavon.Prior("a", 0.0, 1.0, 0.5, 1.0)], name="tenth"),
    ],
)
def test_every_fit_pickles_to_an_equal_one(inputs, incidence):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.FitWarning)
        result = tessavon.fit(
            inputs,
            GOOD,
            incidence=incidence,
            years=YEARS,
            draws=10,
            n_threads=THREADS,
            seed=1,
            progress=lambda done, total: None,
        )
    copy = pickle.loads(pickle.dumps(result))
    assert copy == result and copy.curve == result.curve
    assert hash(copy.curve) == hash(result.curve)  # a curve with a penalty array hashes
    assert copy.summary() == result.summary()
    pd.testing.assert_frame_equal(copy.indicators(), result.indicators())
    other = pickle.loads(pickle.dumps(result))
    other._z = other._z + 1e-9
    assert other != result
