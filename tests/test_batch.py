"""Many projections at once: the threaded batch run, and records that pickle by value."""
import gc
import multiprocessing
import os
import pickle
import sys
import threading

import numpy as np
import pytest

import tessavon
from conftest import (N_YEARS, RECORD_FIELDS, STATE_FIELDS, build_parameters, build_state,
                      state_arrays)

STEPS = [0, 2, N_YEARS - 1]


def assert_same_runs(a, b):
    assert list(a) == list(b)
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


@pytest.fixture(scope="module")
def variants():
    return [build_parameters(seed=seed, ts_art_start=2 + seed % 3) for seed in range(5)]


@pytest.mark.parametrize("n_threads", [1, 3, 0])
def test_batch_equals_single_runs(variants, n_threads):
    results = tessavon.run_model_batch_cpp(variants, N_YEARS, STEPS, n_threads)
    assert len(results) == len(variants)
    for pars, result in zip(variants, results):
        assert_same_runs(result, tessavon.run_model_cpp(pars, N_YEARS, STEPS))


def test_results_stay_right_while_threads_reuse_their_memory(variants):
    # Results made, kept, dropped and resized from several Python threads at once, with
    # batches in between: freed result memory goes to later results, never to live ones.
    all_steps = list(range(N_YEARS))
    reference = [tessavon.run_model_cpp(p, N_YEARS, all_steps) for p in variants]
    failures = []

    def work(seed):
        rng = np.random.default_rng(seed)
        kept = []
        for _ in range(15):
            steps = sorted(rng.choice(N_YEARS, size=rng.integers(0, 2 * N_YEARS)).tolist())
            picked = rng.choice(len(variants), size=3).tolist()
            if rng.random() < 0.3:
                runs = tessavon.run_model_batch_cpp([variants[i] for i in picked], N_YEARS,
                                                    steps, 2)
            else:
                runs = [tessavon.run_model_cpp(variants[picked[0]], N_YEARS, steps)]
                picked = picked[:1]
            for i, out in zip(picked, runs):
                kept.append((i, steps, out))
                if rng.random() < 0.3:
                    out["births"].resize(5 * N_YEARS, refcheck=False)
            while len(kept) > 4:
                kept.pop(int(rng.integers(len(kept))))
            for i, kept_steps, out in kept:
                for key, array in out.items():
                    expected = reference[i][key][..., kept_steps]
                    if not np.array_equal(array[..., :len(kept_steps)], expected, equal_nan=True):
                        failures.append((seed, key))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_batch_of_nothing():
    assert tessavon.run_model_batch_cpp([], N_YEARS, STEPS, 2) == []


def test_batch_validates_every_element_before_running(variants):
    bad = build_parameters(overrides={"Incidence.total_rate": np.zeros(2)})
    with pytest.raises(ValueError, match=r"^params_list\[2\]: Incidence.total_rate has shape"):
        tessavon.run_model_batch_cpp(variants[:2] + [bad], N_YEARS, STEPS, 2)
    with pytest.raises(RuntimeError, match="^Output step must be at least 0, got '-1'"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, [-1], 2)
    with pytest.raises(TypeError, match=r"params_list\[1\] is None"):
        tessavon.run_model_batch_cpp([variants[0], None], N_YEARS, STEPS, 2)
    with pytest.raises(ValueError, match="^n_threads is -1"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, STEPS, -1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, "0", 1)


def records():
    pars = build_parameters()
    state = build_state()
    return [pars, pars.base, pars.children, pars.base.options, pars.base.demography,
            pars.base.incidence, pars.base.natural_history, pars.base.art,
            pars.children.children, state, state.base, state.children]


def fields_of(record):
    fields = RECORD_FIELDS.get(type(record).__name__) or STATE_FIELDS.get(type(record).__name__)
    if fields is None:  # options and the composites
        return [n for n, v in vars(type(record)).items() if isinstance(v, property)]
    return [f[0] for f in fields]


@pytest.mark.parametrize("record", records(), ids=lambda r: type(r).__name__)
def test_pickle_round_trip(record):
    copy = pickle.loads(pickle.dumps(record))
    assert type(copy) is type(record)
    for name in fields_of(record):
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
    expected = tessavon.run_model_cpp(pars, N_YEARS, STEPS)
    restored = pickle.loads(pickle.dumps(pars))
    del pars
    gc.collect()
    np.full((1000, 100), -1.0)
    assert_same_runs(tessavon.run_model_cpp(restored, N_YEARS, STEPS), expected)
    arrays = state_arrays()
    state = pickle.loads(pickle.dumps(build_state(arrays)))
    tessavon.set_initial_state_cpp(state, restored)
    assert not np.shares_memory(state.base.p_total_pop, arrays["p_total_pop"])
    np.testing.assert_array_equal(state.base.p_total_pop, restored.base.demography.base_pop)


def project(pars):
    return tessavon.run_model_cpp(pars, N_YEARS, STEPS)


def test_projections_in_a_process_pool(variants):
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.map(project, variants[:2])
    for pars, result in zip(variants, results):
        assert_same_runs(result, project(pars))


def test_dask_example_on_a_two_worker_cluster():
    pytest.importorskip("dask.distributed")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import dask_example
    from tessavon import example as example_country

    scales = (0.8, 1.2)
    results = dask_example.project_variants(scales, n_workers=2)
    n = example_country.N_YEARS
    for scale, result in zip(scales, results):
        assert_same_runs(result, tessavon.run_model_cpp(dask_example.variant(scale), n,
                                                        list(range(n))))
    low, high = (dask_example.prevalence_15_49(r).max() for r in results)
    assert low < high
