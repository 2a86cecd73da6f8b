"""Random shapes, dtypes, extents, layouts, values and aliasing: refused with an exception,
never a crash."""

import pickle

import numpy as np
import pytest

import tessavon
from conftest import RECORD_FIELDS, STATE_FIELDS, build_state, shape_of
from tessavon.fields import build_record

ALLOWED = (TypeError, ValueError, RuntimeError)
CASES = 400


def random_array(rng, dtype, shape, n_years):
    shape = list(shape_of(shape, n_years))
    roll = rng.random()
    if roll < 0.005:  # an extent too small or too large, or an empty dimension
        i = rng.integers(len(shape))
        shape[i] = max(0, shape[i] + int(rng.choice([-3, -1, 1, -shape[i]])))
    elif roll < 0.007:  # wrong rank
        shape = shape + [1] if rng.random() < 0.5 else shape[:-1] or [2]
    dtype = np.dtype(dtype).type
    if rng.random() < 0.003:
        dtype = rng.choice([np.float32, np.int64, np.float64, np.int32])
    # Flags and small indices, shares; now and then one entry of anything.
    if np.issubdtype(dtype, np.integer):
        values = rng.integers(0, 2, size=shape)
        special = [-3, 2, 7, 16, 2**30]
    else:
        values = rng.random(shape)
        special = [np.nan, np.inf, -np.inf, -2.5, 7.0]
    if values.size and rng.random() < 0.02:
        values.flat[rng.integers(values.size)] = rng.choice(special)
    array = np.array(values, dtype=dtype, order="C" if rng.random() < 0.003 else "F")
    roll = rng.random()
    if roll < 0.003:  # misaligned
        buffer = np.zeros(array.nbytes + 1, dtype=np.uint8)
        moved = np.ndarray(array.shape, array.dtype, buffer=buffer[1:], order="F")
        moved[...] = array
        array = moved
    elif roll < 0.006:  # byte-swapped
        array = array.astype(array.dtype.newbyteorder(), order="F")
    elif roll < 0.05:  # an equal dtype that is not numpy's own object
        array = pickle.loads(pickle.dumps(array))
    return array


def random_argument(rng, kind, dtype, shape, n_years):
    if kind == "int":
        return int(rng.integers(-2, 3)) if rng.random() < 0.995 else 1.5
    if kind == "float":
        return float(rng.normal()) if rng.random() < 0.995 else "x"
    value = random_array(rng, dtype, shape, n_years)
    return value.tolist() if kind == "owned" and rng.random() < 0.2 else value


def random_parameters(rng):
    n_years = int(rng.integers(0, 12))
    values = {}
    for fields in RECORD_FIELDS.values():
        for name, kind, dtype, _, shape in fields:
            values[name] = random_argument(rng, kind, dtype, shape, n_years)
    hts = int(rng.integers(-1, 13))
    if rng.random() < 0.02:  # sub-steps beyond the bound
        hts = int(rng.choice([1001, 2**31 - 1]))
    values["hts_per_year"] = hts
    values["ts_art_start"] = int(rng.integers(-2, 9))
    values["hAG_15plus"] = 66 if rng.random() < 0.9 else int(rng.choice([60, 65, 67, 10**7]))
    return build_record("Parameters", values), values["base_pop"]


def random_state(rng, base_pop):
    arrays = {}
    for part in STATE_FIELDS.values():
        for name, shape in part:
            if rng.random() < 0.02:
                shape = shape[:-1] + (shape[-1] + 1,)
            arrays[name] = np.zeros(shape, order="F")
    roll = rng.random()
    if roll < 0.05:  # two fields over one array
        a, b = rng.choice([n for part in STATE_FIELDS.values() for n, _ in part], 2, False)
        if arrays[a].shape == arrays[b].shape:
            arrays[b] = arrays[a]
    elif roll < 0.1 and base_pop.shape == (81, 2):  # a field over a parameter array
        arrays["p_total_pop"] = base_pop
    return build_state(arrays)


@pytest.mark.parametrize("seed", range(4))
def test_random_inputs_never_crash(seed):
    rng = np.random.default_rng(seed)
    outcomes = {"ran": 0, "refused": 0}
    for _ in range(CASES // 4):
        try:
            pars, base_pop = random_parameters(rng)
            call = rng.integers(3)
            if call == 0:
                years = int(rng.integers(-2, 10))
                steps = [int(s) for s in rng.integers(-1, 10, size=rng.integers(0, 4))]
                tessavon.run_model_cpp(pars, years, steps)
            elif call == 1:
                tessavon.project_single_year_cpp(
                    int(rng.integers(-1, 9)),
                    pars,
                    random_state(rng, base_pop),
                    random_state(rng, base_pop),
                )
            else:
                tessavon.set_initial_state_cpp(random_state(rng, base_pop), pars)
            outcomes["ran"] += 1
        except ALLOWED:
            outcomes["refused"] += 1
    assert outcomes["ran"] > 0 and outcomes["refused"] > 0
