"""Random shapes, dtypes, extents and index values: refused with an exception, never a crash."""
import numpy as np
import pytest

import tessavon
from conftest import RECORD_FIELDS, STATE_FIELDS, build_state, shape_of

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
    # Mostly small valid indices and shares, now and then anything.
    if np.issubdtype(dtype, np.integer):
        values = np.where(rng.random(shape) < 0.98, rng.integers(0, 8, size=shape),
                          rng.integers(-3, 20, size=shape))
    else:
        values = np.where(rng.random(shape) < 0.99, rng.random(shape),
                          rng.choice([np.nan, np.inf, -np.inf, -2.5, 7.0], size=shape))
    return np.array(values, dtype=dtype, order="C" if rng.random() < 0.003 else "F")


def random_argument(rng, kind, dtype, shape, n_years):
    if kind == "int":
        return int(rng.integers(-2, 3)) if rng.random() < 0.995 else 1.5
    if kind == "float":
        return float(rng.normal()) if rng.random() < 0.995 else "x"
    value = random_array(rng, dtype, shape, n_years)
    return value.tolist() if kind == "owned" and rng.random() < 0.2 else value


def random_parameters(rng):
    n_years = int(rng.integers(0, 12))
    records = {}
    for name, fields in RECORD_FIELDS.items():
        args = [random_argument(rng, kind, dtype, shape, n_years)
                for _, kind, dtype, _, shape in fields]
        records[name] = getattr(tessavon, name)(*args)
    options = tessavon.Options(int(rng.integers(-1, 13)), int(rng.integers(-2, 9)),
                               66 if rng.random() < 0.9 else int(rng.integers(60, 70)))
    base = tessavon.BaseModelParameters(options, records["Demography"], records["Incidence"],
                                        records["NaturalHistory"], records["Art"])
    return tessavon.Parameters(base, tessavon.ChildModelParameters(records["Children"]))


def random_state(rng):
    arrays = {}
    for part in STATE_FIELDS.values():
        for name, shape in part:
            if rng.random() < 0.02:
                shape = shape[:-1] + (shape[-1] + 1,)
            arrays[name] = np.zeros(shape, order="F")
    return build_state(arrays)


@pytest.mark.parametrize("seed", range(4))
def test_random_inputs_never_crash(seed):
    rng = np.random.default_rng(seed)
    outcomes = {"ran": 0, "refused": 0}
    for _ in range(CASES // 4):
        try:
            pars = random_parameters(rng)
            call = rng.integers(3)
            if call == 0:
                years = int(rng.integers(-2, 10))
                steps = [int(s) for s in rng.integers(-1, 10, size=rng.integers(0, 4))]
                tessavon.run_model_cpp(pars, years, steps)
            elif call == 1:
                tessavon.project_single_year_cpp(int(rng.integers(-1, 9)), pars,
                                                 random_state(rng), random_state(rng))
            else:
                tessavon.set_initial_state_cpp(random_state(rng), pars)
            outcomes["ran"] += 1
        except ALLOWED:
            outcomes["refused"] += 1
    assert outcomes["ran"] > 0 and outcomes["refused"] > 0
