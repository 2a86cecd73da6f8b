"""Labelled results, the indicators, files, the command line and the figure."""
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import tessavon
from tessavon import example, fields

YEARS = list(range(1970, 2031))
N = len(YEARS)


@pytest.fixture(scope="module")
def inputs():
    return tessavon.example_inputs()


@pytest.fixture(scope="module")
def raw():
    """The run's dictionary, through the record constructors alone."""
    return tessavon.run_model_cpp(example.build_parameters(), N, list(range(N)))


@pytest.fixture(scope="module")
def results(inputs):
    return tessavon.project(inputs)


@pytest.fixture(scope="module")
def table(results):
    return tessavon.indicators(results)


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


@pytest.mark.parametrize("kwargs, error, message", [
    ({"save": [1970.5]}, ValueError, "save must hold calendar years as whole numbers"),
    ({"save": ["2000"]}, TypeError, "save must hold calendar years as whole numbers"),
    ({"save": "2000"}, TypeError, "save must be a sequence of calendar years"),
    ({"save": [2000, 2001, 2000]}, ValueError, "save asks for year 2000 more than once"),
    ({"save": [2031]}, ValueError, "save asks for year 2031, outside the projection years"),
    ({"years": [1970.5, 1971.5]}, ValueError, "years must hold calendar years"),
    # base_pop is the population of the base year, and the ART start counts from it.
    ({"years": range(1980, 2031)}, ValueError, "the projection starts in 1980, but these "
                                               "inputs start in 1970"),
], ids=["fraction", "text", "a string", "repeated", "outside", "fractional years",
        "later start"])
def test_years_that_cannot_be_saved_or_projected_are_refused(inputs, kwargs, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        tessavon.project(inputs, **kwargs)


@pytest.mark.parametrize("call, message", [
    pytest.param(lambda ds: tessavon.project(ds, years=[1e300]),
                 "years holds 1e+300, which is not a calendar year", id="years"),
    pytest.param(lambda ds: tessavon.project(ds, save=[2**70]),
                 f"save holds {2**70}, which is not a calendar year", id="save"),
    pytest.param(lambda ds: tessavon.project(ds.assign_attrs(base_year=1e300)),
                 "the base_year attribute holds 1e+300, which is not a calendar year",
                 id="base year"),
    pytest.param(lambda ds: tessavon.project(ds.assign_coords(year=ds["year"] + 10**12)),
                 "the year coordinate holds 1000000001970, which is not a calendar year",
                 id="year coordinate"),
    pytest.param(lambda ds: tessavon.project_many([ds], save=[-2**63]),
                 f"save holds {-2**63}, which is not a calendar year", id="many"),
])
def test_numbers_beyond_any_calendar_are_refused_as_values(inputs, call, message):
    # Not an OverflowError from deep inside: the argument is named.
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        call(inputs)


def test_indicators_say_what_results_they_need(inputs):
    with pytest.raises(TypeError, match="^indicators needs the labelled results"):
        tessavon.indicators({"p_total_pop": np.zeros((81, 2, 1))})
    with pytest.raises(ValueError, match="^the results lack p_hiv_pop, "):
        tessavon.indicators(tessavon.project(inputs, save=[2000], fields=["p_total_pop"]))


def test_saved_years_and_parameters_with_years(inputs, raw):
    pars = tessavon.build_parameters(inputs)
    some = tessavon.project(pars, years=YEARS, save=[2030, 1970, 2000])
    assert some["year"].values.tolist() == [2030, 1970, 2000]
    np.testing.assert_array_equal(some["p_total_pop"].values, raw["p_total_pop"][..., [60, 0, 30]])
    assert some.attrs == {}
    with pytest.raises(TypeError, match="years="):
        tessavon.project(pars)
    with pytest.raises(ValueError, match="save asks for year 2031, outside the projection "
                                         "years 1970-2030"):
        tessavon.project(inputs, save=[2031])


def test_results_round_trip_through_netcdf_bitwise(results, tmp_path):
    path = tmp_path / "results.nc"
    results.to_netcdf(path)
    with xr.open_dataset(path) as back:
        xr.testing.assert_identical(back, results)
        for name in results.data_vars:
            assert back[name].dtype == results[name].dtype
            assert back[name].values.tobytes() == results[name].values.tobytes(), name


# ---------------------------------------------------------------------------------------
# indicators

def test_indicator_columns(table):
    assert list(table.columns) == [
        "population", "plhiv", "plhiv_15plus", "plhiv_0_14", "prevalence_15_49",
        "incidence_15_49", "new_infections", "new_infections_15plus", "new_infections_0_14",
        "hiv_deaths", "hiv_deaths_15plus", "hiv_deaths_0_14", "art_15plus", "art_0_14",
        "art_coverage_15plus", "births", "hiv_births"]
    assert table.index.name == "year" and table.index.tolist() == YEARS
    assert np.isnan(table.loc[1970, "incidence_15_49"])
    documented = open(os.path.join(os.path.dirname(__file__), "..", "docs", "indicators.md"),
                      encoding="utf-8").read()
    assert all(f"| `{column}` |" in documented for column in table.columns)


@pytest.mark.parametrize("year", [1985, 2000, 2030])
def test_prevalence_and_incidence_recomputed_from_the_raw_dictionary(table, raw, year):
    t = year - 1970
    hiv = raw["p_hiv_pop"][15:50, :, :].sum(axis=(0, 1))
    pop = raw["p_total_pop"][15:50, :, :].sum(axis=(0, 1))
    infections = raw["p_infections"][15:50, :, t].sum()
    assert table.loc[year, "prevalence_15_49"] == pytest.approx(hiv[t] / pop[t], rel=1e-12)
    assert table.loc[year, "incidence_15_49"] == pytest.approx(
        infections / (pop[t - 1] - hiv[t - 1]), rel=1e-12)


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
        "hiv_births": raw["hiv_births"][t],
    }
    for column, value in expected.items():
        assert table.loc[year, column] == pytest.approx(value, rel=1e-12, nan_ok=True), column
    parts = ["_15plus", "_0_14"]
    for total in ("plhiv", "new_infections", "hiv_deaths"):
        assert table.loc[year, total] == pytest.approx(
            sum(table.loc[year, total + p] for p in parts), rel=1e-12)


