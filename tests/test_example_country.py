"""The built-in example country projects a plausible epidemic, and its script runs."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tessavon
from conftest import ROOT
from tessavon import example as example_country

YEARS = example_country.YEARS


def at(year):
    return int(year - YEARS[0])


def by_year(out, key, ages=slice(None)):
    """Totals per saved year of an output array, over the given single ages."""
    x = out[key][ages]
    return x.sum(axis=tuple(range(x.ndim - 1)))


def prevalence_15_49(out):
    return by_year(out, "p_hiv_pop", slice(15, 50)) / by_year(out, "p_total_pop", slice(15, 50))


def adults_on_art(out):
    return by_year(out, "h_art_adult")


def children_on_art(out):
    return by_year(out, "hc1_art_pop") + by_year(out, "hc2_art_pop")


def children_with_hiv(out):
    return by_year(out, "hc1_hiv_pop") + by_year(out, "hc2_hiv_pop") + children_on_art(out)


@pytest.fixture(scope="module")
def out():
    pars = example_country.example_parameters()
    return tessavon.run_model_cpp(pars, len(YEARS), list(range(len(YEARS))))


def test_every_value_is_finite(out):
    assert sorted(out) == sorted(n for f in tessavon.fields.STATE_RECORDS.values() for n in f)
    bad = [key for key, value in out.items() if not np.isfinite(value).all()]
    assert bad == []


@pytest.mark.parametrize(
    "key",
    [
        "p_total_pop",
        "p_hiv_pop",
        "p_infections",
        "p_hiv_deaths",
        "h_hiv_adult",
        "h_art_adult",
        "hc1_hiv_pop",
        "hc2_hiv_pop",
        "hc1_art_pop",
        "hc2_art_pop",
        "hiv_births",
    ],
)
def test_populations_and_counts_are_not_negative(out, key):
    # A small tolerance for rounding in populations that are emptied exactly.
    assert out[key].min() >= -1e-6


def test_population_grows_every_year(out):
    total = by_year(out, "p_total_pop")
    assert np.all(np.diff(total) > 0)
    assert (out["p_hiv_pop"] <= out["p_total_pop"]).all()
    assert (out["hiv_births"] <= out["births"]).all()


CASES = [
    # (what, value from the projection, lower bound, upper bound)
    ("peak prevalence 15-49", lambda o: prevalence_15_49(o).max(), 0.10, 0.20),
    ("year of peak prevalence", lambda o: YEARS[np.argmax(prevalence_15_49(o))], 1994, 2002),
    ("prevalence 15-49 in 2030", lambda o: prevalence_15_49(o)[at(2030)], 0.02, 0.12),
    ("population 2030 / 1970", lambda o: by_year(o, "p_total_pop")[at(2030)] / 6e6, 2.5, 6.0),
    (
        "child infections 2020 / 2005",
        lambda o: (
            by_year(o, "p_infections", slice(0, 5))[at(2020)]
            / by_year(o, "p_infections", slice(0, 5))[at(2005)]
        ),
        0.0,
        0.5,
    ),
    (
        "share of adults with HIV on ART in 2030",
        lambda o: (
            adults_on_art(o)[at(2030)]
            / (adults_on_art(o)[at(2030)] + by_year(o, "h_hiv_adult")[at(2030)])
        ),
        0.6,
        0.95,
    ),
    (
        "births to women with HIV / all births at their peak",
        lambda o: (o["hiv_births"] / o["births"].clip(1)).max(),
        0.05,
        0.30,
    ),
    # The child arrays do not migrate, p_hiv_pop does: close, but not equal.
    (
        "children with HIV in p_hiv_pop / in the child arrays in 2005",
        lambda o: by_year(o, "p_hiv_pop", slice(0, 15))[at(2005)] / children_with_hiv(o)[at(2005)],
        0.98,
        1.02,
    ),
]


@pytest.mark.parametrize("what, value, low, high", CASES, ids=[c[0] for c in CASES])
def test_epidemic_shape(out, what, value, low, high):
    assert low <= value(out) <= high


@pytest.mark.parametrize(
    "on_art, first_year, last_year",
    [(adults_on_art, 2004, 2030), (children_on_art, 2005, 2015)],
    ids=["adults", "children"],
)
def test_treatment_starts_on_time_and_scales_up(out, on_art, first_year, last_year):
    n = on_art(out)
    assert np.all(n[: at(first_year)] == 0)
    assert n[at(first_year)] > 0
    # Up over each five years of the scale-up (children's numbers fall later with the
    # epidemic among them).
    checkpoints = n[[at(y) for y in range(first_year, last_year + 1, 5)]]
    assert np.all(np.diff(checkpoints) > 0)


def test_cotrimoxazole_multiplier_stays_between_full_and_no_effect(out):
    # Coverage switches from numbers to shares; the model reads it one year back, and a
    # share read as a number (or the reverse) would push the multiplier far outside.
    effect = example_country.build_inputs()["ctx_effect"]
    need = out["ctx_need"] > 0
    mean = out["ctx_mean"][need]
    assert need[at(1990) :].all()
    assert np.all((mean >= 1 - effect - 1e-12) & (mean <= 1 + 1e-12))


def test_changed_inputs_reach_the_projection():
    inputs = example_country.build_inputs()
    inputs["total_rate"][:] = 0.0
    out = tessavon.run_model_cpp(
        example_country.example_parameters(inputs), len(YEARS), [len(YEARS) - 1]
    )
    assert out["p_hiv_pop"].max() == 0.0
    assert out["p_total_pop"].sum() > 0


def test_make_state_is_zero_and_projects_like_the_run(out):
    pars = example_country.example_parameters()
    arrays = [example_country.state_arrays(), example_country.state_arrays()]
    states = [example_country.make_state(a) for a in arrays]
    assert all(not a.any() for a in arrays[0].values())
    tessavon.set_initial_state_cpp(states[0], pars)
    for t in (1, 2, 3):
        for a in arrays[t % 2].values():
            a.fill(0.0)
        tessavon.project_single_year_cpp(t, pars, states[(t - 1) % 2], states[t % 2])
    for key, a in arrays[1].items():
        np.testing.assert_array_equal(a, out[key][..., 3].reshape(a.shape), err_msg=key)


def run_script(*args):
    return subprocess.run(
        [sys.executable, "-X", "importtime", os.path.join("examples", "project_example.py"), *args],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_script_prints_the_table_without_plotting():
    result = run_script("--no-plot")
    assert result.returncode == 0, result.stderr[-2000:]
    lines = result.stdout.splitlines()
    assert lines[0].split()[:2] == ["Year", "Population"]
    years = [int(line.split()[0]) for line in lines[1:] if line[:4].isdigit()]
    assert years[0] == 1970 and years[-1] == 2030 and 2000 in years
    assert "Peak prevalence 15-49" in result.stdout
    assert "matplotlib" not in result.stderr  # the import-time log lists every module


def test_script_writes_the_figure(tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "figures" / "example.png"
    result = run_script("--output", str(path))
    assert result.returncode == 0, result.stderr[-2000:]
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
