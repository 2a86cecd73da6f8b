"""Slips a modeller makes, and what the package does about them: refused, warned about, or
projected to possible numbers; and the checks of what a projection returns."""

import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xarray as xr

import tessavon
from tessavon.result_checks import find_impossible
from tessavon.targets import CHILD_FIELDS, adult_targets, targets_by_year

N = 61


@pytest.fixture(scope="module")
def dataset():
    return tessavon.example_inputs()


@pytest.fixture(scope="module")
def out(dataset):
    """A run of the example, every year: possible numbers to spoil by hand."""
    return tessavon.run_model_cpp(tessavon.build_parameters(dataset), N, list(range(N)))


def _times(name, factor, **at):
    def change(ds):
        ds = ds.copy(deep=True)
        if at:
            ds[name].loc[at] = ds[name].loc[at] * factor
        else:
            ds[name] = ds[name] * factor
        return ds

    return change


def _assign(**values):
    return lambda ds: ds.assign(**{k: v(ds) if callable(v) else v for k, v in values.items()})


def _emigrating(ds):
    # baby boys only: more emigrants than births, yet no slip of units for the input checks
    return ds.assign(
        net_migration=ds["net_migration"]
        - 2 * ds["base_pop"].where((ds["age"] == 0) & (ds["sex"] == "male"), 0)
    )


def _in_thousands(ds):
    return ds.assign(base_pop=ds["base_pop"] / 1000, net_migration=ds["net_migration"] / 1000)


REFUSED = [
    (
        "incidence in percent",
        _times("total_rate", 100),
        r"^Incidence\.total_rate\[17\] \(year=1987\) is 1\.46\d*; above 1 a year .* in percent",
    ),
    (
        "fertility per 1,000 women",
        _times("age_specific_fertility_rate", 1000),
        r"^Demography\.age_specific_fertility_rate\[0, 1\] \(fertility_age=15, year=1971\) is "
        r"4\.18\d*; more than 1 child per woman a year: is it per 1,000 women",
    ),
    (
        "untreated mortality per 100 person-years",
        _times("cd4_mortality", 100),
        r"^NaturalHistory\.cd4_mortality\[3, 54, 0\] \(cd4=200-249, hiv_age=69, sex=male\) is "
        r"10\.01\d* \(1\.001\d* per sub-step at hts_per_year = 10\); .*per 100 person-years",
    ),
    (
        "mortality on ART per 100 person-years",
        _times("mortality", 100),
        r"^Art\.mortality\[0, 5, 0, 0\] \(art_dur=0-5 months, cd4=50-99, hiv_age=15, sex=male\) "
        r"is 10\.8 \(1\.08 per sub-step",
    ),
    ("dropout in percent", _times("dropout", 500), r"^Art\.dropout\[0\] .* per sub-step"),
    (
        "child mortality per 100 person-years",
        _times("hc1_cd4_mort", 100),
        r"^Children\.hc1_cd4_mort\[0, 0, 0\] \(hc1_cd4=30\+%, transmission=perinatal, "
        r"hc1_age=0\) is 22\.0; the child stages apply it each year as a proportion",
    ),
    (
        "child mortality on ART per 100 person-years",
        _times("hc2_art_mort", 100),
        r"^Children\.hc2_art_mort\[.*per 100 person-years",
    ),
    (
        "ART stage durations in years given as a tenth",
        _times("h_art_stage_dur", 0.1),
        r"^Art\.h_art_stage_dur\[0\] \(art_dur=0-5 months\) is 0\.05 \(a rate of 20 a year, 2 per "
        r"sub-step at hts_per_year = 10\)",
    ),
    (
        "a start year and a step",
        _assign(art_start_year=2004),
        r"^the inputs give both art_start_year and Options\.ts_art_start; give one",
    ),
]


@pytest.mark.parametrize("case, change, pattern", REFUSED, ids=[c[0] for c in REFUSED])
def test_slips_no_country_can_have_are_refused(dataset, case, change, pattern):
    with pytest.raises(ValueError, match=pattern):
        tessavon.build_parameters(change(dataset))