def test_incidence_needs_the_previous_year(results):
    some = tessavon.indicators(results.sel(year=[1990, 1991, 1995]))
    assert np.isnan(some.loc[1990, "incidence_15_49"])
    assert np.isnan(some.loc[1995, "incidence_15_49"])
    assert some.loc[1991, "incidence_15_49"] > 0


def test_indicators_write_to_csv(table, tmp_path):
    path = tmp_path / "table.csv"
    table.to_csv(path)
    back = pd.read_csv(path, index_col="year")
    pd.testing.assert_frame_equal(back, table, check_exact=False, rtol=1e-15)


# ---------------------------------------------------------------------------------------
# The command line and the figure

def cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tessavon", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def test_command_line_writes_the_three_files(tmp_path, results, table):
    pytest.importorskip("matplotlib")
    result = cli("project", "--out", "r.nc", "--indicators", "out/t.csv", "--plot", "f.png",
                 cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split()[:3] == ["Year", "Population", "PLHIV"]
    assert [line.split()[0] for line in lines[1:14]] == [str(y) for y in range(1970, 2031, 5)]
    assert "Peak prevalence 15-49" in result.stdout
    with xr.open_dataset(tmp_path / "r.nc") as back:
        xr.testing.assert_identical(back, results)
    pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "out" / "t.csv", index_col="year"),
                                  table, check_exact=False, rtol=1e-15)
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_command_line_reads_an_inputs_file(tmp_path, inputs):
    ds = inputs.copy(deep=True)
    ds["total_rate"] = ds["total_rate"] * 0
    ds.to_netcdf(tmp_path / "none.nc")
    result = cli("project", "none.nc", "--indicators", "t.csv", "--no-plot", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert pd.read_csv(tmp_path / "t.csv")["plhiv"].max() == 0


def _missing_field(path, inputs):
    inputs.drop_vars("dropout").to_netcdf(path)


def _text(path, inputs):
    path.write_text("not a NetCDF file\n")


@pytest.mark.parametrize("make, problem", [
    (None, "no such file"),
    (_text, "not a readable NetCDF file"),
    (_missing_field, "Art.dropout is missing from the inputs"),
], ids=["missing", "not NetCDF", "a field missing"])
def test_command_line_refuses_a_bad_inputs_file(tmp_path, inputs, make, problem):
    path = tmp_path / "in.nc"
    if make is not None:
        make(path, inputs)
    result = cli("project", str(path), "--no-plot", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in result.stderr
    assert lines[0].startswith(f"tessavon: error: {path}: ") and problem in lines[0]


def test_command_line_refuses_a_figure_format_before_writing_anything(tmp_path):
    pytest.importorskip("matplotlib")
    result = cli("project", "--out", "r.nc", "--plot", "f.xyz", cwd=tmp_path)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr.startswith("tessavon: error: f.xyz: --plot writes ")
    assert not (tmp_path / "r.nc").exists()


def test_command_line_reports_a_likely_slip_as_one_warning_line(tmp_path, inputs):
    ds = inputs.copy(deep=True)
    ds["PMTCT"] = ds["PMTCT"] / 100  # percentages given as fractions
    ds.to_netcdf(tmp_path / "fractions.nc")
    result = cli("project", "fractions.nc", "--no-plot", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    warning = [line for line in result.stderr.splitlines() if line.strip()]
    assert len(warning) == 1
    assert warning[0].startswith("tessavon: warning: fractions.nc: Children.PMTCT")


def test_command_line_help_explains_every_option(tmp_path):
    result = cli("project", "--help", cwd=tmp_path)
    assert result.returncode == 0
    for option in ("INPUTS.nc", "--out", "--indicators", "--plot", "--no-plot"):
        assert option in result.stdout


def test_the_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "tessavon")
    if not os.path.exists(script):
        pytest.skip("the package is not installed in this interpreter's environment")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "project" in result.stdout


def test_plot_names_its_units(table, tmp_path):
    pytest.importorskip("matplotlib")
    fig = tessavon.plot_indicators(table, tmp_path / "sub" / "f.png")
    assert (tmp_path / "sub" / "f.png").exists()
    labels = [ax.get_ylabel() for ax in fig.axes]
    assert len(labels) == len(set(labels)) == 5  # three panels, two of them with twin axes
    assert all(label and ("%" in label or "thousands" in label or "per 100" in label)
               for label in labels)
