"""Many projections at once: the threaded batch run, in threads, processes and on a cluster."""

import gc
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tessavon
from conftest import N_YEARS, assert_same_run, build_parameters, build_state

STEPS = [0, 2, N_YEARS - 1]


@pytest.fixture(scope="module")
def variants():
    return [build_parameters(seed=seed, ts_art_start=2 + seed % 3) for seed in range(5)]


@pytest.mark.parametrize("n_threads", [1, 3, 0])
def test_batch_equals_single_runs(variants, n_threads):
    results = tessavon.run_model_batch_cpp(variants, N_YEARS, STEPS, n_threads)
    assert len(results) == len(variants)
    for pars, result in zip(variants, results):
        assert_same_run(result, tessavon.run_model_cpp(pars, N_YEARS, STEPS))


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
                runs = tessavon.run_model_batch_cpp(
                    [variants[i] for i in picked], N_YEARS, steps, 2
                )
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
                    if not np.array_equal(array[..., : len(kept_steps)], expected, equal_nan=True):
                        failures.append((seed, key))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize(
    "make", [list, tuple, iter, lambda v: (p for p in v), lambda v: map(lambda p: p, v)]
)
def test_batch_takes_any_iterable(variants, make):
    results = tessavon.run_model_batch_cpp(make(variants), N_YEARS, STEPS, 2)
    for pars, result in zip(variants, results):
        assert_same_run(result, tessavon.run_model_cpp(pars, N_YEARS, STEPS))


def test_batch_of_temporaries_from_a_generator():
    # Nothing but the batch refers to these records while it runs.
    seeds = range(3)
    results = tessavon.run_model_batch_cpp(
        (build_parameters(seed=s) for s in seeds), N_YEARS, STEPS, 2
    )
    for seed, result in zip(seeds, results):
        assert_same_run(result, tessavon.run_model_cpp(build_parameters(seed=seed), N_YEARS, STEPS))


def once_batch_holds(first, action, repeat=False):
    """A thread that runs action() once the batch refers to `first` or 10 ms have passed,
    again and again if `repeat`. The batch converts and checks its arguments without
    letting go of the interpreter lock, so the action lands while the projections run."""
    done = threading.Event()
    before = sys.getrefcount(first)
    start = time.perf_counter()

    def run():
        while (
            sys.getrefcount(first) <= before
            and time.perf_counter() - start < 1e-2
            and not done.is_set()
        ):
            pass
        action()
        while repeat and not done.is_set():
            action()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, done


def long_batch(n_runs, **overrides):
    return [build_parameters(n_years=60, seed=seed, **overrides) for seed in range(n_runs)]


def test_list_cleared_by_another_thread_during_the_batch():
    params_list = long_batch(16)
    expected = [tessavon.run_model_cpp(p, 60, [59]) for p in params_list]

    def clear():
        params_list.clear()
        gc.collect()
        np.full((1000, 100), -1.0)

    thread, done = once_batch_holds(params_list[0], clear)
    results = tessavon.run_model_batch_cpp(params_list, 60, [59], 2)
    done.set()
    thread.join()
    assert params_list == []
    assert len(results) == len(expected)
    for result, reference in zip(results, expected):
        assert_same_run(result, reference)


def test_index_arrays_written_during_a_batch_stay_in_bounds():
    # Documented misuse: the numbers may be anything, the memory read must not be.
    elig_age = np.zeros(60, dtype=np.int32)
    coarse = np.ones(15)
    params_list = long_batch(
        16, overrides={"Children.hc_art_elig_age": elig_age, "Children.hc_age_coarse": coarse}
    )
    rng = np.random.default_rng(0)

    def scribble():
        elig_age[30:] = rng.integers(-(2**31), 2**31 - 1)
        coarse[:] = rng.choice([2.0**30, -(2.0**30), np.nan, 7.0])

    thread, done = once_batch_holds(params_list[0], scribble, repeat=True)
    results = tessavon.run_model_batch_cpp(params_list, 60, [59], 2)
    done.set()
    thread.join()
    assert len(results) == len(params_list)


def test_batch_of_nothing():
    assert tessavon.run_model_batch_cpp([], N_YEARS, STEPS, 2) == []


