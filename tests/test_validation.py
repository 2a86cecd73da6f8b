"""Inputs the stages would read or write out of bounds are refused before any year runs."""

import numpy as np
import pytest

import tessavon
from conftest import N_YEARS, build_parameters, build_state, state_arrays

F = lambda *shape: np.zeros(shape, order="F")  # noqa: E731
LAST = N_YEARS - 1


def i4(values):
    return np.array(values, dtype=np.int32)


def with_value(field, shape, index, value, dtype=np.float64):
    """A fixture-like random array of `shape` with one entry replaced."""
    rng = np.random.default_rng(1)
    array = rng.integers(0, 2, size=shape) if dtype == np.int32 else rng.random(shape)
    array = np.asfortranarray(array.astype(dtype))
    array[index] = value
    return {field: array}


# (overrides, options, message): each row breaks one thing that projecting year LAST reads.
PROJECTION_CASES = [
    (
        {"Demography.survival_probability": F(81, 2, N_YEARS)},
        {},
        f"Demography.survival_probability has shape (81, 2, {N_YEARS}); projecting year {LAST} "
        f"needs at least (82, 2, {N_YEARS})",
    ),
    ({"Demography.net_migration": F(81, 2, LAST)}, {}, "Demography.net_migration has shape"),
    ({"Incidence.relative_risk_age": F(65, 2, N_YEARS)}, {}, "Incidence.relative_risk_age"),
    ({"Incidence.total_rate": F(LAST)}, {}, f"Incidence.total_rate has shape ({LAST},)"),
    ({"NaturalHistory.cd4_progression": F(6, 66, 2)}, {}, "NaturalHistory.cd4_progression"),
    ({"Art.mortality": F(3, 7, 66, 1)}, {}, "Art.mortality"),
    ({"Art.adults_on_art": F(2, LAST)}, {}, "Art.adults_on_art has shape"),
    ({"Art.idx_hm_elig": [7] * LAST}, {}, "Art.idx_hm_elig has shape"),
    (
        {"Art.idx_hm_elig": [7, 7, 7, 7, 7, -1]},
        {},
        "Art.idx_hm_elig[5] is -1; it must be at least 0",
    ),
    ({"Art.h_art_stage_dur": [0.5, 0.0, 1.0]}, {}, "Art.h_art_stage_dur[1] is 0"),
    ({"Art.h_art_stage_dur": [0.5]}, {}, "Art.h_art_stage_dur has shape (1,)"),
    (
        {"Children.hc_art_elig_age": i4([0, 0, 0, 0, 0, 16])},
        {},
        "Children.hc_art_elig_age[5] is 16; it must lie within 0 to 15",
    ),
    ({"Children.hc_art_elig_age": i4([0, 0, 0, 0, 0, -1])}, {}, "Children.hc_art_elig_age[5]"),
    ({"Children.hc_age_coarse": np.full(15, 4.0)}, {}, "Children.hc_age_coarse[0] is 4"),
    (
        {"Children.hc_age_coarse": np.r_[np.ones(14), np.nan]},
        {},
        "Children.hc_age_coarse[14] is nan",
    ),
    ({"Children.hc_age_coarse": np.full(15, -1.0)}, {}, "Children.hc_age_coarse[0] is -1"),
    ({"Children.hc_age_coarse": np.ones(14)}, {}, "Children.hc_age_coarse has shape (14,)"),
    ({"Children.PMTCT_transmission_rate": F(4, 7, 2)}, {}, "Children.PMTCT_transmission_rate"),
    (
        {"Children.breastfeeding_duration_art": F(17, N_YEARS)},
        {},
        "Children.breastfeeding_duration_art",
    ),
    ({"Children.hc_art_val": F(4, LAST)}, {}, "Children.hc_art_val has shape"),
    ({"Children.hc_cd4_transition": F(7, 6)}, {}, "Children.hc_cd4_transition"),
    ({"Children.fert_mult_on_art": F(34)}, {}, "Children.fert_mult_on_art"),
    ({}, {"hAG_15plus": 65}, "Options.hAG_15plus is 65; it must be at least 66"),
    ({}, {"hAG_15plus": -1}, "Options.hAG_15plus is -1"),
    ({}, {"hAG_15plus": 67}, "Options.hAG_15plus is 67; it must be at most 66 (66 - hIDX_15PLUS)"),
    ({}, {"hAG_15plus": 2**31 - 1}, "Options.hAG_15plus is 2147483647; it must be at most 66"),
    ({}, {"hts_per_year": 1001}, "Options.hts_per_year is 1001; it must be at most 1000"),
    # Read as no treatment before they were refused: a NaN must not switch treatment off.
    (with_value("Art.dropout", (N_YEARS,), LAST, np.nan), {}, f"Art.dropout[{LAST}] is nan"),
    (
        with_value("Art.adults_on_art", (2, N_YEARS), (1, LAST), np.nan),
        {},
        f"Art.adults_on_art[1, {LAST}] is nan; it must be a finite number",
    ),
    (
        with_value("Children.hc_art_val", (4, N_YEARS), (2, LAST), np.inf),
        {},
        f"Children.hc_art_val[2, {LAST}] is inf",
    ),
    (
        with_value("Children.hc1_art_mort", (7, 3, 5), (6, 2, 4), np.nan),
        {},
        "Children.hc1_art_mort[6, 2, 4] is nan",
    ),
    (
        with_value("Children.hc2_art_mort", (6, 3, 10), (0, 1, 9), -np.inf),
        {},
        "Children.hc2_art_mort[0, 1, 9] is -inf",
    ),
    (
        with_value("Demography.net_migration", (81, 2, N_YEARS), (80, 0, LAST), np.nan),
        {},
        f"Demography.net_migration[80, 0, {LAST}] is nan",
    ),
    (
        with_value("Children.ctx_val_is_percent", (N_YEARS,), LAST, 2, np.int32),
        {},
        f"Children.ctx_val_is_percent[{LAST}] is 2; a flag must be 0 or 1",
    ),
    (
        with_value("Art.adults_on_art_is_percent", (2, N_YEARS), (0, LAST), -1, np.int32),
        {},
        f"Art.adults_on_art_is_percent[0, {LAST}] is -1",
    ),
    (
        with_value("Children.mat_prev_input", (N_YEARS,), LAST, 5, np.int32),
        {},
        f"Children.mat_prev_input[{LAST}] is 5",
    ),
]


