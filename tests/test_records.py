"""The record classes: what their constructors accept, what their properties return, and
how they pickle."""

import gc
import pickle
import weakref

import numpy as np
import pytest

import tessavon
from conftest import (
    N_YEARS,
    RECORD_FIELDS,
    STATE_FIELDS,
    all_records,
    assert_same_run,
    build_parameters,
    build_state,
    record_arguments,
    state_arrays,
)

INCOMPATIBLE_INIT = r"^__init__\(\): incompatible constructor arguments"

C_ORDER = np.zeros((81, 2), order="C")
READ_ONLY = np.zeros((81, 2), order="F")
READ_ONLY.flags.writeable = False


def misaligned(shape, dtype=np.float64):
    """A writeable F-ordered array whose data starts one byte into a buffer."""
    dtype = np.dtype(dtype)
    buffer = np.zeros(int(np.prod(shape)) * dtype.itemsize + 1, dtype=np.uint8)
    return np.ndarray(shape, dtype=dtype, buffer=buffer[1:], order="F")


def unpickled(array):
    """The array as a worker process or pickle gives it back: an equal, distinct dtype."""
    copy = pickle.loads(pickle.dumps(array))
    assert copy.dtype == array.dtype and copy.dtype is not array.dtype
    return copy


def with_field(record, field, value):
    """Builds `record` with one constructor argument replaced."""
    return getattr(tessavon, record)(*record_arguments(record, **{field: value}))


def state_with(field, value):
    arrays = state_arrays()
    arrays[field] = value
    return build_state(arrays)


# (record, field, value, accepted): the acceptance rules of every kind of field.
BOUNDARY_CASES = [
    # view of float64
    ("Demography", "base_pop", np.zeros((81, 2), order="F"), True),
    ("Demography", "base_pop", np.zeros((0, 2), order="F"), True),
    ("Demography", "base_pop", np.zeros((81, 1), order="C"), True),  # also F-contiguous
    ("Demography", "base_pop", C_ORDER, False),
    ("Demography", "base_pop", np.zeros((81,)), False),
    ("Demography", "base_pop", np.zeros((81, 2), dtype=np.float32, order="F"), False),
    ("Demography", "base_pop", np.zeros((81, 2), dtype=np.int64, order="F"), False),
    ("Demography", "base_pop", np.zeros((81, 2), dtype=">f8", order="F"), False),
    ("Demography", "base_pop", READ_ONLY, False),
    ("Demography", "base_pop", [[0.0] * 2] * 81, False),
    ("Demography", "base_pop", misaligned((81, 2)), False),
    ("Demography", "base_pop", unpickled(np.zeros((81, 2), order="F")), True),
    ("Demography", "base_pop", np.array(unpickled(np.zeros((81, 2), order="F"))), True),
    ("Demography", "base_pop", np.asfortranarray(unpickled(np.zeros((81, 2)))), True),
    ("Demography", "base_pop", unpickled(np.zeros((81, 2), order="F")).copy(order="F"), True),
    ("Incidence", "total_rate", np.arange(12.0)[::2], False),  # strided
    ("Incidence", "total_rate", np.zeros(6), True),  # 1-D is C- and F-contiguous
    # view of int32
    ("Art", "adults_on_art_is_percent", np.zeros((2, 6), dtype=np.int32, order="F"), True),
    ("Art", "adults_on_art_is_percent", np.zeros((2, 6), dtype=np.int64, order="F"), False),
    ("Art", "adults_on_art_is_percent", np.zeros((2, 6), dtype=np.int32, order="C"), False),
    ("Art", "adults_on_art_is_percent", misaligned((2, 6), np.int32), False),
    ("Art", "adults_on_art_is_percent", misaligned((2, 6), ">i4"), False),
    ("Art", "adults_on_art_is_percent", unpickled(np.zeros((2, 6), np.int32, order="F")), True),
    ("Children", "hc_art_elig_age", unpickled(np.zeros(6, np.int32)), True),
    ("Children", "hc_art_elig_age", np.zeros(6, np.intc), True),
    ("Children", "hc_art_elig_age", np.zeros(6, np.uint32), False),
    # owned arrays copy whatever numpy converts without an unsafe cast
    ("Art", "idx_hm_elig", np.zeros(6, dtype=np.int32), True),
    ("Art", "idx_hm_elig", [7, 7, 6, 5, 4, 4], True),
    ("Art", "idx_hm_elig", np.zeros((6, 1), dtype=np.int32), False),
    ("Art", "h_art_stage_dur", np.arange(6.0)[::2], True),
    ("Art", "h_art_stage_dur", np.arange(3, dtype=np.int64), True),
    ("Children", "hc_art_elig_cd4", np.zeros((15, 6), order="C"), True),
    # scalars
    ("NaturalHistory", "scale_cd4_mortality", 1, True),
    ("NaturalHistory", "scale_cd4_mortality", np.int64(1), True),
    ("NaturalHistory", "scale_cd4_mortality", 1.0, False),
    ("NaturalHistory", "scale_cd4_mortality", 2**31, False),
    ("NaturalHistory", "scale_cd4_mortality", -(2**31), True),
    ("Art", "initiation_mortality_weight", 1, True),
    ("Art", "initiation_mortality_weight", np.float32(0.25), True),
    ("Art", "initiation_mortality_weight", "0.5", False),
]