WARNED = [
    (
        "death probabilities for survival",
        _assign(survival_probability=lambda ds: 1 - ds["survival_probability"]),
        r"^Demography\.survival_probability\[1, 0, 1\] \(survival_age=1, sex=male, year=1971\) "
        r"is 0\.068\d*; survival below 0\.5 at ages 1 to 60 is likely a death probability",
    ),
    (
        "only the age pattern of fertility edited",
        _times("age_specific_fertility_rate", 0.5),
        r"^Children\.total_fertility_rate of 1971 is 6\.4952, but age_specific_fertility_rate "
        r"sums to 3\.2476 that year",
    ),
    (
        "a stale treatment start",
        _assign(ts_art_start=40),
        r"^Art\.adults_on_art is above zero from 2004, but treatment starts in 2010 "
        r"\(ts_art_start = 40\); set ts_art_start to 34 \(or the Dataset variable art_start_year "
        r"to 2004\)",
    ),
    (
        "a treatment start after the projection",
        _assign(ts_art_start=61),
        r"^Art\.adults_on_art is above zero from 2004, but treatment starts only after 2030 "
        r"\(ts_art_start = 61\)",
    ),
    (
        "a misspelled field",
        _assign(mortality_time_rate_ratio=lambda ds: ds["mortaility_time_rate_ratio"] * 2),
        r"^mortality_time_rate_ratio is not an input field: it is ignored; did you mean "
        r"mortaility_time_rate_ratio\?",
    ),
    (
        "a variable close to no field",
        _assign(notes=xr.DataArray(1.0)),
        r"^notes is not an input field: it is ignored \(see docs/inputs\.md\)",
    ),
    (
        "population and migration in thousands",
        _in_thousands,
        r"^Demography\.base_pop sums to 6,000; a national population below 10,000 is likely in "
        r"thousands",
    ),
    (
        "population in thousands, migration in persons",
        _assign(base_pop=lambda ds: ds["base_pop"] / 1000),
        r"^Demography\.net_migration of 1971 sums to -3,117, 51\.9 % of the base population "
        r"\(base_pop: 6,000\), in 60 years \(1971-2030\): is the population in thousands and "
        r"the migration in persons\?",
    ),
    (
        "treatment targets with no stage eligible",
        _assign(
            idx_hm_elig=lambda ds: ds["idx_hm_elig"].where(
                (ds["year"] < 2005) | ((ds["year"] > 2007) & (ds["year"] != 2012)), 7
            )
        ),
        r"^Art\.adults_on_art is above zero in 2005-2007, 2012, but Art\.idx_hm_elig admits no "
        r"CD4 stage in those years \(7 or more\): nobody starts treatment",
    ),
    (
        "fertility high but possible",
        _times("age_specific_fertility_rate", 2.0),
        r"^Demography\.age_specific_fertility_rate\[\d+, 1\] .* above 0\.5 children per woman",
    ),
    (
        "a relative risk in percent",
        _times("relative_risk_sex", 100),
        r"^Incidence\.relative_risk_sex\[1\] \(year=1971\) is 140\.0; a multiplier above 100",
    ),
]


@pytest.mark.parametrize("case, change, pattern", WARNED, ids=[c[0] for c in WARNED])
def test_likely_slips_are_warned_about_and_still_project(dataset, case, change, pattern):
    ds = change(dataset)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessavon.build_parameters(ds)
    assert all(issubclass(w.category, tessavon.InputWarning) for w in caught)
    assert any(re.match(pattern, str(w.message)) for w in caught), [str(w.message) for w in caught]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert tessavon.project(ds, fields=["births"], checks="ignore").sizes["year"] == N


def test_coverage_above_the_need_projects_to_possible_numbers(dataset):
    ds = _times("ctx_val", 20, year=slice(2004, 2008))(dataset)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = tessavon.project(ds)
    assert float(res["ctx_mean"].min()) >= 0
    for name in ("hc1_noart_aids_deaths", "hc2_noart_aids_deaths", "p_hiv_pop"):
        assert float(res[name].min()) >= 0


