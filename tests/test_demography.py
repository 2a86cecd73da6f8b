"""The demographic inputs from standard tables, and a full country around them."""

import os
import re
import shutil
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import tessavon
from conftest import ROOT
from tessavon.demography import life_table_survival, parse_age, split_groups

HERE = os.path.dirname(__file__)
WPP = os.path.join(HERE, "data", "wpp2024_niger_senegal.csv")

UN_POP_AGES = [f"{a}-{a + 4}" for a in range(0, 100, 5)] + ["100+"]
UN_MX_AGES = ["0", "1-4"] + [f"{a}-{a + 4}" for a in range(5, 100, 5)] + ["100+"]


# ---------------------------------------------------------------------------------------
# Small tables


def _rows(years, ages, value, sexes=("male", "female")):
    return pd.DataFrame(
        [
            {"year": y, "sex": s, "age": a, "value": value(y, s, a)}
            for y in years
            for s in sexes
            for a in ages
        ]
    )


def tables(years=(2000, 2010), pop=1000.0, mx=0.01, fert=0.1):
    """Flat tables: the same number of people in every 5-year group, one death rate, one
    fertility rate at ages 15-49."""
    population = _rows(years, UN_POP_AGES, lambda y, s, a: pop)
    mortality = _rows(years, UN_MX_AGES, lambda y, s, a: mx)
    fertility = pd.DataFrame(
        [
            {"year": y, "age": a, "value": fert}
            for y in years
            for a in ("15-19", "20-24", "25-29", "30-34", "35-39", "40-44", "45-49")
        ]
    )
    return population, mortality, fertility


# ---------------------------------------------------------------------------------------
# Against the UN's estimates


def _wpp(country):
    data = pd.read_csv(WPP, keep_default_na=False)
    c = data[data.country == country]
    pop = c[c.table == "population"][["year", "sex", "age", "value"]]
    totals = pop.groupby("year")["value"].sum()
    rate = c[c.table == "migration_rate"].set_index("year")["value"]
    net = rate.to_numpy() / 1000 * totals.loc[rate.index].to_numpy()
    migration = pd.DataFrame({"year": rate.index, "value": net})
    return dict(
        population=pop,
        mortality=c[c.table == "mortality"][["year", "sex", "age", "value"]],
        fertility=c[c.table == "fertility"][["year", "age", "value"]],
        migration=migration,
    ), totals