@pytest.mark.parametrize("record, field, value, accepted", BOUNDARY_CASES)
def test_parameter_argument_acceptance(record, field, value, accepted):
    if accepted:
        with_field(record, field, value)
    else:
        with pytest.raises(TypeError, match=INCOMPATIBLE_INIT):
            with_field(record, field, value)


def test_owned_int_array_refuses_unsafe_cast_with_numpys_error():
    with pytest.raises(TypeError, match=r"^Cannot cast array data from dtype\('int64'\)"):
        with_field("Art", "idx_hm_elig", np.zeros(6, dtype=np.int64))


# (field, value, accepted): state fields are views with fixed extents.
STATE_CASES = [
    ("p_total_pop", np.zeros((81, 2), order="F"), True),
    ("p_total_pop", np.zeros((81, 2), order="C"), False),
    ("p_total_pop", np.zeros((2, 81), order="F"), False),
    ("p_total_pop", np.zeros((81, 2), dtype=np.float32, order="F"), False),
    ("p_total_pop", READ_ONLY, False),
    ("p_total_pop", misaligned((81, 2)), False),
    ("p_total_pop", unpickled(np.zeros((81, 2), order="F")), True),
    ("hc_art_need_init", unpickled(np.zeros((7, 4, 15, 2), order="F")), True),
    ("births", np.zeros(1), True),
    ("births", np.zeros(2), False),
    ("hc_art_need_init", np.zeros((7, 4, 15, 2), order="F"), True),
    ("hc_art_need_init", np.zeros((7, 4, 14, 2), order="F"), False),
]


@pytest.mark.parametrize("field, value, accepted", STATE_CASES)
def test_state_argument_acceptance(field, value, accepted):
    if accepted:
        state_with(field, value)
    else:
        with pytest.raises(TypeError, match=INCOMPATIBLE_INIT):
            state_with(field, value)


@pytest.mark.parametrize("args", [(10.0, 30, 66), (10, None, 66), (10, 30), ("10", 30, 66)])
def test_options_refuses_non_int_arguments(args):
    with pytest.raises(TypeError, match=INCOMPATIBLE_INIT):
        tessavon.Options(*args)


@pytest.mark.parametrize(
    "make",
    [
        lambda p: tessavon.Parameters(None, p.children),
        lambda p: tessavon.Parameters(p.children, p.base),
        lambda p: tessavon.ChildModelParameters(p.base),
    ],
)
def test_composites_refuse_wrong_records(make):
    with pytest.raises(TypeError, match=INCOMPATIBLE_INIT):
        make(build_parameters())


def test_options_constants():
    options = tessavon.Options(10, 30, 66)
    assert (options.hts_per_year, options.dt) == (10, 0.1)
    assert (options.p_idx_fertility_first, options.p_fertility_age_groups) == (15, 35)
    assert (options.p_idx_hiv_first_adult, options.adult_incidence_first_age_group) == (15, 15)
    assert (options.pAG_INCIDPOP, options.ts_art_start) == (35, 30)
    assert (options.hAG_15plus, options.hIDX_15PLUS) == (66, 0)
    assert tessavon.Options(3, 0, 66).dt == 1.0 / 3.0


def property_names(cls):
    """The properties of the instances; `fields` and `reads` belong to the class."""
    return [
        n for n, v in vars(cls).items() if isinstance(v, property) and n not in ("fields", "reads")
    ]


def test_every_field_is_a_read_only_property_in_field_order():
    records = all_records()
    expected = {name: [f[0] for f in getattr(tessavon, name).fields] for name in records}
    expected["Options"] = [
        "hts_per_year",
        "dt",
        "p_idx_fertility_first",
        "p_fertility_age_groups",
        "p_idx_hiv_first_adult",
        "adult_incidence_first_age_group",
        "pAG_INCIDPOP",
        "ts_art_start",
        "hAG_15plus",
        "hIDX_15PLUS",
    ]
    for name in expected:
        assert property_names(getattr(tessavon, name)) == expected[name], name
    for record in records.values():
        for prop in property_names(type(record)):
            value = getattr(record, prop)
            with pytest.raises(AttributeError):
                setattr(record, prop, value)