def _set(name, value, **at):
    def change(ds):
        ds = ds.copy(deep=True)
        ds[name].loc[at] = value
        return ds

    return change


# Targets far beyond everybody living with HIV: the engine starts whom it can and no more.
UNMET = [
    (
        "adult women",
        _set("adults_on_art", 5e6, sex="female", year=slice(2006, 2009)),
        r"^adults_on_art: the treatment target of 2006 is not met for females: [\d,]+ on ART for "
        r"a target of 2,513,500 \(9\d\.\d % short\); 4 years short by more than 1 %\. The "
        r"engine cuts a target it cannot reach: too few adults are eligible",
    ),
    (
        "adults, one year",
        _set("adults_on_art", 5e5, sex="male", year=2008),
        r"^adults_on_art: the treatment target of 2008 is not met for males: [\d,]+ on ART for a "
        r"target of 277,500 \(\d\d\.\d % short\); 2 years short",
    ),
    (
        "adults, dropout in percent",
        _set("dropout", 3.0, year=slice(2006, 2009)),
        r"^adults_on_art: the treatment target of 2009 is not met for females: .*; or dropout, "
        r"3 a year in 2009 \(above 1 a year most of those treated stop within the year",
    ),
    (
        "children",
        _set("hc_art_val", 1e6, year=slice(2006, 2009)),
        r"^hc_art_val: the treatment target of 2006 is not met for children: [\d,]+ on ART for a "
        r"target of 500,250 \(\d\d\.\d % short\); 4 years short by more than 1 %\. The engine "
        r"cuts a target it cannot reach: too few children are eligible",
    ),
]


@pytest.mark.parametrize("case, change, pattern", UNMET, ids=[c[0] for c in UNMET])
def test_a_target_that_cannot_be_met_is_warned_about(dataset, case, change, pattern):
    ds = change(dataset)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = tessavon.project(ds, checks="raise")  # possible numbers: still a warning
    unmet = [str(w.message) for w in caught if issubclass(w.category, tessavon.ResultWarning)]
    assert len(unmet) == 1 and re.match(pattern, unmet[0]), unmet
    # The table shows the target the engine read, above what it reached.
    table = tessavon.indicators(res, ds)
    column, reached = (
        ("art_target_0_14", "art_0_14")
        if case == "children"
        else ("art_target_15plus", "art_15plus")
    )
    assert (table.loc[2006:2009, column] > 1.01 * table.loc[2006:2009, reached]).any()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.InputWarning)
        warnings.simplefilter("error")
        tessavon.project(ds, checks="ignore")


def test_the_example_meets_its_treatment_targets(dataset):
    res = tessavon.project(dataset)
    table = tessavon.indicators(res, dataset)
    adults, children = table["art_target_15plus"], table["art_target_0_14"]
    # Numbers in both years read: exactly the mean, and exactly reached.
    counts = adults.loc[2004:2009]
    np.testing.assert_allclose(counts, table.loc[2004:2009, "art_15plus"], rtol=1e-9)
    both = dataset["adults_on_art"].sum("sex")
    np.testing.assert_allclose(
        counts,
        (both.sel(year=range(2003, 2009)).values + both.sel(year=range(2004, 2010)).values) / 2,
    )
    # Coverages: the engine's conversion, estimated from year-end results.
    np.testing.assert_allclose(adults.loc[2011:], table.loc[2011:, "art_15plus"], rtol=5e-4)
    assert adults.loc[:2003].isna().all() and np.isnan(adults.loc[2010])  # before ART; mixed
    np.testing.assert_allclose(children.loc[2005:2009], [250, 1250, 3500, 7000, 11500])
    assert (table.loc[2005:2009, "art_0_14"] < children.loc[2005:2009]).all()  # starts' deaths
    assert children.loc[2010:].isna().all()  # shares
    # Results of some years: the targets that can still be read; of some fields: none.
    some = tessavon.indicators(tessavon.project(dataset, save=[2008, 2020]), dataset)
    assert some.loc[2008, "art_target_15plus"] == pytest.approx(adults.loc[2008], rel=1e-12)
    # a coverage, from its own year alone
    assert some.loc[2020, "art_target_15plus"] == pytest.approx(adults.loc[2020], rel=1e-12)
    pars = tessavon.build_parameters(dataset)
    few = tessavon.run_model_cpp(
        pars, 61, list(range(61)), fields=["h_hiv_adult", "h_art_adult", *CHILD_FIELDS]
    )
    found = targets_by_year(pars, np.arange(61), few)
    assert found["art_target_15plus"] is None
    np.testing.assert_array_equal(found["art_target_0_14"], children.values)


