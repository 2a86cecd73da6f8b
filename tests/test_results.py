"""Labelled results, the indicators, files and the figure."""

import contextlib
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
from tessavon import example, fields
from tessavon.indicators import Total, where_positive

indicators_module = sys.modules["tessavon.indicators"]

YEARS = list(range(1970, 2031))
N = len(YEARS)


@pytest.fixture(scope="module")
def raw():
    """The run's dictionary, through the record constructors alone."""
    return tessavon.run_model_cpp(example.example_parameters(), N, list(range(N)))


# ---------------------------------------------------------------------------------------
# project


def test_every_variable_has_its_dimensions_and_coordinates(results, raw):
    assert list(results.data_vars) == [o.name for o in fields.OUTPUTS]
    for o in fields.OUTPUTS:
        var = results[o.name]
        assert var.dims == tuple(d for d in o.dims if d != "one") + ("year",), o.name
        assert var.attrs["long_name"] == o.long_name and var.attrs["units"] == o.units
        assert var.attrs["timing"] in ("state at year end", "events during the year")
        np.testing.assert_array_equal(var.values, raw[o.name], err_msg=o.name)
    assert results["year"].values.tolist() == YEARS
    assert results["age"].values.tolist() == list(range(81))
    assert results["sex"].values.tolist() == ["male", "female"]
    assert results["hiv_age"].values.tolist() == list(range(15, 81))
    assert results["cd4"].values.tolist()[0] == "500+"
    assert results["art_dur"].values.tolist() == ["0-5 months", "6-11 months", "12+ months"]
    assert results["hc1_cd4"].size == 7 and results["hc2_cd4"].size == 6
    assert results["transmission"].values.tolist()[0] == "perinatal"
    assert results.attrs["title"] == "tessavon example country"
    assert results["p_infections"].attrs["timing"] == "events during the year"
    assert results["p_hiv_pop"].attrs["timing"] == "state at year end"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"save": [1970.5]}, ValueError, "save must hold calendar years as whole numbers"),
        ({"save": ["2000"]}, TypeError, "save must hold calendar years as whole numbers"),
        ({"save": "2000"}, TypeError, "save must be a sequence of calendar years"),
        ({"save": [2000, 2001, 2000]}, ValueError, "save asks for year 2000 more than once"),
        ({"save": [2031]}, ValueError, "save asks for year 2031, outside the projection years"),
        ({"years": [1970.5, 1971.5]}, ValueError, "years must hold calendar years"),
        # base_pop is the population of the base year, and the ART start counts from it.
        (
            {"years": range(1980, 2031)},
            ValueError,
            "the projection starts in 1980, but these inputs start in 1970",
        ),
    ],
    ids=["fraction", "text", "a string", "repeated", "outside", "fractional years", "later start"],
)
def test_years_that_cannot_be_saved_or_projected_are_refused(inputs, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        tessavon.project(inputs, **kwargs)


@pytest.mark.parametrize(
    "call, message",
    [
        pytest.param(
            lambda ds: tessavon.project(ds, years=[1e300]),
            "years holds 1e+300, which is not a calendar year",
            id="years",
        ),
        pytest.param(
            lambda ds: tessavon.project(ds, save=[2**70]),
            f"save holds {2**70}, which is not a calendar year",
            id="save",
        ),
        pytest.param(
            lambda ds: tessavon.project(ds.assign_attrs(base_year=1e300)),
            "the base_year attribute holds 1e+300, which is not a calendar year",
            id="base year",
        ),
        pytest.param(
            lambda ds: tessavon.project(ds.assign_coords(year=ds["year"] + 10**12)),
            "the year coordinate holds 1000000001970, which is not a calendar year",
            id="year coordinate",
        ),
        pytest.param(
            lambda ds: tessavon.project_many([ds], save=[-(2**63)]),
            f"save holds {-(2**63)}, which is not a calendar year",
            id="many",
        ),
    ],
)
def test_numbers_beyond_any_calendar_are_refused_as_values(inputs, call, message):
    # Not an OverflowError from deep inside: the argument is named.
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(inputs)


def test_indicators_say_what_results_they_need(inputs):
    with pytest.raises(TypeError, match=r"^indicators needs the labelled results"):
        tessavon.indicators({"p_total_pop": np.zeros((81, 2, 1))})
    with pytest.raises(ValueError, match=r"^the results lack p_hiv_pop, "):
        tessavon.indicators(tessavon.project(inputs, save=[2000], fields=["p_total_pop"]))


def test_saved_years_and_parameters_with_years(inputs, raw):
    pars = tessavon.build_parameters(inputs)
    some = tessavon.project(pars, years=YEARS, save=[2030, 1970, 2000])
    assert some["year"].values.tolist() == [2030, 1970, 2000]
    np.testing.assert_array_equal(some["p_total_pop"].values, raw["p_total_pop"][..., [60, 0, 30]])
    assert some.attrs == {}
    with pytest.raises(TypeError, match="years="):
        tessavon.project(example.example_parameters())
    with pytest.raises(
        ValueError, match="save asks for year 2031, outside the projection years 1970-2030"
    ):
        tessavon.project(inputs, save=[2031])
    # No saved year: every field with an empty year axis, checked and reduced without error.
    for none in (tessavon.project(inputs, save=[]), tessavon.project_many([inputs], save=[])[0]):
        assert none.sizes["year"] == 0 and set(none.data_vars) == set(some.data_vars)
        assert tessavon.indicators(none).empty


def test_built_parameters_know_their_years(inputs, results):
    pars = tessavon.build_parameters(inputs)
    # Rebased without its treatment start: the checks warn that targets precede it.
    with pytest.warns(tessavon.InputWarning, match="treatment starts in 2014"):
        later = tessavon.build_parameters(
            inputs.sel(year=slice(1980, None)).assign_coords(base_year=1980)
        )
    assert pars.base_year == 1970 and pars.years.tolist() == YEARS
    for p in (pars, pickle.loads(pickle.dumps(pars))):  # the years travel with the records
        xr.testing.assert_equal(tessavon.project(p), results)  # years included
    message = r"^years= asks for 1980-2040, but these Parameters were built for 1970-2030"
    with pytest.raises(ValueError, match=message):
        tessavon.project(pars, years=range(1980, 2041))
    with pytest.raises(ValueError, match=message):
        tessavon.project_many([pars], years=range(1980, 2041))
    with pytest.raises(
        ValueError,
        match=r"^variants\[1\] projects 1980-2030, the first "
        "variant 1970-2030",
    ):
        tessavon.project_many([pars, later])
    with pytest.raises(
        ValueError,
        match=r"^years= asks for 1970-2030, but the base "
        "Parameters were built for 1980-2030",
    ):
        tessavon.Variants(later, [{}], years=YEARS)
    assert tessavon.Variants(later, [{}]).years.tolist() == list(range(1980, 2031))


def test_a_projection_may_end_before_the_treatment_starts(inputs, results):
    assert inputs["ts_art_start"] == 34  # 2004
    short = tessavon.project(inputs, years=range(1970, 2000))
    assert short["year"].values.tolist() == list(range(1970, 2000))
    for name in results.data_vars:
        assert (
            short[name].values.tobytes() == results[name].isel(year=slice(0, 30)).values.tobytes()
        ), name
    [many] = tessavon.project_many(tessavon.Variants(inputs, [{}], years=range(1970, 2000)))
    xr.testing.assert_identical(many, short)


@pytest.mark.parametrize("dim, value", [("sex", "female"), ("age", 99), ("year", 1900)])
def test_results_share_no_labels(inputs, dim, value):
    first = tessavon.project(inputs, save=[2000], fields=["p_total_pop"])
    with contextlib.suppress(ValueError):  # read-only
        first[dim].values[0] = value
    with contextlib.suppress(ValueError):
        first.coords[dim].data[0] = value
    first["p_total_pop"].attrs["units"] = "thousands"
    first.coords[dim].attrs["long_name"] = "changed"
    later = tessavon.project(inputs, save=[2000], fields=["p_total_pop"])
    expected = [2000] if dim == "year" else list(fields.DIMENSIONS[dim].labels)
    assert later[dim].values.tolist() == expected
    assert first[dim].values.tolist() == expected
    assert later["p_total_pop"].attrs["units"] == "people"
    assert later.coords[dim].attrs["long_name"] != "changed"
    assert float(later["p_total_pop"].sel({dim: expected[0]}).sum()) > 0


def test_results_round_trip_through_netcdf_bitwise(results, tmp_path):
    path = tmp_path / "results.nc"
    results.to_netcdf(path)
    with xr.open_dataset(path) as back:
        xr.testing.assert_identical(back, results)
        for name in results.data_vars:
            assert back[name].dtype == results[name].dtype
            assert back[name].values.tobytes() == results[name].values.tobytes(), name


@pytest.mark.parametrize("layout", ["netcdf", "transposed", "c_order"])
def test_indicators_of_the_same_values_are_the_same_numbers(inputs, results, tmp_path, layout):
    # Read back, every variable is bitwise the same, but row-major: its sums once came out
    # 1.3e-9 people apart on art_15plus.
    if layout == "netcdf":
        results.to_netcdf(tmp_path / "results.nc")
        other = xr.open_dataset(tmp_path / "results.nc").load()
    elif layout == "transposed":
        other = results.transpose(*reversed(list(results.dims)))
    else:
        other = results.copy(
            data={name: np.ascontiguousarray(results[name].values) for name in results.data_vars}
        )
    assert not other["h_art_adult"].values.flags.f_contiguous
    for given in (None, inputs):
        a = tessavon.indicators(results, given)
        b = tessavon.indicators(other, given)
        assert a.to_numpy().tobytes() == b.to_numpy().tobytes()


# ---------------------------------------------------------------------------------------
# indicators


def test_indicator_columns(table):
    assert list(table.columns) == [
        "population",
        "plhiv",
        "plhiv_15plus",
        "plhiv_0_14",
        "prevalence_15_49",
        "prevalence_15plus",
        "prevalence_all_ages",
        "incidence_15_49",
        "new_infections",
        "new_infections_15plus",
        "new_infections_0_14",
        "hiv_deaths",
        "hiv_deaths_15plus",
        "hiv_deaths_0_14",
        "art_15plus",
        "art_0_14",
        "art_coverage_15plus",
        "art_coverage_all_ages",
        "births",
        "hiv_births",
    ]
    assert table.index.name == "year" and table.index.tolist() == YEARS
    assert np.isnan(table.loc[1970, "incidence_15_49"])
    with open(
        os.path.join(os.path.dirname(__file__), "..", "docs", "indicators.md"), encoding="utf-8"
    ) as page:
        documented = page.read()
    assert all(f"| `{column}` |" in documented for column in table.columns)


@pytest.mark.parametrize("year", [1985, 2000, 2030])
def test_prevalence_and_incidence_recomputed_from_the_raw_dictionary(table, raw, year):
    t = year - 1970
    hiv = raw["p_hiv_pop"][15:50, :, :].sum(axis=(0, 1))
    pop = raw["p_total_pop"][15:50, :, :].sum(axis=(0, 1))
    infections = raw["p_infections"][15:50, :, t].sum()
    assert table.loc[year, "prevalence_15_49"] == pytest.approx(hiv[t] / pop[t], rel=1e-12)
    assert table.loc[year, "incidence_15_49"] == pytest.approx(
        infections / (pop[t - 1] - hiv[t - 1]), rel=1e-12
    )
    for column, first in (("prevalence_15plus", 15), ("prevalence_all_ages", 0)):
        hiv = raw["p_hiv_pop"][first:, :, t].sum()
        assert table.loc[year, column] == pytest.approx(
            hiv / raw["p_total_pop"][first:, :, t].sum(), rel=1e-12
        ), column


@pytest.mark.parametrize("year", [1995, 2030])
def test_counts_recomputed_from_the_raw_dictionary(table, raw, year):
    t = year - 1970
    expected = {
        "plhiv": raw["p_hiv_pop"][..., t].sum(),
        "plhiv_0_14": raw["p_hiv_pop"][:15, :, t].sum(),
        "plhiv_15plus": raw["p_hiv_pop"][15:, :, t].sum(),
        "new_infections_0_14": raw["p_infections"][:15, :, t].sum(),
        "hiv_deaths": raw["p_hiv_deaths"][..., t].sum(),
        "hiv_deaths_0_14": raw["p_hiv_deaths"][:15, :, t].sum(),
        "art_0_14": raw["hc1_art_pop"][..., t].sum() + raw["hc2_art_pop"][..., t].sum(),
        "art_coverage_15plus": raw["h_art_adult"][..., t].sum()
        / (raw["h_art_adult"][..., t].sum() + raw["h_hiv_adult"][..., t].sum()),
        "art_coverage_all_ages": (
            raw["h_art_adult"][..., t].sum()
            + raw["hc1_art_pop"][..., t].sum()
            + raw["hc2_art_pop"][..., t].sum()
        )
        / raw["p_hiv_pop"][..., t].sum(),
        "hiv_births": raw["hiv_births"][t],
    }
    for column, value in expected.items():
        assert table.loc[year, column] == pytest.approx(value, rel=1e-12, nan_ok=True), column
    parts = ["_15plus", "_0_14"]
    for total in ("plhiv", "new_infections", "hiv_deaths"):
        assert table.loc[year, total] == pytest.approx(
            sum(table.loc[year, total + p] for p in parts), rel=1e-12
        )


def test_incidence_needs_the_previous_year(results):
    some = tessavon.indicators(results.sel(year=[1990, 1991, 1995]))
    assert np.isnan(some.loc[1990, "incidence_15_49"])
    assert np.isnan(some.loc[1995, "incidence_15_49"])
    assert some.loc[1991, "incidence_15_49"] > 0


def _stored_without_coordinates(results, tmp_path):
    path = tmp_path / "bare.nc"
    results.drop_vars([c for c in results.coords if c != "year"]).to_netcdf(path)
    return xr.open_dataset(path)


@pytest.mark.parametrize(
    "change, message",
    [
        (
            lambda r, _: r.drop_vars("age"),
            "the results have no age coordinate; the indicators select by label",
        ),
        (lambda r, _: r.drop_vars("hiv_age"), "the results have no hiv_age coordinate;"),
        (
            _stored_without_coordinates,
            "the results have no age, sex, art_dur, cd4, hiv_age, "
            "hc1_cd4, hc1_age, hc2_cd4, hc2_age coordinates;",
        ),
        (
            lambda r, _: r.sel(age=slice(0, 60)),
            "the results hold only part of the age axis (no "
            "age 61-80); the indicators sum over all of it",
        ),
        (
            lambda r, _: r.sel(hiv_age=slice(15, 49)),
            "only part of the hiv_age axis (no hiv_age 50-80)",
        ),
        (
            lambda r, _: r.sel(cd4=["500+", "<50"]),
            "only part of the cd4 axis (no cd4 350-499, 250-349, 200-249, 100-199, 50-99)",
        ),
        (lambda r, _: r.isel(age=[0, *range(81)]), "the results hold age 0 more than once"),
        (lambda r, _: r.assign_coords(age=np.r_[0:14, 15:82]), "no age 14)"),
        (
            lambda r, _: r.sel(sex="female"),
            "the results' p_total_pop has dimensions (age, year); "
            "the indicators need it over (age, sex, year)",
        ),
        (lambda r, _: xr.concat([r, r], "variant"), "has dimensions (variant, age, sex, year)"),
        (lambda r, _: r.isel(year=[0, 1, 1]), "the results hold year 1971 more than once"),
        (lambda r, _: r.sel(year=1990), "the results' year coordinate is not their year dimension"),
    ],
    ids=[
        "no age",
        "no hiv_age",
        "file without coordinates",
        "ages 0-60",
        "hiv_age 15-49",
        "two cd4 stages",
        "an age twice",
        "ages relabelled",
        "one sex",
        "a further dimension",
        "a year twice",
        "one year",
    ],
)
def test_indicators_refuse_results_whose_labels_cannot_say_what_they_sum(
    results, tmp_path, change, message
):
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.indicators(change(results, tmp_path))


def test_indicators_select_by_label_in_any_order(results, table):
    rng = np.random.default_rng(7)
    shuffled = results.isel(
        {
            d: rng.permutation(results.sizes[d])
            for d in ("year", "age", "sex", "cd4", "hiv_age", "art_dur", "hc1_age", "hc2_cd4")
        }
    )
    mixed = tessavon.indicators(shuffled)
    assert mixed.index.tolist() == shuffled["year"].values.tolist()
    # Sums in another order round differently, and nothing more.
    pd.testing.assert_frame_equal(mixed.sort_index(), table, check_exact=False, rtol=1e-12)


def test_indicators_skip_missing_entries_as_xarray_sums_do(results, table):
    holed = results.copy(deep=True)
    holed["p_hiv_pop"][20, 1, 10] = np.nan  # age 20, female, 1980
    holed["births"][5] = np.nan  # 1975: not a sum, so it stays missing
    some = tessavon.indicators(holed)
    hiv = results["p_hiv_pop"].values[..., 10]
    assert some.loc[1980, "plhiv"] == pytest.approx(hiv.sum() - hiv[20, 1], rel=1e-12)
    assert np.isnan(some.loc[1975, "births"])
    touched = [1975, 1980, 1981]  # 1981's incidence divides by the people of 1980
    pd.testing.assert_frame_equal(
        some.drop(index=touched), table.drop(index=touched), check_exact=True
    )


def test_indicators_of_an_empty_population_warn_of_nothing(results):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        empty = tessavon.indicators(results * 0)
    assert (empty["population"] == 0).all() and (empty["plhiv"] == 0).all()
    for share in (
        "prevalence_15_49",
        "prevalence_15plus",
        "prevalence_all_ages",
        "incidence_15_49",
        "art_coverage_15plus",
        "art_coverage_all_ages",
    ):
        assert empty[share].isna().all(), share


@pytest.mark.parametrize(
    "formula, text",
    [
        (Total("a") / (Total("b") + Total("c")), "Σ a / (Σ b + Σ c)"),
        ((Total("a") + Total("b")) / Total("c"), "(Σ a + Σ b) / Σ c"),
        (Total("a") - (Total("b") - Total("c")), "Σ a - (Σ b - Σ c)"),
        (Total("a") - Total("b") - Total("c"), "Σ a - Σ b - Σ c"),
        (Total("a", (0, 14)) / Total("b").previous(), "Σ a[age 0-14, y] / Σ b[y-1]"),
        (Total("births") / where_positive(Total("a") + Total("b")), "births / (Σ a + Σ b)"),
    ],
    ids=[
        "sum below",
        "sum above",
        "difference of a difference",
        "two differences",
        "year before",
        "a series",
    ],
)
def test_formulas_are_written_as_they_compute(formula, text, monkeypatch):
    # Any field name will do for the text; the dimensions say whether it is a sum.
    monkeypatch.setattr(
        indicators_module,
        "output_field",
        lambda name: fields.output_field(name if name == "births" else "p_total_pop"),
    )
    assert str(formula) == text


def test_the_indicators_read_the_fields_their_formulas_name(inputs):
    assert set(indicators_module.NEEDED) == {
        "p_total_pop",
        "p_hiv_pop",
        "p_infections",
        "p_hiv_deaths",
        "h_hiv_adult",
        "h_art_adult",
        "hc1_art_pop",
        "hc2_art_pop",
        "births",
        "hiv_births",
    }
    for indicator in indicators_module.INDICATORS:
        kept = tessavon.project(inputs, save=[1999, 2000], fields=list(indicator.fields))
        # What the indicator reads is all it needs: the other fields may be anything.
        padded = kept.merge(
            tessavon.project(
                inputs,
                save=[1999, 2000],
                fields=[f for f in indicators_module.NEEDED if f not in indicator.fields],
            )
            * 0
        )
        assert tessavon.indicators(padded)[indicator.name].equals(
            tessavon.indicators(tessavon.project(inputs, save=[1999, 2000]))[indicator.name]
        ), indicator.name


def test_indicators_write_to_csv(table, tmp_path):
    path = tmp_path / "table.csv"
    table.to_csv(path)
    back = pd.read_csv(path, index_col="year")
    pd.testing.assert_frame_equal(back, table, check_exact=False, rtol=1e-15)


# ---------------------------------------------------------------------------------------
# The figure


def test_a_figure_that_fails_to_write_leaves_the_former_one(table, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    path = tmp_path / "f.png"
    path.write_bytes(b"the former figure")

    def fail_halfway(self, target, **kwargs):
        with open(target, "wb") as f:
            f.write(b"half a figure")
        raise OSError("disk full")

    monkeypatch.setattr(Figure, "savefig", fail_halfway)
    with pytest.raises(OSError, match="disk full"):
        tessavon.plot_indicators(table, path)
    assert path.read_bytes() == b"the former figure"
    assert os.listdir(tmp_path) == ["f.png"]


def test_plot_names_its_units(table, tmp_path):
    pytest.importorskip("matplotlib")
    fig = tessavon.plot_indicators(table, tmp_path / "sub" / "f.png")
    assert (tmp_path / "sub" / "f.png").exists()
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert len(labels) == len(set(labels)) == 5  # three panels, two of them with twin axes
    assert all(
        label and ("%" in label or "thousands" in label or "per 100" in label) for label in labels
    )


def _infinite(table):
    table = table.copy()
    table.loc[1990, "incidence_15_49"] = np.inf
    return table


@pytest.mark.parametrize(
    "change, path, message",
    [
        (lambda t: t.iloc[:0], "f.png", "the table is empty (no year)"),
        (_infinite, "f.png", "column incidence_15_49 holds an infinite value (in 1990)"),
        (
            lambda t: t.drop(columns=["art_0_14", "art_coverage_15plus"]),
            "f.png",
            "the table lacks art_0_14, art_coverage_15plus; plot_indicators draws",
        ),
        (lambda t: t.reset_index(drop=True), "f.png", "the table has no year index or column"),
        (lambda t: t.iloc[[0, 1, 1]], "f.png", "the table holds year 1971 more than once"),
        (lambda t: t, "new/dir/f.xyz", "plot_indicators writes "),
    ],
    ids=["empty", "infinite", "columns missing", "no years", "a year twice", "unknown format"],
)
def test_plot_refuses_what_it_cannot_draw_before_writing_anything(
    table, tmp_path, change, path, message
):
    pytest.importorskip("matplotlib")
    with pytest.raises(ValueError, match=re.escape(message)):
        tessavon.plot_indicators(change(table), tmp_path / path)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "change",
    [
        lambda t: t.sample(frac=1, random_state=3)[t.columns[::-1]],
        lambda t: t.reset_index(),  # years as a column, as pandas.read_csv gives them
        lambda t: t.loc[[2000]],
    ],
    ids=["rows and columns shuffled", "a year column", "one year"],
)
def test_plot_draws_columns_and_years_by_label(table, change):
    pytest.importorskip("matplotlib")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = tessavon.plot_indicators(change(table))
    changed = change(table).set_index("year") if "year" in change(table) else change(table)
    line = fig.axes[0].lines[0]
    np.testing.assert_array_equal(line.get_xdata(), np.sort(changed.index.to_numpy()))
    np.testing.assert_array_equal(
        line.get_ydata(), 100 * changed["prevalence_15_49"].sort_index().to_numpy()
    )
