"""A whole run from Python: the saved years, their arrays, and the refused save steps."""

import pickle

import numpy as np
import pytest

import tessavon
from conftest import STATE_FIELDS, STATE_KEYS, build_parameters, build_state, state_arrays

SHAPES = {name: shape for part in STATE_FIELDS.values() for name, shape in part}
ONE_ELEMENT = {"births", "hiv_births", "ctx_need", "ctx_mean"}


def single_year_states(pars, last_year):
    """Year-by-year projection through the single-year entry point, one snapshot per step."""
    curr = state_arrays()
    tessavon.set_initial_state_cpp(build_state(curr), pars)
    states = [{k: v.copy() for k, v in curr.items()}]
    for t in range(1, last_year + 1):
        nxt = state_arrays()
        tessavon.project_single_year_cpp(t, pars, build_state(curr), build_state(nxt))
        states.append({k: v.copy() for k, v in nxt.items()})
        curr = nxt
    return states


@pytest.fixture(scope="module")
def pars():
    return build_parameters(n_years=6)


@pytest.fixture(scope="module")
def reference(pars):
    return single_year_states(pars, 5)


@pytest.mark.parametrize(
    "proj_years, save_steps",
    [
        (6, [0]),
        (6, []),
        (6, [3, 1, 3]),
        (1, [0]),
        (6, (5, 0)),
        (6, [np.int32(2)]),
        (6, [1, 2, 3]),
        (6, [5, 4, 3, 2, 1, 0]),
        (6, [0, 0, 4]),
    ],
)
def test_saved_slices_hold_the_requested_years(pars, reference, proj_years, save_steps):
    out = tessavon.run_model_cpp(pars, proj_years, save_steps)
    assert list(out) == STATE_KEYS
    m = len(save_steps)
    for key, array in out.items():
        expected_shape = (m,) if key in ONE_ELEMENT else SHAPES[key] + (m,)
        assert array.shape == expected_shape, key
        assert array.dtype == np.float64 and array.flags.f_contiguous, key
        assert array.flags.writeable and array.base is None, key
        for k, step in enumerate(save_steps):
            expected = reference[step][key]
            np.testing.assert_array_equal(
                array[..., k], expected.reshape(array[..., k].shape), err_msg=key
            )


def test_step_zero_is_the_base_population_and_nothing_else(pars):
    out = tessavon.run_model_cpp(pars, 6, [0])
    np.testing.assert_array_equal(out["p_total_pop"][..., 0], pars.base.demography.base_pop)
    for key in STATE_KEYS[1:]:
        assert not out[key].any(), key


AT_LEAST_0 = "Output step must be at least 0, got '{}'.\n"
AT_MOST = "Output step can be at most number of time steps run which is '{}', got step '{}'.\n"
LESS_THAN = (
    "Output step must be less than the number of time steps run, which is '{}', got step '{}'.\n"
)


@pytest.mark.parametrize(
    "proj_years, save_steps, message",
    [
        (6, [2, -1], AT_LEAST_0.format(-1)),
        (6, [-1, 99], AT_LEAST_0.format(-1)),
        (5, [7], AT_MOST.format(5, 7)),
        (5, [5], LESS_THAN.format(5, 5)),  # never projected, so refused
        (5, [0, 4, 5], LESS_THAN.format(5, 5)),
        (5, [5, 6], LESS_THAN.format(5, 5)),  # the first refused step is reported
        (5, [6, 5], AT_MOST.format(5, 6)),
        (0, [0], LESS_THAN.format(0, 0)),
        (0, [1], AT_MOST.format(0, 1)),
    ],
)
def test_refused_save_steps(pars, proj_years, save_steps, message):
    with pytest.raises(RuntimeError) as error:
        tessavon.run_model_cpp(pars, proj_years, save_steps)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "args",
    [
        (6, "01"),
        (6, b"01"),
        (6, [0.0]),
        (6.0, [0]),
        (2**31, [0]),
        (6, None),
        (6, [2**31]),
    ],
)
def test_refused_arguments(pars, args):
    with pytest.raises(TypeError, match=r"^run_model_cpp\(\): incompatible function arguments"):
        tessavon.run_model_cpp(pars, *args)


def test_save_steps_are_copied_and_returned_arrays_are_independent(pars):
    steps = [1, 2]
    out = tessavon.run_model_cpp(pars, 6, steps)
    assert steps == [1, 2]
    arrays = list(out.values())
    for i, a in enumerate(arrays):
        for b in arrays[i + 1 :]:
            assert not np.shares_memory(a, b)
    before = {k: v.copy() for k, v in out.items()}
    out["p_total_pop"][:] = -1.0
    again = tessavon.run_model_cpp(pars, 6, steps)
    for key in STATE_KEYS:
        assert again[key] is not out[key]
        np.testing.assert_array_equal(again[key], before[key])
        if key != "p_total_pop":
            np.testing.assert_array_equal(out[key], before[key])


def handler_name(*array):
    """Name of the memory handler of an array, or of the one new arrays get."""
    core = getattr(np, "_core", None) or np.core
    return core.multiarray.get_handler_name(*array)


def test_returned_memory_is_reused_only_once_released(pars, reference):
    steps = list(range(6))
    first = tessavon.run_model_cpp(pars, 6, steps)
    second = tessavon.run_model_cpp(pars, 6, steps)
    for key in STATE_KEYS:
        assert not np.shares_memory(first[key], second[key]), key
    first["p_hiv_pop"][:] = -1.0
    del first
    third = tessavon.run_model_cpp(pars, 6, steps)
    for key in STATE_KEYS:
        for t in steps:
            expected = reference[t][key].reshape(third[key][..., t].shape)
            np.testing.assert_array_equal(third[key][..., t], expected, err_msg=key)
            np.testing.assert_array_equal(second[key][..., t], expected, err_msg=key)
    # Only the returned arrays come from the run's memory; numpy's own is untouched.
    assert handler_name(np.empty(3)) == handler_name() == "default_allocator"


def test_returned_arrays_behave_as_any_numpy_array(pars, reference):
    out = tessavon.run_model_cpp(pars, 6, [2, 3])
    births = out["births"]
    births.resize(1000, refcheck=False)
    np.testing.assert_array_equal(
        births[:2], [reference[2]["births"][0], reference[3]["births"][0]]
    )
    assert not births[2:].any() and births.flags.owndata
    total = out.pop("p_total_pop")
    np.testing.assert_array_equal(np.asarray(total[..., 1]), reference[3]["p_total_pop"])
    assert pickle.loads(pickle.dumps(total)).tolist() == total.tolist()


@pytest.mark.parametrize("time_step", [1.0, 2**31, -(2**31) - 1, "1", None])
def test_project_single_year_refuses_non_int_steps(pars, time_step):
    with pytest.raises(TypeError, match=r"^project_single_year_cpp\(\): incompatible function"):
        tessavon.project_single_year_cpp(time_step, pars, build_state(), build_state())


def test_single_year_clears_state_next_and_repeats_bitwise(pars, reference):
    curr = build_state({k: v.copy(order="F") for k, v in reference[1].items()})
    stale = state_arrays()
    for array in stale.values():
        array[...] = 5.0
    tessavon.project_single_year_cpp(2, pars, curr, build_state(stale))
    for key in STATE_KEYS:
        np.testing.assert_array_equal(stale[key], reference[2][key], err_msg=key)