def _coverage(dataset, coverage, hts):
    ds = dataset.copy(deep=True)
    percent = ds["adults_on_art_is_percent"] == 1
    ds["adults_on_art"] = xr.where(percent, coverage, ds["adults_on_art"])
    return ds.assign(hts_per_year=hts)


@pytest.mark.parametrize("hts, within", [(4, 1.5e-3), (10, 2.5e-4)])
def test_a_coverage_target_is_estimated_as_the_engine_reads_it(dataset, hts, within):
    # Half coverage is always within reach: the engine ends each year exactly on its own
    # target, so what is reached measures the estimate (its old error: 0.25 % at 4 sub-steps).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.InputWarning)  # few sub-steps
        pars = tessavon.build_parameters(_coverage(dataset, 0.5, hts))
    out = tessavon.run_model_cpp(pars, 61, list(range(61)))
    target, reached, _ = adult_targets(pars, np.arange(61), out)  # [sex, year]
    np.testing.assert_allclose(target[:, 41:], reached[:, 41:], rtol=within)  # 2011 on


@pytest.mark.parametrize("hts, short", [(4, "2.2"), (10, None)])
def test_full_coverage_with_few_sub_steps_falls_short_as_warned(dataset, hts, short):
    # The engine's own target for men in 2011 at 4 sub-steps is 259,735 (the estimate said
    # 260,130, now within 0.01 %); the caps of the allocation cut 2.2 % of it, 0.65 % at 10.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessavon.project(_coverage(dataset, 1.0, hts))
    unmet = [str(w.message) for w in caught if issubclass(w.category, tessavon.ResultWarning)]
    if short is None:
        assert unmet == []
    else:
        assert len(unmet) == 1 and unmet[0].startswith(
            "adults_on_art: the treatment target of 2011 is not met for males: 254,074 on "
            "ART for a target of 259,7"
        ), unmet
        assert f"({short} % short)" in unmet[0]


def test_the_example_raises_no_warning(dataset):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tessavon.project(dataset)
        tessavon.project_many(
            tessavon.Variants(dataset, [{}, {"ts_art_start": 34}]), fields=["p_total_pop"]
        )


@pytest.mark.parametrize(
    "year, pattern",
    [
        (2004, None),
        (2031, None),  # the year after the last: no treatment in the projection
        (1969, r"^art_start_year is 1969; it must lie within 1970 to 2031"),
        (2004.5, r"^art_start_year must hold calendar years as whole numbers, got 2004\.5"),
    ],
)
def test_the_treatment_start_as_a_calendar_year(dataset, year, pattern):
    ds = dataset.drop_vars("ts_art_start").assign(art_start_year=year)
    if pattern is not None:
        with pytest.raises(ValueError, match=pattern):
            tessavon.build_parameters(ds)
        return
    step = int(year) - 1970
    same = dataset.assign(ts_art_start=step)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.InputWarning)  # targets before a late start
        got = tessavon.project(ds, fields=["h_art_adult", "hc1_art_pop"])
        want = tessavon.project(same, fields=["h_art_adult", "hc1_art_pop"])
        assert tessavon.Variants(ds, [{}])[0].base.options.ts_art_start == step
    xr.testing.assert_identical(got, want)


