"""Whole projections of the example country, year by year and in one run."""

import numpy as np
import pytest

import tessavon
from conftest import STATE_KEYS, build_state, state_arrays
from tessavon import example as example_country


def project_year_by_year(pars, n_years):
    curr = state_arrays()
    tessavon.set_initial_state_cpp(build_state(curr), pars)
    years = [curr]
    for t in range(1, n_years):
        nxt = state_arrays()
        tessavon.project_single_year_cpp(t, pars, build_state(curr), build_state(nxt))
        years.append(nxt)
        curr = nxt
    return years


def with_migration_times(factor):
    inputs = example_country.build_inputs()
    assert np.abs(inputs["net_migration"][1:15]).min() > 0  # at every child age
    inputs["net_migration"] = np.asfortranarray(inputs["net_migration"] * factor)
    pars = example_country.example_parameters(inputs)
    return pars, project_year_by_year(pars, len(example_country.YEARS))


@pytest.fixture(scope="module")
def without_migration():
    return with_migration_times(0.0)


@pytest.fixture(scope="module")
def heavy_migration():
    # Twenty times the example's net migration: children leave and arrive at rates that
    # would show at once if the child arrays missed them.
    return with_migration_times(20.0)


def test_population_accounts_balance_every_year(without_migration):
    _, years = without_migration
    for t in range(1, len(years)):
        prev, year = years[t - 1], years[t]
        adult_hiv_deaths = year["p_hiv_deaths"][15:].sum()
        # HIV deaths of children leave the population as those of adults do.
        expected = (
            prev["p_total_pop"].sum()
            + year["births"][0]
            - year["p_total_pop_natural_deaths"].sum()
            - year["p_hiv_deaths"].sum()
        )
        assert year["p_total_pop"].sum() == pytest.approx(expected, rel=1e-9), t
        by_stage = year["h_hiv_deaths_no_art"].sum() + year["h_hiv_deaths_art"].sum()
        assert adult_hiv_deaths == pytest.approx(by_stage, rel=1e-9, abs=1e-9), t
        for key in STATE_KEYS:
            assert np.isfinite(year[key]).all(), (t, key)


def by_child_age(under_5, older):
    """Totals by single age 0 to 14 and sex of an under-5 child array and its 5-to-14 one."""
    return np.concatenate([under_5.sum(axis=(0, 1)), older.sum(axis=(0, 1))])


@pytest.mark.parametrize("projection", ["without_migration", "heavy_migration"])
def test_children_with_hiv_are_the_child_arrays_every_year(projection, request):
    # Each child's HIV death is counted once and taken out of p_hiv_pop at its age, in
    # years with and without treatment, and the children migrate as everybody of their age
    # does, so the two records of the same children agree.
    pars, years = request.getfixturevalue(projection)
    start = pars.base.options.ts_art_start
    # Children die of HIV both before treatment starts and after.
    assert years[start]["p_hiv_deaths"][:15].sum() > 0
    assert years[-1]["hc1_art_aids_deaths"].sum() + years[-1]["hc2_art_aids_deaths"].sum() > 0
    for t, year in enumerate(years):
        living = by_child_age(year["hc1_hiv_pop"], year["hc2_hiv_pop"]) + by_child_age(
            year["hc1_art_pop"], year["hc2_art_pop"]
        )
        hiv_deaths = by_child_age(
            year["hc1_noart_aids_deaths"], year["hc2_noart_aids_deaths"]
        ) + by_child_age(year["hc1_art_aids_deaths"], year["hc2_art_aids_deaths"])
        scale = max(living.max(), 1.0)
        np.testing.assert_allclose(
            year["p_hiv_pop"][:15], living, rtol=1e-9, atol=1e-9 * scale, err_msg=f"year {t}"
        )
        np.testing.assert_allclose(
            year["p_hiv_deaths"][:15],
            hiv_deaths,
            rtol=1e-9,
            atol=1e-9 * max(hiv_deaths.max(), 1.0),
            err_msg=f"year {t}",
        )
        # The children entering at 15 keep the adult arrays on p_hiv_pop too (ages 15-79:
        # the open group leaves the adult arrays from group 65 by design).
        adults = year["h_hiv_adult"].sum(axis=0) + year["h_art_adult"].sum(axis=(0, 1))
        np.testing.assert_allclose(
            adults[:65],
            year["p_hiv_pop"][15:80],
            rtol=1e-9,
            atol=1e-9 * max(adults.max(), 1.0),
            err_msg=f"year {t}",
        )


def test_year_by_year_repeats_bitwise(without_migration):
    pars, years = without_migration
    again = project_year_by_year(pars, len(years))
    for t, (a, b) in enumerate(zip(years, again)):
        for key in STATE_KEYS:
            np.testing.assert_array_equal(a[key], b[key], err_msg=f"{key} year {t}")


def test_run_equals_single_years_bitwise():
    pars = example_country.example_parameters()
    n = len(example_country.YEARS)
    years = project_year_by_year(pars, n)
    out = tessavon.run_model_cpp(pars, n, list(range(n)))
    for key in STATE_KEYS:
        for t in (0, 1, 33, 34, 35, n - 1):
            np.testing.assert_array_equal(
                out[key][..., t],
                years[t][key].reshape(out[key][..., t].shape),
                err_msg=f"{key} year {t}",
            )


def test_children_follow_the_adult_epidemic():
    pars = example_country.example_parameters()
    n = len(example_country.YEARS)
    out = tessavon.run_model_cpp(pars, n, list(range(n)))
    start = pars.base.options.ts_art_start
    children = out["hc1_hiv_pop"].sum(axis=(0, 1, 2, 3)) + out["hc2_hiv_pop"].sum(axis=(0, 1, 2, 3))
    adults = out["h_hiv_adult"].sum(axis=(0, 1, 2))
    first_adult = np.argmax(adults > 0)
    assert adults[first_adult] > 0 and not children[:first_adult].any()
    assert children[first_adult + 3 :].min() > 0
    on_art = out["hc1_art_pop"].sum(axis=(0, 1, 2, 3)) + out["hc2_art_pop"].sum(axis=(0, 1, 2, 3))
    assert not on_art[: start + 1].any() and not out["hc_art_init"][:, : start + 1].any()
    assert on_art[start + 2 :].min() > 0
    for key in STATE_KEYS:
        assert np.isfinite(out[key]).all(), key
