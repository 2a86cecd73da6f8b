"""Builders for small, valid records, shared by the Python tests."""
import numpy as np
import pytest

import tessavon

N_YEARS = 6

# (name, kind, shape) for every constructor argument, in order. Kinds: "f8"/"i4" views,
# "own_f8"/"own_i4" owned arrays, "float"/"int" scalars. "Y" stands for the year extent.
RECORD_FIELDS = {
    "Demography": [
        ("base_pop", "f8", (81, 2)),
        ("survival_probability", "f8", (82, 2, "Y")),
        ("net_migration", "f8", (81, 2, "Y")),
        ("age_specific_fertility_rate", "f8", (35, "Y")),
        ("births_sex_prop", "f8", (2, "Y")),
    ],
    "Incidence": [
        ("total_rate", "f8", ("Y",)),
        ("relative_risk_age", "f8", (66, 2, "Y")),
        ("relative_risk_sex", "f8", ("Y",)),
    ],
    "NaturalHistory": [
        ("cd4_mortality", "f8", (7, 66, 2)),
        ("cd4_progression", "f8", (7, 66, 2)),
        ("cd4_initial_distribution", "f8", (7, 66, 2)),
        ("scale_cd4_mortality", "int", None),
    ],
    "Art": [
        ("idx_hm_elig", "own_i4", ("Y",)),
        ("mortality", "f8", (3, 7, 66, 2)),
        ("mortaility_time_rate_ratio", "f8", (3, "Y")),
        ("dropout", "f8", ("Y",)),
        ("adults_on_art", "f8", (2, "Y")),
        ("adults_on_art_is_percent", "i4", (2, "Y")),
        ("h_art_stage_dur", "own_f8", (3,)),
        ("initiation_mortality_weight", "float", None),
    ],
    "Children": [
        ("hc_nosocomial", "f8", ("Y",)),
        ("hc1_cd4_dist", "f8", (7,)),
        ("hc_cd4_transition", "f8", (6, 7)),
        ("hc1_cd4_mort", "f8", (7, 4, 5)),
        ("hc2_cd4_mort", "f8", (6, 4, 10)),
        ("hc1_cd4_prog", "f8", (7,)),
        ("hc2_cd4_prog", "f8", (6,)),
        ("ctx_effect", "float", None),
        ("ctx_val", "f8", ("Y",)),
        ("hc_art_elig_age", "i4", ("Y",)),
        ("hc_art_elig_cd4", "own_f8", (15, "Y")),
        ("hc_art_mort_rr", "f8", (3, 15, "Y")),
        ("hc1_art_mort", "f8", (7, 3, 5)),
        ("hc2_art_mort", "f8", (6, 3, 10)),
        ("hc_art_isperc", "i4", ("Y",)),
        ("hc_art_val", "f8", (4, "Y")),
        ("hc_art_init_dist", "f8", (15, "Y")),
        ("adult_cd4_dist", "f8", (7, 6)),
        ("fert_mult_by_age", "f8", (35,)),
        ("fert_mult_off_art", "f8", (7,)),
        ("fert_mult_on_art", "f8", (35,)),
        ("total_fertility_rate", "f8", ("Y",)),
        ("local_adj_factor", "float", None),
        ("PMTCT", "f8", (7, "Y")),
        ("vertical_transmission_rate", "f8", (8, 2)),
        ("PMTCT_transmission_rate", "f8", (8, 7, 2)),
        ("PMTCT_dropout", "f8", (6, "Y")),
        ("PMTCT_input_is_percent", "i4", ("Y",)),
        ("breastfeeding_duration_art", "f8", (18, "Y")),
        ("breastfeeding_duration_no_art", "f8", (18, "Y")),
        ("mat_hiv_births", "f8", ("Y",)),
        ("mat_prev_input", "i4", ("Y",)),
        ("prop_lt200", "f8", ("Y",)),
        ("prop_gte350", "f8", ("Y",)),
        ("incrate", "f8", ("Y",)),
        ("ctx_val_is_percent", "i4", ("Y",)),
        ("hc_art_is_age_spec", "i4", ("Y",)),
        ("hc_age_coarse", "f8", (15,)),
    ],
}