def test_variants_check_each_override_with_the_rules_that_read_it(dataset):
    with pytest.raises(
        ValueError,
        match=r"^overrides\[1\]: Incidence\.total_rate\[\d+\] .* "
        r"in percent",
    ):
        tessavon.Variants(dataset, [{}, {"total_rate": dataset["total_rate"] * 100}])
    # The start alone changed: the targets' rule reads it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessavon.Variants(dataset, [{"ts_art_start": 40}])
    assert [str(w.message).split(" is above")[0] for w in caught] == [
        f"overrides[0]: {name}"
        for name in (
            "Art.adults_on_art",
            "Children.ctx_val",
            "Children.hc_art_val",
            "Children.PMTCT",
        )
    ]
    # A sweep: one warning per rule and field, naming the variants it finds (there were 43
    # for these 16 variants, none saying which).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        variants = tessavon.Variants(dataset, [{"ts_art_start": t} for t in range(30, 46)])
        variants.with_overrides([{"ts_art_start": 40}, {}])
    messages = [str(w.message) for w in caught]
    assert all(w.filename == __file__ for w in caught)
    assert len(messages) == 8, messages
    assert messages[0].startswith(
        "11 of 16 variants (overrides[5], overrides[6], overrides[7] and 8 more); the first, "
        "overrides[5]: Art.adults_on_art is above zero from 2004, but treatment starts in 2005 "
        "(ts_art_start = 35)"
    )
    assert messages[3].startswith(
        "10 of 16 variants (overrides[6], overrides[7], "
        "overrides[8] and 7 more); the first, overrides[6]: "
        "Children.hc_art_val"
    )
    assert messages[4].startswith("overrides[0]: Art.adults_on_art is above zero from 2004")
    with pytest.warns(
        tessavon.InputWarning,
        match=r"^mortality_time_rate_ratio is not an "
        r"input field",
    ):
        tessavon.Variants(dataset.assign(mortality_time_rate_ratio=1.0))