def test_batch_validates_every_element_before_running(variants):
    bad = build_parameters(overrides={"Incidence.total_rate": np.zeros(2)})
    with pytest.raises(ValueError, match=r"^params_list\[2\]: Incidence.total_rate has shape"):
        tessavon.run_model_batch_cpp(variants[:2] + [bad], N_YEARS, STEPS, 2)
    with pytest.raises(RuntimeError, match=r"^Output step must be at least 0, got '-1'"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, [-1], 2)
    with pytest.raises(TypeError, match=r"params_list\[1\] is None"):
        tessavon.run_model_batch_cpp([variants[0], None], N_YEARS, STEPS, 2)
    with pytest.raises(ValueError, match=r"^n_threads is -1"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, STEPS, -1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tessavon.run_model_batch_cpp(variants, N_YEARS, "0", 1)
    with pytest.raises(TypeError, match=r"^params_list\[1\] is a State, not a Parameters"):
        tessavon.run_model_batch_cpp([variants[0], build_state()], N_YEARS, STEPS, 2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tessavon.run_model_batch_cpp(variants[0], N_YEARS, STEPS, 2)


@pytest.mark.parametrize(
    "steps, accepted",
    [
        ([0, 2], True),
        ((0, 2), True),
        (range(3), True),
        (np.array([0, 2]), True),
        ({0, 2}, False),
        (frozenset([0, 2]), False),
        ((s for s in [0, 2]), False),
        ({0: 1, 2: 1}, False),
        ({0: 1}.keys(), False),
        ("02", False),
        (b"02", False),
    ],
)
def test_save_steps_must_be_a_sequence(variants, steps, accepted):
    for call in (
        lambda s: tessavon.run_model_cpp(variants[0], N_YEARS, s),
        lambda s: tessavon.run_model_batch_cpp(variants[:1], N_YEARS, s, 1),
    ):
        if accepted:
            call(steps)
        else:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call(steps)


def project(pars):
    return tessavon.run_model_cpp(pars, N_YEARS, STEPS)


def test_projections_in_a_process_pool(variants):
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.map(project, variants[:2])
    for pars, result in zip(variants, results):
        assert_same_run(result, project(pars))


def test_dask_example_on_a_two_worker_cluster():
    pytest.importorskip("dask.distributed")
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    import dask_example
    from tessavon import example as example_country

    scales = (0.8, 1.2)
    results = dask_example.project_variants(scales, n_workers=2)
    n = example_country.N_YEARS
    for scale, result in zip(scales, results):
        assert_same_run(
            result, tessavon.run_model_cpp(dask_example.variant(scale), n, list(range(n)))
        )
    low, high = (dask_example.prevalence_15_49(r).max() for r in results)
    assert low < high


# ---------------------------------------------------------------------------------------
# Chosen output fields and Ctrl-C


@pytest.mark.parametrize(
    "fields",
    [["p_hiv_pop", "p_total_pop"], ["ctx_mean"], ["h_art_adult", "births", "hc_art_need_init"], []],
)
@pytest.mark.parametrize("steps", [STEPS, [N_YEARS - 1, 0, 2, N_YEARS - 1], []])
def test_chosen_fields_equal_the_full_run(variants, fields, steps):
    full = [tessavon.run_model_cpp(p, N_YEARS, steps) for p in variants]
    single = [tessavon.run_model_cpp(p, N_YEARS, steps, fields=fields) for p in variants]
    batch = tessavon.run_model_batch_cpp(variants, N_YEARS, steps, 2, fields=fields)
    for expected, one, many in zip(full, single, batch):
        # Keys in the order of the state's fields, whatever the order asked for.
        assert list(one) == list(many) == [k for k in expected if k in fields]
        for key in one:
            assert one[key].tobytes() == expected[key].tobytes() == many[key].tobytes(), key
            assert one[key].flags.f_contiguous and one[key].flags.writeable


def test_fields_default_to_all_and_refuse_unknown_names(variants):
    assert_same_run(
        tessavon.run_model_cpp(variants[0], N_YEARS, STEPS, fields=None),
        tessavon.run_model_cpp(variants[0], N_YEARS, STEPS),
    )
    for call in (
        lambda f: tessavon.run_model_cpp(variants[0], N_YEARS, STEPS, fields=f),
        lambda f: tessavon.run_model_batch_cpp(variants, N_YEARS, STEPS, 2, fields=f),
    ):
        with pytest.raises(
            ValueError,
            match=r"^fields\[1\] is 'p_hiv', which is not a state "
            r"field; the state fields are p_total_pop, births,",
        ):
            call(["births", "p_hiv"])
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call("births")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tessavon.run_model_cpp(variants[0], N_YEARS, STEPS, ["births"])


INTERRUPTED_BATCH = """
import sys, time
import tessavon
from tessavon import example
pars = example.example_parameters()
print("ready", flush=True)
start = time.perf_counter()
try:
    tessavon.run_model_batch_cpp([pars] * {n_runs}, 61, [60], {n_threads}, fields=["births"])
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - start, flush=True)
    # Still usable afterwards.
    out = tessavon.run_model_batch_cpp([pars] * 4, 61, [60], 2)
    print("again", len(out), flush=True)
    raise
print("finished", flush=True)
"""


@pytest.mark.parametrize("n_threads, n_runs", [(1, 3000), (0, 10000)])
def test_ctrl_c_stops_a_batch(n_threads, n_runs):
    # Long enough to be projecting, not checking its list, when the signal comes.
    script = INTERRUPTED_BATCH.format(n_threads=n_threads, n_runs=n_runs)
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        sent = time.perf_counter()
        out, err = child.communicate(timeout=30)
        waited = time.perf_counter() - sent
    finally:
        child.kill()
    assert child.returncode != 0 and err.rstrip().endswith("KeyboardInterrupt"), out + err
    assert "again 4" in out and "finished" not in out
    assert waited < 1.0, f"exited {waited:.2f} s after SIGINT"