def test_view_property_is_a_read_only_window_on_the_callers_array():
    base_pop = np.zeros((81, 2), order="F")
    demography = with_field("Demography", "base_pop", base_pop)
    seen = demography.base_pop
    assert seen.base is demography
    assert np.shares_memory(seen, base_pop)
    assert seen.flags.f_contiguous and not seen.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        seen[0, 0] = 1.0
    base_pop[3, 1] = 42.0
    assert demography.base_pop[3, 1] == 42.0


def test_owned_property_is_a_read_only_copy():
    values = [7, 7, 6, 5, 4, 4]
    art = with_field("Art", "idx_hm_elig", values)
    seen = art.idx_hm_elig
    assert seen.dtype == np.int32 and seen.base is art and not seen.flags.writeable
    values[0] = 0
    assert list(art.idx_hm_elig) == [7, 7, 6, 5, 4, 4]
    source = np.arange(3.0)
    art = with_field("Art", "h_art_stage_dur", source)
    assert not np.shares_memory(art.h_art_stage_dur, source)


def test_composite_copies_share_views_but_own_owned_arrays():
    pars = build_parameters()
    art = tessavon.Art(*record_arguments("Art"))
    base = tessavon.BaseModelParameters(
        pars.base.options, pars.base.demography, pars.base.incidence, pars.base.natural_history, art
    )
    assert np.shares_memory(base.art.mortality, art.mortality)
    assert not np.shares_memory(base.art.idx_hm_elig, art.idx_hm_elig)
    assert not np.shares_memory(base.art.h_art_stage_dur, art.h_art_stage_dur)


def test_state_parts_take_keywords_and_parameter_records_do_not():
    arrays = state_arrays()
    names = [n for n, _ in STATE_FIELDS["BaseModelState"]]
    by_keyword = tessavon.BaseModelState(**{n: arrays[n] for n in reversed(names)})
    positional = tessavon.BaseModelState(*[arrays[n] for n in names])
    for n in names:
        assert np.shares_memory(getattr(by_keyword, n), getattr(positional, n))
    kwargs = dict(zip([f[0] for f in RECORD_FIELDS["Demography"]], record_arguments("Demography")))
    with pytest.raises(TypeError, match=INCOMPATIBLE_INIT):
        tessavon.Demography(**kwargs)


def test_nested_record_keeps_its_parent_alive():
    pars = build_parameters()
    options = pars.base.options
    parent = weakref.ref(pars)
    del pars
    gc.collect()
    assert parent() is not None
    assert options.hts_per_year == 10


def test_records_keep_viewed_arrays_alive():
    # Nothing but the records refers to the arrays or the part objects after this.
    n_years = 6
    pars = build_parameters(n_years)
    expected_base_pop = np.array(pars.base.demography.base_pop)
    expected_ratio = np.array(pars.base.art.mortaility_time_rate_ratio)
    arrays = state_arrays()
    probe = weakref.ref(arrays["p_total_pop"])
    state = build_state(arrays)
    del arrays
    gc.collect()
    assert probe() is not None
    for _ in range(3):  # churn the allocator so freed memory would be reused
        np.full((81, 2, 100), -1.0)
    tessavon.set_initial_state_cpp(state, pars)
    np.testing.assert_array_equal(state.base.p_total_pop, expected_base_pop)
    np.testing.assert_array_equal(pars.base.art.mortaility_time_rate_ratio, expected_ratio)
    del state
    gc.collect()
    assert probe() is None


def test_set_initial_state_copies_base_population_only():
    pars = build_parameters()
    arrays = state_arrays()
    arrays["p_hiv_pop"][:] = 3.0
    state = build_state(arrays)
    tessavon.set_initial_state_cpp(pars=pars, state=state)
    tessavon.set_initial_state_cpp(state=state, pars=pars)
    np.testing.assert_array_equal(arrays["p_total_pop"], pars.base.demography.base_pop)
    assert (arrays["p_hiv_pop"] == 3.0).all()
    with pytest.raises(TypeError, match=r"^set_initial_state_cpp\(\): incompatible function"):
        tessavon.set_initial_state_cpp(pars, state)


def test_module_and_function_docstrings():
    assert tessavon._core.__doc__ == "pybind11 tessavon plugin"
    for function, text in [
        (tessavon.project_single_year_cpp, "Project a single year of the model"),
        (tessavon.set_initial_state_cpp, "Set initial state from the parameters"),
        (tessavon.run_model_cpp, "Run a simulation model over a specified number of time steps"),
    ]:
        # The signature, then the summary line, then the numpydoc sections.
        # The signature, then the summary line, then the numpydoc sections.
        assert function.__doc__.startswith(function.__name__ + "(")
        assert function.__doc__.splitlines()[2] == text
        assert "\nParameters\n----------\n" in function.__doc__


