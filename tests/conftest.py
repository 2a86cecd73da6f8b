"""Builders for small, valid records, shared by the Python tests."""
import numpy as np
import pytest

import tessavon

N_YEARS = 6

# The records built from arrays and numbers, and the two state parts. Their constructor
# arguments come from each class's `fields`: (name, kind, dtype, dims, shape).
ARRAY_RECORDS = ["Demography", "Incidence", "NaturalHistory", "Art", "Children"]
STATE_PARTS = ["BaseModelState", "ChildModelState"]

RECORD_FIELDS = {name: getattr(tessavon, name).fields for name in ARRAY_RECORDS}
STATE_FIELDS = {name: [(f[0], f[4]) for f in getattr(tessavon, name).fields]
                for name in STATE_PARTS}
STATE_KEYS = [name for part in STATE_FIELDS.values() for name, _ in part]


def shape_of(shape, n_years):
    """The shape with n_years along the year axis (None in `fields`)."""
    return tuple(n_years if d is None else d for d in shape)


def default_value(kind, dtype, shape, n_years, rng):
    """A valid argument of the given kind, filled with small random numbers."""
    if kind == "int":
        return 0
    if kind == "float":
        return 0.5
    shape = shape_of(shape, n_years)
    if dtype == "int32":
        return np.asfortranarray(rng.integers(0, 2, size=shape, dtype=np.int32))
    return np.asfortranarray(rng.random(shape))


def record_arguments(name, n_years=N_YEARS, seed=0, **overrides):
    """The constructor arguments of a parameter record, as a list in order."""
    rng = np.random.default_rng(seed)
    args = []
    for field, kind, dtype, _, shape in RECORD_FIELDS[name]:
        args.append(overrides[field] if field in overrides else
                    default_value(kind, dtype, shape, n_years, rng))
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
    base, child = (getattr(tessavon, part)(**{n: arrays[n] for n, _ in STATE_FIELDS[part]})
                   for part in STATE_PARTS)
    return tessavon.State(base, child)


@pytest.fixture
def parameters():
    return build_parameters()