@pytest.mark.parametrize("overrides, options, message", PROJECTION_CASES)
@pytest.mark.parametrize("entry", ["run", "single_year"])
def test_malformed_inputs_are_refused(entry, overrides, options, message):
    pars = build_parameters(overrides=overrides, **options)
    state_next = state_arrays()
    with pytest.raises(ValueError) as error:
        if entry == "run":
            tessavon.run_model_cpp(pars, N_YEARS, [LAST])
        else:
            tessavon.project_single_year_cpp(LAST, pars, build_state(), build_state(state_next))
    assert str(error.value).startswith(message)
    assert not any(a.any() for a in state_next.values())


# Entries no projected year reads may hold anything: unused rows and stages, the inputs of
# births in a year whose births are computed, and the never-read incrate.
UNREAD_CASES = [
    with_value("NaturalHistory.cd4_progression", (7, 66, 2), (6, 10, 1), np.nan),
    with_value("Children.vertical_transmission_rate", (8, 2), (1, 0), np.nan),
    with_value("Children.PMTCT_transmission_rate", (8, 7, 2), (2, 3, 1), np.nan),
    with_value("Children.hc_art_mort_rr", (3, 15, N_YEARS), (1, 4, LAST), np.nan),
    with_value("Children.incrate", (N_YEARS,), LAST, np.nan),
    {
        "Children.mat_prev_input": i4([0] * N_YEARS),
        "Children.mat_hiv_births": np.full(N_YEARS, np.nan),
    },
    with_value("Demography.survival_probability", (83, 2, N_YEARS), (82, 0, LAST), np.nan),
]


@pytest.mark.parametrize("overrides", UNREAD_CASES, ids=lambda o: "+".join(o))
def test_values_no_year_reads_are_not_checked(overrides):
    tessavon.run_model_cpp(build_parameters(overrides=overrides), N_YEARS, [LAST])


def test_a_run_checks_the_options_whatever_its_length():
    for years in (1, 0):
        with pytest.raises(ValueError, match=r"^Options.hAG_15plus is 65; it must be at least"):
            tessavon.run_model_cpp(build_parameters(hAG_15plus=65), years, [0])
    with pytest.raises(ValueError, match=r"^params_list\[0\]: Options.hts_per_year is 5000"):
        tessavon.run_model_batch_cpp([build_parameters(hts_per_year=5000)], 1, [0], 1)
    tessavon.run_model_cpp(build_parameters(hts_per_year=1000), 3, [2])


def test_only_the_years_projected_are_checked():
    # Year LAST of idx_hm_elig is bad, but a run that stops before it never reads it.
    pars = build_parameters(overrides={"Art.idx_hm_elig": [7, 7, 7, 7, 7, -1]})
    tessavon.run_model_cpp(pars, LAST, [LAST - 1])
    with pytest.raises(ValueError, match=r"^Art.idx_hm_elig\[5\]"):
        tessavon.run_model_cpp(pars, N_YEARS, [0])