# ---------------------------------------------------------------------------------------
# Records pickle by value


@pytest.mark.parametrize("record", all_records().values(), ids=lambda r: type(r).__name__)
def test_pickle_round_trip(record):
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is type(record)
    for name in property_names(type(record)):
        a, b = getattr(record, name), getattr(copy, name)
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)
            assert a.dtype == b.dtype and b.flags.f_contiguous
            assert not np.shares_memory(a, b)
        elif isinstance(a, (int, float)):
            assert a == b
        else:
            assert type(a) is type(b)


def test_restored_records_keep_their_arrays_and_project_alike():
    pars = build_parameters()
    expected = tessavon.run_model_cpp(pars, N_YEARS, [0, 2, N_YEARS - 1])
    restored = pickle.loads(pickle.dumps(pars))
    del pars
    gc.collect()
    np.full((1000, 100), -1.0)
    assert_same_run(tessavon.run_model_cpp(restored, N_YEARS, [0, 2, N_YEARS - 1]), expected)
    arrays = state_arrays()
    state = pickle.loads(pickle.dumps(build_state(arrays)))
    tessavon.set_initial_state_cpp(state, restored)
    assert not np.shares_memory(state.base.p_total_pop, arrays["p_total_pop"])
    np.testing.assert_array_equal(state.base.p_total_pop, restored.base.demography.base_pop)


class LyingView(np.ndarray):
    """An array whose view() hands out a fresh copy, freed once the caller drops it."""

    def view(self, *args, **kwargs):
        return np.array(self).view(*args, **kwargs)


def restored(record, state):
    copy = type(record).__new__(type(record))
    copy.__setstate__(state)
    return copy


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.view(LyingView),
        lambda a: a.astype(a.dtype.newbyteorder(">")),
        lambda a: np.frombuffer(b"\0" + a.tobytes(order="F"), a.dtype, offset=1).reshape(
            a.shape, order="F"
        ),
        lambda a: np.ascontiguousarray(a),
        lambda a: np.require(a, requirements="F").copy(order="F")[...],
    ],
    ids=["subclass", "byteswapped", "misaligned-read-only", "C-order", "plain"],
)
def test_setstate_copies_what_it_cannot_view(convert):
    pars = build_parameters()
    state = build_state()
    tessavon.set_initial_state_cpp(state, pars)
    for record in [pars.base.demography, pars.base.art, pars.children.children, state.base]:
        values = record.__getstate__()
        copy = restored(
            record, tuple(convert(v) if isinstance(v, np.ndarray) else v for v in values)
        )
        gc.collect()
        np.full((1000, 100), -1.0)
        for name, value in zip(property_names(type(record)), values):
            if isinstance(value, np.ndarray):
                got = getattr(copy, name)
                assert got.dtype.isnative and got.flags.f_contiguous
                np.testing.assert_array_equal(got, value, err_msg=name)
    # A restored state projects into memory it owns.
    copy = restored(state.base, tuple(v.astype(">f8") for v in state.base.__getstate__()))
    full = tessavon.State(copy, state.children)
    tessavon.set_initial_state_cpp(full, pars)
    np.testing.assert_array_equal(full.base.p_total_pop, pars.base.demography.base_pop)


@pytest.mark.parametrize(
    "record_name, index, value, message",
    [
        (
            "Demography",
            0,
            np.zeros((81, 2), np.float32),
            r"^Demography.base_pop in the pickled "
            r"state is an array of dtype float32 and rank 2; it needs a float64 array of rank 2",
        ),
        (
            "Demography",
            1,
            [[0.0]],
            r"^Demography.survival_probability in the pickled state is a "
            r"list",
        ),
        (
            "Art",
            5,
            np.zeros((2, 6), np.int64),
            r"^Art.adults_on_art_is_percent in the pickled state "
            r"is an array of dtype int64",
        ),
        (
            "Art",
            7,
            "x",
            r"^Art.initiation_mortality_weight in the pickled state cannot be restored "
            r"from a str",
        ),
        (
            "BaseModelState",
            1,
            np.zeros(2),
            r"^BaseModelState.births in the pickled state has the "
            r"wrong shape",
        ),
    ],
)
def test_setstate_refusals_name_the_field(record_name, index, value, message):
    record = all_records()[record_name]
    values = list(record.__getstate__())
    values[index] = value
    with pytest.raises(TypeError, match=message):
        restored(record, tuple(values))