STATE_FIELDS = {
    "BaseModelState": [
        ("p_total_pop", (81, 2)),
        ("births", (1,)),
        ("p_total_pop_natural_deaths", (81, 2)),
        ("p_hiv_pop", (81, 2)),
        ("p_hiv_pop_natural_deaths", (81, 2)),
        ("h_hiv_adult", (7, 66, 2)),
        ("h_art_adult", (3, 7, 66, 2)),
        ("h_hiv_deaths_no_art", (7, 66, 2)),
        ("p_infections", (81, 2)),
        ("h_hiv_deaths_art", (3, 7, 66, 2)),
        ("h_art_initiation", (7, 66, 2)),
        ("p_hiv_deaths", (81, 2)),
    ],
    "ChildModelState": [
        ("hc1_hiv_pop", (7, 4, 5, 2)),
        ("hc2_hiv_pop", (6, 4, 10, 2)),
        ("hc1_art_pop", (3, 7, 5, 2)),
        ("hc2_art_pop", (3, 6, 10, 2)),
        ("hc1_noart_aids_deaths", (7, 4, 5, 2)),
        ("hc2_noart_aids_deaths", (6, 4, 10, 2)),
        ("hc1_art_aids_deaths", (3, 7, 5, 2)),
        ("hc2_art_aids_deaths", (3, 6, 10, 2)),
        ("hiv_births", (1,)),
        ("hc_art_total", (4,)),
        ("hc_art_init", (4,)),
        ("hc_art_need_init", (7, 4, 15, 2)),
        ("ctx_need", (1,)),
        ("ctx_mean", (1,)),
    ],
}

STATE_KEYS = [name for part in STATE_FIELDS.values() for name, _ in part]


def shape_of(shape, n_years):
    return tuple(n_years if d == "Y" else d for d in shape)


def default_value(kind, shape, n_years, rng):
    """A valid argument of the given kind, filled with small random numbers."""
    if kind == "int":
        return 0
    if kind == "float":
        return 0.5
    shape = shape_of(shape, n_years)
    if kind in ("i4", "own_i4"):
        return np.asfortranarray(rng.integers(0, 2, size=shape, dtype=np.int32))
    return np.asfortranarray(rng.random(shape))


def record_arguments(name, n_years=N_YEARS, seed=0, **overrides):
    """The constructor arguments of a parameter record, as a list in order."""
    rng = np.random.default_rng(seed)
    args = []
    for field, kind, shape in RECORD_FIELDS[name]:
        args.append(overrides[field] if field in overrides else
                    default_value(kind, shape, n_years, rng))
    return args


def build_parameters(n_years=N_YEARS, hts_per_year=10, ts_art_start=3, seed=0, hAG_15plus=66,
                     overrides=None):
    """A Parameters record; `overrides` maps "Record.field" to a replacement argument."""
    overrides = overrides or {}

    def make(name, seed):
        mine = {k.split(".")[1]: v for k, v in overrides.items() if k.split(".")[0] == name}
        return getattr(tessavon, name)(*record_arguments(name, n_years, seed, **mine))

    options = tessavon.Options(hts_per_year, ts_art_start, hAG_15plus)
    parts = [make(name, seed + i)
             for i, name in enumerate(["Demography", "Incidence", "NaturalHistory", "Art"])]
    base = tessavon.BaseModelParameters(options, *parts)
    children = tessavon.ChildModelParameters(make("Children", seed + 9))
    return tessavon.Parameters(base, children)


def state_arrays():
    """Zeroed, Fortran-ordered arrays for every state field, keyed by name."""
    return {name: np.zeros(shape, order="F")
            for part in STATE_FIELDS.values() for name, shape in part}


def build_state(arrays=None):
    arrays = state_arrays() if arrays is None else arrays
    base = tessavon.BaseModelState(**{n: arrays[n] for n, _ in STATE_FIELDS["BaseModelState"]})
    child = tessavon.ChildModelState(
        **{n: arrays[n] for n, _ in STATE_FIELDS["ChildModelState"]})
    return tessavon.State(base, child)


@pytest.fixture
def parameters():
    return build_parameters()