def test_year_zero_and_early_treatment_start_are_refused():
    pars = build_parameters()
    with pytest.raises(ValueError, match=r"^time_step is 0; a projected year must be at least 1"):
        tessavon.project_single_year_cpp(0, pars, build_state(), build_state())
    early = build_parameters(ts_art_start=1)
    with pytest.raises(
        ValueError,
        match=r"^Options.ts_art_start is 1; treatment in year 1 reads "
        r"Art.adults_on_art at year -1",
    ):
        tessavon.run_model_cpp(early, N_YEARS, [0])
    # With one or two sub-steps a year the target never reaches back two years.
    tessavon.run_model_cpp(build_parameters(ts_art_start=1, hts_per_year=2), N_YEARS, [1])


def test_base_population_too_small_for_the_initial_state():
    pars = build_parameters(overrides={"Demography.base_pop": F(80, 2)})
    message = r"^Demography.base_pop has shape \(80, 2\); setting the initial state needs"
    with pytest.raises(ValueError, match=message):
        tessavon.set_initial_state_cpp(build_state(), pars)
    with pytest.raises(ValueError, match=message):
        tessavon.run_model_cpp(pars, 1, [0])


def test_overlapping_states_are_refused():
    pars = build_parameters()
    shared = state_arrays()
    nxt = state_arrays()
    nxt["p_hiv_deaths"] = shared["p_infections"]
    with pytest.raises(
        ValueError,
        match=r"^state_curr.p_infections and state_next.p_hiv_deaths "
        r"share memory",
    ):
        tessavon.project_single_year_cpp(1, pars, build_state(shared), build_state(nxt))
    block = np.zeros(81 * 2 * 2)
    halves = [block[:162].reshape(81, 2, order="F"), block[81:243].reshape(81, 2, order="F")]
    curr, nxt = state_arrays(), state_arrays()
    curr["p_total_pop"], nxt["births"] = halves[0], block[161:162]
    with pytest.raises(ValueError, match="share memory"):
        tessavon.project_single_year_cpp(1, pars, build_state(curr), build_state(nxt))


def test_overlap_within_a_state_or_with_the_parameters_is_refused():
    pars = build_parameters()
    arrays = state_arrays()
    arrays["p_hiv_pop"] = arrays["p_total_pop"]
    with pytest.raises(
        ValueError,
        match=r"^state_next.p_total_pop and state_next.p_hiv_pop share "
        r"memory; the fields of a state must view distinct",
    ):
        tessavon.project_single_year_cpp(1, pars, build_state(), build_state(arrays))
    with pytest.raises(ValueError, match=r"^state_curr.p_total_pop and state_curr.p_hiv_pop"):
        tessavon.project_single_year_cpp(1, pars, build_state(arrays), build_state())
    with pytest.raises(ValueError, match=r"^state.p_total_pop and state.p_hiv_pop"):
        tessavon.set_initial_state_cpp(build_state(arrays), pars)
    # Partial overlap: the last element of one field is the first of another.
    block = np.zeros(7 * 66 * 2 + 81 * 2 - 1)
    arrays = state_arrays()
    arrays["h_hiv_adult"] = block[:924].reshape(7, 66, 2, order="F")
    arrays["p_infections"] = block[923:].reshape(81, 2, order="F")
    with pytest.raises(ValueError, match=r"^state_next.h_hiv_adult and state_next.p_infections"):
        tessavon.project_single_year_cpp(1, pars, build_state(), build_state(arrays))

    base_pop = pars.base.demography.base_pop.copy(order="F")
    pars = build_parameters(overrides={"Demography.base_pop": base_pop})
    arrays = state_arrays()
    arrays["p_total_pop"] = base_pop
    before = base_pop.copy()
    with pytest.raises(
        ValueError,
        match=r"^state_next.p_total_pop and Demography.base_pop share "
        r"memory; a state must not view a parameter array",
    ):
        tessavon.project_single_year_cpp(1, pars, build_state(), build_state(arrays))
    with pytest.raises(ValueError, match=r"^state.p_total_pop and Demography.base_pop"):
        tessavon.set_initial_state_cpp(build_state(arrays), pars)
    np.testing.assert_array_equal(base_pop, before)
    # Parameters may share memory with each other.
    shared = np.random.default_rng(0).random(N_YEARS)
    pars = build_parameters(
        overrides={"Incidence.total_rate": shared, "Incidence.relative_risk_sex": shared}
    )
    tessavon.project_single_year_cpp(1, pars, build_state(), build_state())


def test_a_valid_parameter_set_still_runs_unchanged():
    pars = build_parameters()
    out = tessavon.run_model_cpp(pars, N_YEARS, list(range(N_YEARS)))
    assert out["p_total_pop"].shape == (81, 2, N_YEARS)