# The sex ratio at birth is the one the UN's population under 5 by sex implies, with its own
# life tables: the derived file holds no births by sex.
@pytest.mark.parametrize("country, srb", [("Niger", 1.04), ("Senegal", 1.03)])
def test_a_low_migration_country_follows_the_un_estimates(country, srb):
    tabs, totals = _wpp(country)
    demography = tessavon.demographic_inputs(
        **tabs, sex_ratio_at_birth=srb, years=range(1950, 2021), fertility_per=1000
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        inputs = tessavon.country_inputs(demography)
    pop = tessavon.project(inputs)["p_total_pop"]
    errors = {y: float(pop.sel(year=y).sum()) / totals[y] - 1 for y in range(1960, 2021, 10)}
    assert max(abs(e) for e in errors.values()) < 0.02, errors

    un = tabs["population"][tabs["population"].year == 2020]
    start = un.age.str.extract(r"(\d+)")[0].astype(int)
    for lo, hi in [(0, 14), (15, 49), (50, 200)]:
        for sex in ("male", "female"):
            ours = float(pop.sel(year=2020, sex=sex, age=slice(lo, min(hi, 80))).sum())
            theirs = un[(un.sex == sex) & (start >= lo) & (start <= hi)]["value"].sum()
            assert abs(ours / theirs - 1) < 0.05, (lo, hi, sex, ours / theirs - 1)


@pytest.mark.parametrize("country, srb", [("Niger", 1.04), ("Senegal", 1.03)])
def test_residual_migration_meets_every_snapshot(country, srb):
    tabs, totals = _wpp(country)
    tabs["migration"] = "residual"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        demography = tessavon.demographic_inputs(
            **tabs, sex_ratio_at_birth=srb, years=range(1950, 2021), fertility_per=1000
        )
        inputs = tessavon.country_inputs(demography)
    assert demography.attrs["migration"] == "residual"
    pop = tessavon.project(inputs)["p_total_pop"].sum(("age", "sex"))
    for year in range(1960, 2021, 10):
        assert float(pop.sel(year=year)) / totals[year] - 1 == pytest.approx(0, abs=1e-6)
    # one number a year within each interval, spread by the population pattern
    per_year = demography["net_migration"].sum(("age", "sex")).to_series()
    for first in range(1951, 2020, 10):
        interval = per_year.loc[first : first + 9]
        np.testing.assert_allclose(interval, interval.iloc[0], rtol=1e-12)
    assert per_year.loc[1951] != per_year.loc[1961]


def test_residual_migration_closes_a_gap_the_tables_leave():
    """Snapshots that grow faster than births and deaths allow: the migrants make up the
    difference, at the same number each year of the interval, spread by the pattern."""
    population, mortality, fertility = tables(years=(2000, 2010, 2020))
    population.loc[population.year == 2010, "value"] *= 1.30
    population.loc[population.year == 2020, "value"] *= 1.20
    years = range(2000, 2021)
    ds = tessavon.demographic_inputs(
        population, mortality, fertility, "residual", years=years, pattern="rogers-castro"
    )
    pop = tessavon.project(tessavon.country_inputs(ds))["p_total_pop"].sum(("age", "sex"))
    for year in (2010, 2020):
        want = float(population[population.year == year].value.sum())
        assert float(pop.sel(year=year)) == pytest.approx(want, rel=1e-9)
    mig = ds["net_migration"]
    first, second = float(mig.sel(year=2001).sum()), float(mig.sel(year=2011).sum())
    assert first > 0 and second < first
    np.testing.assert_allclose(mig.sum(("age", "sex")).sel(year=slice(2001, 2010)), first)
    rc = tessavon.demographic_inputs(
        population,
        mortality,
        fertility,
        pd.DataFrame({"year": [2000, 2020], "value": [1.0, 1.0]}),
        years=years,
        pattern="rogers-castro",
    )["net_migration"]
    np.testing.assert_allclose(mig.sel(year=2005) / first, rc.sel(year=2005), rtol=1e-9)


@pytest.mark.parametrize(
    "migration, years, message",
    [
        (
            "residual",
            range(2000, 2016),
            "migration='residual': the projection ends in 2015, "
            "after the last population snapshot within it",
        ),
        ("residual", range(2000, 2006), "the population table has 2000, 2010"),
        (
            "snapshots",
            range(2000, 2011),
            "migration must be a table of net migrants or 'residual', got 'snapshots'",
        ),
    ],
)
def test_residual_migration_refuses_what_it_cannot_solve(migration, years, message):
    population, mortality, fertility = tables(years=(2000, 2010, 2020))
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.demographic_inputs(population, mortality, fertility, migration, years=years)


# ---------------------------------------------------------------------------------------
# The pieces


@pytest.mark.parametrize(
    "labels, totals",
    [
        (UN_POP_AGES, np.linspace(900, 1, 21) ** 1.5),  # UN population
        (UN_MX_AGES, np.r_[30, 110, np.linspace(120, 3, 19), 0.5]),  # abridged
        (["0-4", "5-9", "10-14", "15-19", "20-79", "80+"], [10, 0, 0, 40, 5, 1]),  # empty groups
        ([str(a) for a in range(80)] + ["80+"], np.arange(81.0) + 1),  # single ages
        (["0-9", "10-79", "80-89", "90+"], [100, 500, 20, 3]),  # uneven widths
    ],
)
def test_splitting_keeps_every_group_total_and_sums_ages_80_and_over(labels, totals):
    groups = [parse_age(a) for a in labels]
    totals = np.asarray(totals, dtype=float)
    single = split_groups(groups, totals, 80)
    assert single.shape == (81,) and (single >= -1e-9).all()
    for (a0, a1), total in zip(groups, totals):
        if a1 is not None and a1 <= 80:
            assert single[a0:a1].sum() == pytest.approx(total, rel=1e-12, abs=1e-9)
    assert single[80] == pytest.approx(totals[[g[0] >= 80 for g in groups]].sum())
    if len(labels) == 81:
        np.testing.assert_allclose(single, totals, rtol=1e-12)


def test_splitting_recovers_a_smooth_age_structure():
    # a population growing at 3 % a year: each single age 3 % smaller than the one before
    exact = np.exp(-0.03 * np.arange(200))
    groups = [parse_age(a) for a in UN_POP_AGES]
    totals = np.array([exact[a0 : (200 if a1 is None else a1)].sum() for a0, a1 in groups])
    single = split_groups(groups, totals, 80)
    np.testing.assert_allclose(single[:80], exact[:80], rtol=0.005)


@pytest.mark.parametrize("female", [False, True])
@pytest.mark.parametrize("m", [0.002, 0.05, 0.3])
def test_life_table_of_a_constant_death_rate(m, female):
    groups = [parse_age(a) for a in UN_MX_AGES]
    sx = life_table_survival(groups, np.full(len(groups), m), female)
    np.testing.assert_allclose(sx[2:], np.exp(-m), rtol=1e-12)  # 81: T(81) / T(80)
    a0 = (
        (0.053 + 2.800 * m if female else 0.045 + 2.684 * m)
        if m < 0.107
        else (0.350 if female else 0.330)
    )
    q0 = m / (1 + (1 - a0) * m)
    L0 = 1 - q0 + a0 * q0
    assert sx[0] == pytest.approx(L0, rel=1e-12)
    L1 = (1 - q0) * (1 - np.exp(-m)) / m
    assert sx[1] == pytest.approx(L1 / L0, rel=1e-12)
    # without a separate first year: constant force from birth
    flat = [parse_age(a) for a in UN_POP_AGES]
    sx5 = life_table_survival(flat, np.full(len(flat), m), female)
    assert sx5[0] == pytest.approx((1 - np.exp(-m)) / m, rel=1e-12)
    np.testing.assert_allclose(sx5[1:], np.exp(-m), rtol=1e-12)


def test_the_open_group_survives_by_the_tables_oldest_ages():
    young, old = 0.01, 0.25
    for labels in (UN_MX_AGES, UN_MX_AGES[:17] + ["80+"]):
        groups = [parse_age(a) for a in labels]
        mx = np.array([young if g[0] < 80 else old for g in groups])
        assert life_table_survival(groups, mx, False)[81] == pytest.approx(np.exp(-old))
    groups = [parse_age(a) for a in UN_MX_AGES]
    rising = np.where(np.array([g[0] for g in groups]) < 90, 0.1, 0.4)
    sx = life_table_survival(groups, rising, False)
    assert np.exp(-0.4) < sx[81] < np.exp(-0.1)


@pytest.mark.parametrize("labels", [UN_POP_AGES, UN_MX_AGES])
def test_a_life_tables_survivors_give_the_survival_of_its_death_rates(labels):
    population, _, fertility = tables()
    rates = {a: 0.004 * np.exp(0.06 * parse_age(a)[0]) for a in labels}
    rates[labels[-1]] = rates[labels[-2]]
    mx = _rows((2000, 2010), labels, lambda y, s, a: rates[a] * (1.2 if s == "male" else 1))
    by_rates = tessavon.demographic_inputs(population, mx, fertility, years=range(2000, 2011))
    lx = mx.assign(value=0.0)
    for (_, sex), rows in mx.groupby(["year", "sex"]):
        widths = [(b or a + 1) - a for a, b in map(parse_age, rows.age)]
        h = rows.value.to_numpy() * widths
        survivors = 1e5 * np.exp(-np.r_[0, np.cumsum(h)[:-1]])
        if labels[1] == "1-4":  # the first year of life by its a(0)
            m0 = rows.value.iloc[0]
            a0 = (0.045 + 2.684 * m0) if sex == "male" else (0.053 + 2.800 * m0)
            q0 = m0 / (1 + (1 - a0) * m0)
            survivors[1:] *= (1 - q0) / np.exp(-h[0])
        lx.loc[rows.index, "value"] = survivors
    by_survivors = tessavon.demographic_inputs(
        population, lx.rename(columns={"value": "lx"}), fertility, years=range(2000, 2011)
    )
    a, b = by_rates["survival_probability"], by_survivors["survival_probability"]
    np.testing.assert_allclose(
        b.sel(survival_age=slice(2, 81)), a.sel(survival_age=slice(2, 81)), rtol=1e-12
    )
    np.testing.assert_allclose(b, a, rtol=2e-3)  # a(0) of q(0) against a(0) of m(0)
    with pytest.raises(ValueError, match="column 'lx' must be above 0 and never increase"):
        tessavon.demographic_inputs(
            population,
            lx.rename(columns={"value": "lx"}).assign(lx=lambda f: f.lx[::-1].values),
            fertility,
            years=range(2000, 2011),
        )


@pytest.mark.parametrize("outside, fold_at", [("10-14", 15), ("50-54", 49)])
def test_births_outside_15_to_49_are_folded_into_the_nearest_age(outside, fold_at):
    population, mortality, _ = tables()
    population.loc[population.age == outside, "value"] = 2000.0  # twice the women at 15 or 49
    rates = {
        "10-14": 0.0,
        "15-19": 0.1,
        "20-24": 0.2,
        "25-29": 0.2,
        "30-34": 0.15,
        "35-39": 0.1,
        "40-44": 0.05,
        "45-49": 0.01,
        "50-54": 0.0,
    }
    rates[outside] = 0.02
    fertility = pd.DataFrame(
        [{"year": y, "age": a, "value": v} for y in (2000, 2010) for a, v in rates.items()]
    )
    ds = tessavon.demographic_inputs(
        population, mortality, fertility, years=range(2000, 2011), timing="calendar"
    )
    women = ds["base_pop"].sel(sex="female")
    asfr = ds["age_specific_fertility_rate"].sel(year=2005)
    births = float((asfr.values * women.sel(age=range(15, 50)).values).sum())
    expected = sum(v * float(women.sel(age=range(*parse_age(a))).sum()) for a, v in rates.items())
    assert births == pytest.approx(expected, rel=1e-9)
    assert expected == pytest.approx(0.81 * 1000 + 0.02 * 2000)
    dropped = tessavon.demographic_inputs(
        population,
        mortality,
        fertility[fertility.age != outside],
        years=range(2000, 2011),
        timing="calendar",
    )
    gain = asfr - dropped["age_specific_fertility_rate"].sel(year=2005)
    assert float(gain.sel(fertility_age=fold_at) * women.sel(age=fold_at)) > 0.5 * 0.02 * 2000
    np.testing.assert_allclose(
        ds["total_fertility_rate"], ds["age_specific_fertility_rate"].sum("fertility_age")
    )


def test_fertility_keeps_each_groups_births_with_the_womens_structure():
    population, mortality, fertility = tables()
    population["value"] = population["age"].map(lambda a: 1000 * np.exp(-0.03 * parse_age(a)[0]))
    fertility["value"] = fertility["age"].map(
        {
            "15-19": 0.1,
            "20-24": 0.25,
            "25-29": 0.24,
            "30-34": 0.2,
            "35-39": 0.15,
            "40-44": 0.08,
            "45-49": 0.02,
        }
    )
    ds = tessavon.demographic_inputs(
        population, mortality, fertility, years=[2000, 2001], timing="calendar"
    )
    w = ds["base_pop"].sel(sex="female")
    asfr = ds["age_specific_fertility_rate"].sel(year=2001)
    for label, rate in zip(fertility.age[:7], fertility.value[:7]):
        a0, a1 = parse_age(label)
        ages = range(a0, a1)
        births = float((asfr.sel(fertility_age=ages).values * w.sel(age=ages).values).sum())
        assert births == pytest.approx(rate * float(w.sel(age=ages).sum()), rel=1e-9)


def test_sparse_years_are_interpolated_to_the_steps():
    population, mortality, fertility = tables(years=(2000, 2010))
    mortality.loc[mortality.year == 2010, "value"] = 0.04  # 0.01 in 2000: doubles twice
    fertility.loc[fertility.year == 2010, "value"] = 0.2
    mid = tessavon.demographic_inputs(population, mortality, fertility, years=range(2000, 2011))
    cal = tessavon.demographic_inputs(
        population, mortality, fertility, years=range(2000, 2011), timing="calendar"
    )
    # step 2005 runs July 2004 to June 2005 in mid-year timing: the rates of 2004.5
    for ds, t in ((mid, 4.5), (cal, 5.0)):
        sx = ds["survival_probability"].sel(year=2005, sex="male", survival_age=40)
        assert float(sx) == pytest.approx(np.exp(-0.01 * 4 ** (t / 10)), rel=1e-12)
        asfr = ds["age_specific_fertility_rate"].sel(year=2005)
        assert float(ds["total_fertility_rate"].sel(year=2005)) == pytest.approx(
            35 * (0.1 + 0.1 * t / 10), rel=1e-9
        )
        assert float(asfr.sel(fertility_age=30)) == pytest.approx(0.1 + 0.1 * t / 10)
    srb = pd.Series([1.06, 1.02], index=[2000, 2010])
    for given in (srb, srb.rename("value").rename_axis("year").reset_index()):
        male = tessavon.demographic_inputs(
            population, mortality, fertility, sex_ratio_at_birth=given, years=range(2000, 2011)
        )["births_sex_prop"]
        assert float(male.sel(sex="male", year=2005)) == pytest.approx(1.042 / 2.042)
    # a table without a year holds for every year
    constant = tessavon.demographic_inputs(
        population,
        mortality[mortality.year == 2000].drop(columns="year"),
        fertility,
        years=range(2000, 2011),
    )
    sx = constant["survival_probability"].sel(sex="female", survival_age=40)
    np.testing.assert_allclose(sx.values[1:], np.exp(-0.01))


def test_net_migrants_are_spread_by_the_pattern_chosen():
    population, mortality, fertility = tables()
    population.loc[population.sex == "female", "value"] = 3000.0
    migration = pd.DataFrame({"year": [2000, 2010], "value": [-1000.0, 2000.0]})
    years = range(2000, 2011)
    own = tessavon.demographic_inputs(population, mortality, fertility, migration, years=years)
    mig = own["net_migration"]
    np.testing.assert_allclose(mig.sum(("age", "sex")).sel(year=2005), -1000 + 3000 * 0.45)
    shares = mig.sel(year=2005) / mig.sel(year=2005).sum()
    np.testing.assert_allclose(shares.sel(sex="female").sum(), 0.75)
    rc = tessavon.demographic_inputs(
        population, mortality, fertility, migration, years=years, pattern="rogers-castro"
    )["net_migration"].sel(year=2005)
    assert int(np.argmax(rc.sel(sex="male").values)) in range(20, 30)  # most migrants young adults
    weights = xr.DataArray(
        np.zeros((81, 2)), dims=("age", "sex"), coords={"sex": ["male", "female"]}
    )
    weights[30, 1] = 1.0
    given = tessavon.demographic_inputs(
        population, mortality, fertility, migration, years=years, pattern=weights
    )["net_migration"]
    assert float(given.sel(year=2010, age=30, sex="female")) == pytest.approx(1850.0)
    assert float(abs(given).sum()) == pytest.approx(float(abs(given.sel(age=30)).sum()))
    # already by age and sex, in groups: split like the population; the population in
    # thousands, migrants always in persons
    by_age = _rows((2000, 2010), UN_POP_AGES, lambda y, s, a: 1.0 if s == "male" else 0.0)
    split = tessavon.demographic_inputs(
        population, mortality, fertility, by_age, years=years, population_scale=1000
    )
    np.testing.assert_allclose(split["net_migration"].sel(sex="male").sum("age"), 21)
    np.testing.assert_allclose(split["net_migration"].sel(sex="male", age=slice(0, 79)), 0.2)
    np.testing.assert_allclose(split["base_pop"].sum(), 21 * 1000 * 4000)


def test_the_result_merges_into_a_full_input_dataset():
    population, mortality, fertility = tables(years=(1960, 2030))
    ds = tessavon.demographic_inputs(
        population, mortality, fertility, sex_ratio_at_birth=1.03, years=range(1960, 2031)
    )
    example = tessavon.example_inputs()
    for name in ds.data_vars:
        assert ds[name].dims == example[name].dims
        assert ds[name].attrs == example[name].attrs
    assert int(ds["base_year"]) == 1960
    np.testing.assert_allclose(ds["births_sex_prop"].sel(sex="male"), 1.03 / 2.03)
    np.testing.assert_allclose(ds["base_pop"].sum("age"), 21000)

    off = tessavon.country_inputs(ds)
    assert int(off["ts_art_start"]) == 71
    results = tessavon.project(off)
    assert float(results["p_hiv_pop"].sum()) == 0
    assert float(results["p_total_pop"].sel(year=2030).sum()) > 0

    epidemic = tessavon.country_inputs(ds, example)
    assert int(epidemic["ts_art_start"]) == 2004 - 1960
    np.testing.assert_array_equal(
        epidemic["total_rate"].sel(year=slice(1970, 2030)), example["total_rate"]
    )
    assert float(epidemic["total_rate"].sel(year=slice(1960, 1969)).sum()) == 0
    np.testing.assert_array_equal(epidemic["survival_probability"], ds["survival_probability"])
    later = tessavon.country_inputs(
        ds.sel(year=slice(1985, 2030)).assign_coords(base_year=1985), example
    )
    assert int(later["ts_art_start"]) == 2004 - 1985
    np.testing.assert_array_equal(
        later["adults_on_art"], example["adults_on_art"].sel(year=slice(1985, 2030))
    )
    # The example's treatment counts are far beyond a country of 21,000 people.
    with pytest.warns(tessavon.ResultWarning) as found:
        tessavon.project(epidemic)
    assert sorted(str(w.message).split(":")[0] for w in found) == ["adults_on_art", "hc_art_val"]


def test_country_inputs_refuses_an_epidemic_that_ends_early():
    population, mortality, fertility = tables(years=(2000, 2040))
    ds = tessavon.demographic_inputs(population, mortality, fertility, years=range(2000, 2041))
    with pytest.raises(ValueError, match="epidemic: its years end in 2030"):
        tessavon.country_inputs(ds, tessavon.example_inputs())
    with pytest.raises(ValueError, match="demography: survival_probability is missing"):
        tessavon.country_inputs(ds.drop_vars("survival_probability"))


def _drop(frame, column):
    return frame.drop(columns=column)


def _set(frame, column, index, value):
    frame = frame.copy()
    frame[column] = frame[column].astype(object)
    frame.loc[frame.index[index], column] = value
    return frame


@pytest.mark.parametrize(
    "table, change, message",
    [
        (
            "population",
            lambda f: _drop(f, "sex"),
            "population: column 'sex' is missing (it has year, age, value)",
        ),
        (
            "population",
            lambda f: _set(f, "sex", 0, "men"),
            "population: column 'sex' holds 'men'; use 'male' and 'female'",
        ),
        (
            "population",
            lambda f: _set(f, "age", 3, "15 to"),
            "population: age '15 to' is not an age or an age group",
        ),
        (
            "population",
            lambda f: f[f.age != "10-14"],
            "population: age groups 5-9 and 15-19 leave a gap",
        ),
        (
            "population",
            lambda f: f.iloc[1:],
            "population: no value for year 2000, sex male, age 0-4",
        ),
        (
            "population",
            lambda f: _set(f, "value", 5, -1.0),
            "population: column 'value' holds a negative number",
        ),
        ("population", lambda f: f[f.year == 2010], "population: no rows for the base year 2000"),
        (
            "population",
            lambda f: f[~f.age.isin(["80-84", "85-89", "90-94", "95-99", "100+"])].replace(
                {"75-79": "75+"}
            ),
            "population: the age groups end with 75+",
        ),
        (
            "mortality",
            lambda f: _set(f, "value", 2, np.nan),
            "mortality: column 'value' is not finite at year 2000, sex male, age 5-9",
        ),
        (
            "mortality",
            lambda f: f[f.year == 2000],
            "mortality: the table covers 2000 to 2000, but the projection needs values from "
            "mid-2000 to mid-2009",
        ),
        (
            "mortality",
            lambda f: pd.concat([f, f.iloc[:1]]),
            "mortality: year 2000, sex male, age 0 appears more than once",
        ),
        (
            "mortality",
            lambda f: _set(f, "value", 0, "many"),
            "mortality: column 'value' holds something other than numbers",
        ),
        (
            "fertility",
            lambda f: f.replace({"45-49": "45+"}),
            "fertility: the open age group 45+ cannot be split",
        ),
        (
            "fertility",
            lambda f: f[f.age != "45-49"],
            "fertility: the age groups cover 15 to 44; they must cover ages 15 to 49",
        ),
        (
            "fertility",
            lambda f: f.assign(sex="female"),
            "fertility: has a column 'sex', but it is not by sex",
        ),
        (
            "fertility",
            lambda f: _set(f, "year", 0, 2000.5),
            "fertility: column 'year' must hold calendar years as whole numbers",
        ),
    ],
)
def test_malformed_tables_are_refused_naming_the_table_and_column(table, change, message):
    tabs = dict(zip(("population", "mortality", "fertility"), tables()))
    tabs[table] = change(tabs[table])
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.demographic_inputs(**tabs, years=range(2000, 2011))


def test_dataarrays_are_taken_like_long_tables():
    population, mortality, fertility = tables()
    frames = tessavon.demographic_inputs(population, mortality, fertility, years=range(2000, 2011))
    arrays = tessavon.demographic_inputs(
        population.set_index(["year", "sex", "age"])["value"].to_xarray(),
        mortality.set_index(["year", "sex", "age"])["value"].to_xarray(),
        fertility.set_index(["year", "age"])["value"].to_xarray(),
        years=range(2000, 2011),
    )
    xr.testing.assert_identical(frames, arrays)
    with pytest.raises(ValueError, match="mortality: dimension 'region' is not one of"):
        tessavon.demographic_inputs(
            population,
            xr.DataArray(np.ones((2, 3)), dims=("sex", "region")),
            fertility,
            years=range(2000, 2011),
        )


# ---------------------------------------------------------------------------------------
# The guide


def test_the_own_country_guide_runs_as_written(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    with open(os.path.join(ROOT, "docs", "own_country.md"), encoding="utf-8") as guide:
        blocks = re.findall(r"```python\n(.*?)```", guide.read(), flags=re.S)
    assert blocks
    (tmp_path / "tests" / "data").mkdir(parents=True)
    shutil.copy(WPP, tmp_path / "tests" / "data")
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessavon.InputWarning)
        exec(compile("\n".join(blocks), "docs/own_country.md", "exec"), {})
    assert (tmp_path / "my_country.png").stat().st_size > 0
    tessavon.build_parameters(str(tmp_path / "my_country.nc"))


def test_every_input_has_one_source_and_the_reference_shows_it():
    from tessavon._reference import inputs_markdown
    from tessavon.fields import INPUT_SOURCE, INPUTS

    assert list(INPUT_SOURCE) == [f.name for f in INPUTS]
    assert set(INPUT_SOURCE.values()) == {"country data", "natural history", "programme"}
    demographic = (
        "base_pop",
        "survival_probability",
        "net_migration",
        "age_specific_fertility_rate",
        "total_fertility_rate",
        "births_sex_prop",
    )
    assert all(INPUT_SOURCE[n] == "country data" for n in demographic)
    text = inputs_markdown()
    for f in INPUTS:
        row = next(line for line in text.splitlines() if line.startswith(f"| `{f.name}` |"))
        assert row.split(" | ")[2] == INPUT_SOURCE[f.name], f.name


# ---------------------------------------------------------------------------------------
# Slips that once passed unnoticed


def _open_at_65(frame):
    kept = frame[~frame.age.isin(UN_MX_AGES[14:])]  # 65-69 on
    return pd.concat([kept, _rows((2000, 2010), ["65+"], lambda y, s, a: 0.05)])


@pytest.mark.parametrize(
    "change, message",
    [
        # a share of boys among births, a common form, is 0.51 boys per girl (women +111 %)
        (
            dict(sex_ratio_at_birth=0.51),
            "got 0.51, below 0.8: a share of boys among births? A "
            "share p is p / (1 - p) boys per girl (0.51 gives 1.04)",
        ),
        (dict(sex_ratio_at_birth=pd.Series([1.05, 0.52], index=[2000, 2010])), "got 0.52"),
        (dict(sex_ratio_at_birth=1.6), "got 1.6, above 1.3"),
        # one rate for ages 65 to 80+ (aged 70+ +77 %), refused as for the population
        (
            dict(mortality=_open_at_65),
            "mortality: the age groups end with 65+; the model needs single ages to 80",
        ),
        # one group spelled two ways: the later row won (base population +17 %)
        (
            dict(population=lambda f: pd.concat([f, f[f.age == "20-24"].assign(age="20 - 24")])),
            "population: year 2000, sex male, age 20-24 appears more than once (as '20-24', "
            "'20 - 24')",
        ),
        (
            dict(
                fertility=lambda f: pd.concat(
                    [
                        f[f.age != "15-19"],
                        f[f.age == "15-19"].assign(age="15–19"),  # noqa: RUF001
                        f[f.age == "15-19"].assign(age="15 to 19"),
                    ]
                )
            ),
            "fertility: year 2000, age 15-19 appears more than once (as '15–19', '15 to 19')",  # noqa: RUF001
        ),
    ],
)
def test_likely_slips_in_the_tables_are_refused(change, message):
    tabs = dict(zip(("population", "mortality", "fertility"), tables()))
    extra = {}
    for name, value in change.items():
        if name in tabs:
            tabs[name] = value(tabs[name])
        else:
            extra[name] = value
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.demographic_inputs(**tabs, **extra, years=range(2000, 2011))


def _pattern(ages, sexes=("male", "female"), age_coord=True):
    weights = np.zeros((81, 2))
    names = [str(a) for a in ages]
    weights[names.index("25") if "25" in names else 25, 1 if sexes[0] != "female" else 0] = 1.0
    coords = {"sex": list(sexes)} if sexes is not None else {}
    if age_coord:
        coords["age"] = list(ages)
    return xr.DataArray(weights, dims=("age", "sex"), coords=coords)


@pytest.mark.parametrize(
    "pattern",
    [
        _pattern(range(80, -1, -1)),  # ages labelled 80..0
        _pattern(range(81), sexes=("female", "male")),  # sexes the other way round
        _pattern([str(a) for a in range(80)] + ["80+"]),  # labels as the tables write them
        _pattern(range(81), age_coord=False),  # no age labels: in order
    ],
)
def test_a_migration_pattern_is_read_by_its_labels(pattern):
    population, mortality, fertility = tables()
    migration = pd.DataFrame({"year": [2000, 2010], "value": [500.0, 500.0]})
    mig = tessavon.demographic_inputs(
        population, mortality, fertility, migration, years=range(2000, 2011), pattern=pattern
    )["net_migration"]
    assert float(mig.sel(year=2005, age=25, sex="female")) == pytest.approx(500.0)


@pytest.mark.parametrize(
    "pattern, message",
    [
        (_pattern(range(81)).drop_vars("sex"), "pattern: has no sex coordinate"),
        (_pattern(range(81), sexes=("m", "f")), "pattern: has sex 'm', 'f'; it needs 'male'"),
        (_pattern(list(range(80)) + [90]), "pattern: has ages 0 ... 90; it needs each single age"),
        (_pattern([f"{a}-{a}" if a != 3 else "3-4" for a in range(81)]), "each single age"),
    ],
)
def test_a_migration_pattern_that_cannot_be_aligned_is_refused(pattern, message):
    population, mortality, fertility = tables()
    migration = pd.DataFrame({"year": [2000, 2010], "value": [500.0, 500.0]})
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.demographic_inputs(
            population, mortality, fertility, migration, years=range(2000, 2011), pattern=pattern
        )


def test_country_inputs_keeps_the_epidemics_treatment_start_and_refuses_gaps():
    population, mortality, fertility = tables(years=(1960, 2030))
    ds = tessavon.demographic_inputs(population, mortality, fertility, years=range(1960, 2031))
    example = tessavon.example_inputs()
    by_year = example.drop_vars("ts_art_start").assign(art_start_year=2004)
    with warnings.catch_warnings():
        warnings.simplefilter("error", tessavon.InputWarning)
        kept = tessavon.country_inputs(ds, by_year)
    assert int(kept["ts_art_start"]) == 2004 - 1960
    assert "art_start_year" not in kept
    xr.testing.assert_identical(kept, tessavon.country_inputs(ds, example))
    # every 5 years: held at the nearest year before (new infections 1988 +33 %)
    with pytest.raises(
        ValueError,
        match=re.escape(
            "epidemic: total_rate has no value for year 1971, 1972, 1973, 1974, 1976, 1977, "
            "... (its years are 1970, 1975, 1980"
        ),
    ):
        tessavon.country_inputs(ds, example.sel(year=slice(1970, 2030, 5)))
    with pytest.raises(ValueError, match="gives both art_start_year and ts_art_start"):
        tessavon.country_inputs(ds, example.assign(art_start_year=2004))
    # a base year after the epidemic's treatment start, said in calendar years
    late = ds.sel(year=slice(2010, 2030)).assign_coords(base_year=2010)
    for epidemic in (example, by_year):
        with pytest.raises(
            ValueError,
            match=re.escape(
                "epidemic: treatment starts in 2004, before the demography's base year 2010"
            ),
        ):
            tessavon.country_inputs(late, epidemic)