def test_check_false_warns_about_nothing(dataset):
    ds = _times("age_specific_fertility_rate", 0.5)(dataset).assign(extra=1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tessavon.build_parameters(ds, validate=False)


# ---------------------------------------------------------------------------------------
# Impossible results


def _spoil(name, value, t, **at):
    def change(out):
        out = {k: v.copy(order="F") for k, v in out.items()}
        data = out[name]
        dims = [d for d in tessavon.fields.output_field(name).dims if d != "one"]
        index = tuple(at.get(d, 0) for d in dims)
        data[index + (t,)] = value
        return out

    return change


IMPOSSIBLE = [
    (
        "NaN",
        _spoil("h_art_adult", np.nan, 30, cd4=2, hiv_age=5, sex=1),
        r"^h_art_adult is nan in 2000 at art_dur=0-5 months, cd4=250-349, hiv_age=20, "
        r"sex=female: a value that is not finite; the inputs most likely at fault: mortality",
    ),
    (
        "infinity",
        _spoil("births", np.inf, 20),
        r"^births is inf in 1990: a value that is not finite",
    ),
    (
        "negative deaths",
        _spoil("p_hiv_deaths", -1e-3, 40, age=30),
        r"^p_hiv_deaths is -0\.001 in 2010 at age=30, sex=male: a number of people below zero",
    ),
    (
        "a negative coverage multiplier",
        _spoil("ctx_mean", -0.008, 39),
        r"^ctx_mean is -0\.008 in 2009: a mortality multiplier outside 0 to 1; the inputs most "
        r"likely at fault: ctx_val",
    ),
    (
        "more living with HIV than living",
        _spoil("p_hiv_pop", 1e7, 45, age=25, sex=1),
        r"^p_hiv_pop is 1e\+07 in 2015 at age=25, sex=female: more people living with HIV than "
        r"people \(a prevalence above 1\); the inputs most likely at fault: net_migration",
    ),
]


@pytest.mark.parametrize("case, spoil, pattern", IMPOSSIBLE, ids=[c[0] for c in IMPOSSIBLE])
def test_impossible_values_are_found_and_named(out, case, spoil, pattern):
    message = find_impossible(spoil(out), np.arange(1970, 1970 + N))
    assert message is not None and re.match(pattern, message), message


def test_rounding_and_the_first_year(out):
    years = np.arange(1970, 1970 + N)
    assert find_impossible(out, years) is None
    # Below zero by less than 1e-9 of the field's largest value: rounding, not a fault.
    tiny = _spoil("h_hiv_deaths_no_art", -1e-12, 10)(out)
    tiny["hc_art_init"][...] = -0.0
    assert find_impossible(tiny, years) is None
    # Two bad years: the first is named, whatever the cell order.
    both = _spoil("p_total_pop", -5.0, 50, age=3)(_spoil("p_total_pop", -7.0, 12, age=70)(out))
    assert find_impossible(both, years).startswith("p_total_pop is -7 in 1982 at age=70")


def test_project_checks_its_result_in_three_modes(dataset):
    ds = _emigrating(dataset)
    pattern = (
        r"^impossible result: p_total_pop is -\d[\d.e+]* in 1971 at age=0, sex=male: a "
        r"number of people below zero; the inputs most likely at fault: net_migration"
    )
    with pytest.warns(tessavon.ResultWarning, match=pattern):
        res = tessavon.project(ds, fields=["p_total_pop"])
    assert float(res["p_total_pop"].min()) < 0  # the result is still returned
    with pytest.raises(ValueError, match=pattern):
        tessavon.project(ds, checks="raise")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tessavon.project(ds, checks="ignore")
    with pytest.raises(ValueError, match=r"^checks is 'loud'; it must be 'warn', 'raise' or "):
        tessavon.project(dataset, checks="loud")


@pytest.mark.parametrize("plain", [False, True], ids=["Variants", "list of Datasets"])
def test_project_many_reports_once_per_call(dataset, plain):
    bad = _emigrating(dataset)["net_migration"]
    overrides = [{}, {"net_migration": bad}, {}, {"net_migration": bad}]
    variants = tessavon.Variants(dataset, overrides)
    if plain:
        variants = [dataset if not o else dataset.assign(**o) for o in overrides]
    pattern = r"^2 of 4 variants hold impossible results; the first, variants\[1\]: p_total_pop"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        peaks = tessavon.project_many(
            variants,
            fields=["p_total_pop"],
            n_threads=2,
            reduce=lambda r: float(r["p_total_pop"].min()),
        )
    found = [w for w in caught if issubclass(w.category, tessavon.ResultWarning)]
    assert len(found) == 1 and re.match(pattern, str(found[0].message))
    assert peaks[1] < 0 and peaks[0] > 0
    with pytest.raises(ValueError, match=pattern):
        tessavon.project_many(variants, fields=["p_total_pop"], checks="raise")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tessavon.project_many(variants, fields=["p_total_pop"], checks="ignore")


def test_the_command_line_refuses_impossible_results(tmp_path, dataset):
    _emigrating(dataset).to_netcdf(tmp_path / "in.nc")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "tessavon",
            "project",
            "in.nc",
            "--indicators",
            "t.csv",
            "--no-plot",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 2 and result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(
        "tessavon: error: in.nc: impossible result: p_total_pop is "
    )
    assert not (tmp_path / "t.csv").exists()


def test_project_many_on_dask_names_the_variant_across_tasks(dataset):
    pytest.importorskip("dask.distributed")
    from dask.distributed import Client, LocalCluster

    bad = _emigrating(dataset)["net_migration"]
    # Enough variants for several tasks: the first impossible one is in a later task.
    variants = tessavon.Variants(dataset, [{}] * 9 + [{"net_migration": bad}] * 2)
    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
        pytest.warns(
            tessavon.ResultWarning,
            match=r"^2 of 11 variants hold impossible "
            r"results; the first, variants\[9\]",
        ),
    ):
        tessavon.project_many(
            variants, fields=["p_total_pop"], client=client, n_threads=1, reduce=lambda r: None
        )
