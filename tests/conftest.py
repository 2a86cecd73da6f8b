"""Builders for small, valid records, and the helpers the Python tests share."""

import os

import numpy as np
import pytest

import tessavon
from tessavon.fields import (
    build_record,
    leaf_records,
    state_arrays,  # noqa: F401
)
from tessavon.fields import make_state as build_state

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
N_YEARS = 6

# The records built from arrays and numbers, and the two state parts, from the engine's
# tables. Their constructor arguments come from each class's `fields`:
# (name, kind, dtype, dims, shape).
ARRAY_RECORDS = [record for _, record in leaf_records("Parameters") if record != "Options"]
STATE_PARTS = [record for _, record in leaf_records("State")]

RECORD_FIELDS = {name: getattr(tessavon, name).fields for name in ARRAY_RECORDS}
STATE_FIELDS = {
    name: [(f[0], f[4]) for f in getattr(tessavon, name).fields] for name in STATE_PARTS
}
STATE_KEYS = [name for part in STATE_FIELDS.values() for name, _ in part]

# The seed of each record's random arguments, relative to build_parameters' seed.
SEED_OFFSET = {"Demography": 0, "Incidence": 1, "NaturalHistory": 2, "Art": 3, "Children": 9}


def assert_same_run(a, b):
    """Two runs (or result Datasets) hold the same fields, in order, bit for bit."""
    assert list(a) == list(b)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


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


# Fields whose neutral value, not a random one, keeps these records projecting as they did
# before the fields existed.
NEUTRAL = {"transmission_rate": 0.0}


def record_arguments(name, n_years=N_YEARS, seed=0, **overrides):
    """The constructor arguments of a parameter record, as a list in order."""
    rng = np.random.default_rng(seed)
    args = []
    for field, kind, dtype, _, shape in RECORD_FIELDS[name]:
        if field in overrides:
            args.append(overrides[field])
        elif field in NEUTRAL:
            args.append(np.full(shape_of(shape, n_years), NEUTRAL[field], order="F"))
        else:
            args.append(default_value(kind, dtype, shape, n_years, rng))
    return args


def build_parameters(
    n_years=N_YEARS, hts_per_year=10, ts_art_start=3, seed=0, hAG_15plus=66, overrides=None
):
    """A Parameters record; `overrides` maps "Record.field" to a replacement argument."""
    overrides = overrides or {}
    values = {"hts_per_year": hts_per_year, "ts_art_start": ts_art_start, "hAG_15plus": hAG_15plus}
    for name in ARRAY_RECORDS:
        mine = {k.split(".")[1]: v for k, v in overrides.items() if k.split(".")[0] == name}
        args = record_arguments(name, n_years, seed + SEED_OFFSET[name], **mine)
        values.update(zip((f[0] for f in RECORD_FIELDS[name]), args))
    return build_record("Parameters", values)


def all_records():
    """Every record of a fresh Parameters and State, by class name, found by walking their
    tables."""
    out = {}

    def walk(record):
        out[type(record).__name__] = record
        for name, kind, *_ in type(record).fields:
            if kind == "record":
                walk(getattr(record, name))

    walk(build_parameters())
    walk(build_state())
    return out


@pytest.fixture
def parameters():
    return build_parameters()


@pytest.fixture(scope="module")
def inputs():
    """The example's inputs Dataset (tests change only copies of it)."""
    return tessavon.example_inputs()


@pytest.fixture(scope="module")
def results(inputs):
    """The example projected."""
    return tessavon.project(inputs)


@pytest.fixture(scope="module")
def table(results):
    """The example's indicators."""
    return tessavon.indicators(results)
