"""project_many, Variants and the calibration example."""

import multiprocessing
import os
import pickle
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tessavon
from conftest import ROOT
from tessavon import example

KEEP = ["p_total_pop", "p_hiv_pop"]


@pytest.fixture(scope="module")
def variants(inputs):
    scales = [0.6, 1.0, 1.3, 0.8, 1.1]
    return tessavon.Variants(
        inputs,
        [{"total_rate": inputs["total_rate"] * s} for s in scales]
        + [{}, {"hts_per_year": 5, "initiation_mortality_weight": 0.2}],
    )


def assert_bitwise(a, b):
    assert list(a.data_vars) == list(b.data_vars)
    for name in a.data_vars:
        assert a[name].values.tobytes() == b[name].values.tobytes(), name
        assert a[name].dims == b[name].dims
    assert a["year"].values.tolist() == b["year"].values.tolist()


@pytest.mark.parametrize("n_threads", [1, 3, 0])
@pytest.mark.parametrize(
    "fields, save", [(None, None), (KEEP, [1990, 2030, 1970]), (["births", "h_art_adult"], [2000])]
)
def test_equals_single_projections_for_mixed_variants(inputs, variants, n_threads, fields, save):
    mixed = [inputs, variants[2], inputs.assign(total_rate=inputs["total_rate"] * 0.5), variants[6]]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = tessavon.project_many(
            mixed, save=save, fields=fields, n_threads=n_threads, years=variants.years
        )
    # As project warns, once for the call; only with the fields the targets read.
    assert [str(w.message)[:63] for w in caught] == (
        ["1 of 4 variant misses a treatment target by more than 1 %; the "]
        if fields is None
        else []
    )
    if fields is None:
        assert "variants[2]: adults_on_art: the treatment target of 2009" in str(caught[0].message)
        assert caught[0].category is tessavon.ResultWarning and caught[0].filename == __file__
    for item, result in zip(mixed, got):
        with warnings.catch_warnings():
            # Half the incidence leaves too few adults eligible for the example's 2009 count.
            warnings.filterwarnings(
                "ignore", "adults_on_art: the treatment target", tessavon.ResultWarning
            )
            expected = tessavon.project(item, save=save, years=variants.years)
        if fields is not None:
            expected = expected[fields]
            assert set(result.dims) <= {"age", "sex", "year", "art_dur", "cd4", "hiv_age"}
        assert_bitwise(result, expected)
    from_variants = tessavon.project_many(variants, save=save, fields=fields, n_threads=n_threads)
    for i, result in enumerate(from_variants):
        base = tessavon.project(variants[i], save=save, years=variants.years, fields=fields)
        assert_bitwise(result, base)
        assert result.attrs == inputs.attrs


def test_reduce_and_progress_see_every_result_in_order(variants, monkeypatch):
    import tessavon.many

    # Chunks of two: reduce and progress run as each chunk is done.
    monkeypatch.setattr(tessavon.many, "RUNS_PER_THREAD", 1)
    seen, reported = [], []

    def total_hiv(ds):
        seen.append(ds)
        assert list(ds.data_vars) == ["p_hiv_pop"]
        return float(ds["p_hiv_pop"].sum())

    got = tessavon.project_many(
        variants,
        fields=["p_hiv_pop"],
        save=[2010],
        reduce=total_hiv,
        n_threads=2,
        progress=lambda done, total: reported.append((done, total, len(seen))),
    )
    expected = [
        float(tessavon.project(p, years=variants.years, save=[2010])["p_hiv_pop"].sum())
        for p in variants
    ]
    assert got == expected
    assert reported == [(2, 7, 2), (4, 7, 4), (6, 7, 6), (7, 7, 7)]
    # A generator has no length.
    reported.clear()
    tessavon.project_many(
        (p for p in variants[:3]),
        years=variants.years,
        save=[1970],
        fields=["births"],
        n_threads=2,
        progress=lambda d, t: reported.append((d, t)),
    )
    assert reported == [(2, None), (3, None)]


def test_progress_bar(variants, capsys):
    pytest.importorskip("tqdm")
    tessavon.project_many(variants[:3], fields=["births"], save=[2000], progress=True)
    assert "3/3" in capsys.readouterr().err


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda v, ds: tessavon.project_many(v, fields=["births", "hiv"]),
            ValueError,
            r"^fields\[1\] is 'hiv', which is not a state field; the state fields are p_total_pop",
        ),
        (
            lambda v, ds: tessavon.project_many(v, save=[1960]),
            ValueError,
            r"^save asks for year 1960, outside the projection years 1970-2030",
        ),
        (
            lambda v, ds: tessavon.project_many(v, years=range(1970, 2000)),
            ValueError,
            r"^years= asks for 1970-1999, but the Variants project 1970-2030",
        ),
        (
            lambda v, ds: tessavon.project_many([ds, ds.isel(year=slice(0, 40))]),
            ValueError,
            r"^variants\[1\] projects 1970-2009, the first variant 1970-2030; give years=",
        ),
        (
            lambda v, ds: tessavon.project_many([example.example_parameters()]),
            TypeError,
            r"^Parameters carry no years: give the projection years as years=",
        ),
        (
            lambda v, ds: tessavon.project_many([ds, "x"]),
            TypeError,
            r"^variants\[1\] is a str; it must be an xarray.Dataset or tessavon.Parameters",
        ),
        (
            lambda v, ds: tessavon.project_many(ds),
            TypeError,
            r"^variants must be an iterable of inputs; for one projection use tessavon.project",
        ),
        (lambda v, ds: tessavon.project_many(v, n_threads=-1), ValueError, r"^n_threads is -1"),
        (
            lambda v, ds: tessavon.project_many(v, n_threads=2.0),
            TypeError,
            r"^n_threads must be a whole number of threads \(0: one per core\), got 2.0 \(float\)",
        ),
        (lambda v, ds: tessavon.project_many(v, n_threads=True), TypeError, r"^n_threads must be"),
        (
            lambda v, ds: tessavon.project_many(v, n_threads=2**40),
            ValueError,
            r"^n_threads is 1099511627776; it must lie within 0 to 1024",
        ),
        (lambda v, ds: v.split(2.0), TypeError, r"^n must be a whole number of parts, got 2.0"),
        (
            lambda v, ds: v.split(2**70),
            ValueError,
            r"^n is 1180591620717411303424; it must lie "
            r"within 1 to 1024",
        ),
    ],
)
def test_refusals(variants, inputs, call, error, message):
    with pytest.raises(error, match=message):
        call(variants, inputs)


# ---------------------------------------------------------------------------------------
# Variants


def test_variants_pickle_as_one_base_and_small_overrides(inputs):
    rates = [inputs["total_rate"].values * s for s in np.linspace(0.5, 1.5, 100)]
    many = tessavon.Variants(inputs, [{"total_rate": r} for r in rates])
    one = len(pickle.dumps(many[0]))
    size = len(pickle.dumps(many))
    assert size < 1.3 * one, (size, one)
    back = pickle.loads(pickle.dumps(many))
    assert len(back) == 100 and back.years.tolist() == many.years.tolist()
    for i in (0, 57, 99):
        np.testing.assert_array_equal(back[i].base.incidence.total_rate, rates[i])
    # Parts share the base within one pickle; each part alone carries it once.
    parts = many.split(4)
    assert [len(p) for p in parts] == [25, 25, 25, 25]
    assert len(pickle.dumps(parts)) < 1.3 * one
    assert np.array_equal(parts[1][0].base.incidence.total_rate, rates[25])


def run_part(part):
    return tessavon.project_many(
        part,
        fields=["p_hiv_pop"],
        save=[2000],
        n_threads=1,
        reduce=lambda ds: ds["p_hiv_pop"].values.sum(),
    )


def test_variants_in_a_process_pool(variants):
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = [x for part in pool.map(run_part, variants.split(2)) for x in part]
    assert got == run_part(variants)


def test_variants_from_parameters_and_slices(inputs, variants):
    pars = tessavon.build_parameters(inputs)
    from_pars = tessavon.Variants(
        pars, [variants.overrides(i) for i in range(len(variants))], years=variants.years
    )
    for a, b in zip(
        tessavon.project_many(from_pars, fields=KEEP), tessavon.project_many(variants, fields=KEEP)
    ):
        assert_bitwise(a, b)
    part = variants[2:5]
    assert isinstance(part, tessavon.Variants) and len(part) == 3
    np.testing.assert_array_equal(
        part[0].base.incidence.total_rate, variants[2].base.incidence.total_rate
    )
    assert (
        "7 variants over 1970-2030, changing hts_per_year, initiation_mortality_weight, "
        "total_rate" in repr(variants)
    )


@pytest.mark.parametrize(
    "overrides, error, message",
    [
        (
            [{}, {"total_rat": 1.0}],
            ValueError,
            r"^overrides\[1\] changes 'total_rat', which is not an input field",
        ),
        (
            [{"total_rate": np.zeros(3)}],
            ValueError,
            r"^overrides\[0\]: Incidence.total_rate has shape \(3,\); it needs \(61,\)",
        ),
        (
            [{}, {}, {"total_rate": np.full(61, -0.1)}],
            ValueError,
            r"^overrides\[2\]: Incidence.total_rate\[1\] \(year=1971\) is -0.1",
        ),
        ([{"ts_art_start": -1}], ValueError, r"^overrides\[0\]: Options.ts_art_start is -1"),
        # What a batch would refuse only once earlier chunks had run.
        (
            [{}] * 57 + [{"ts_art_start": 0}],
            ValueError,
            r"^overrides\[57\]: Options.ts_art_start is 0; treatment in year 1",
        ),
        (
            [{}, {"hts_per_year": 2000}],
            ValueError,
            r"^overrides\[1\]: Options.hts_per_year is 2000; it must be at most 1000",
        ),
        (["total_rate"], TypeError, r"^overrides\[0\] is a str; it must map input field names"),
    ],
)
def test_variant_refusals_name_the_variant(inputs, overrides, error, message):
    with pytest.raises(error, match=message):
        tessavon.Variants(inputs, overrides)


def test_variants_hand_out_no_array_of_their_own(inputs, variants):
    before = tessavon.project(variants[0], fields=KEEP)
    changes = variants.overrides(0)
    with pytest.raises(ValueError, match="read-only"):
        changes["total_rate"][:] = 5.0
    with pytest.raises(ValueError, match="read-only"):
        variants.years[:] += 100
    assert_bitwise(tessavon.project(variants[0], fields=KEEP), before)
    assert variants.years.tolist() == list(range(1970, 2031))


def _new_variants():
    return tessavon.Variants.__new__(tessavon.Variants)


class _Pickled:
    """Unpickles as Variants of the given state, as a pickle edited by hand would."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return _new_variants, (), self.state


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda st: dict(st, years=list(range(2070, 2131))), "^the pickled Variants were changed"),
        (
            lambda st: dict(st, overrides=[{"total_rate": np.full(61, 5.0)}]),
            "^the pickled Variants were changed",
        ),
        # A state without its digest (as pickles of earlier versions) is checked again.
        (
            lambda st: {
                "_base": st["base"],
                "years": st["years"],
                "attrs": {},
                "_overrides": [{}, {"total_rate": np.full(61, -0.1)}],
            },
            r"^overrides\[1\]: Incidence.total_rate\[1\] \(year=1971\) is -0.1",
        ),
        (
            lambda st: {
                "_base": st["base"],
                "years": list(range(1970, 2030)),
                "attrs": {},
                "_overrides": [],
            },
            r"^Demography.survival_probability has shape \(82, 2, 61\); it needs \(82, 2, 60\)",
        ),
        (
            lambda st: {"_base": st["base"], "years": [1970] * 61, "attrs": {}, "_overrides": []},
            r"^years has year 1970 more than once",
        ),
        (lambda st: {"years": st["years"]}, "^invalid pickled Variants"),
    ],
    ids=["years", "override", "unchecked override", "fewer years", "repeated years", "incomplete"],
)
def test_unpickling_checks_the_variants_again(variants, edit, message):
    state = edit(variants.__getstate__())
    with pytest.raises(ValueError, match=message):
        pickle.loads(pickle.dumps(_Pickled(state)))
    back = pickle.loads(pickle.dumps(_Pickled(variants.__getstate__())))
    assert_bitwise(
        tessavon.project(back[6], fields=KEEP), tessavon.project(variants[6], fields=KEEP)
    )


@pytest.mark.parametrize(
    "sequence",
    [
        # Unchecked, the earliest treatment start is refused only by the batch of its chunk.
        lambda ds: tessavon.Variants(ds, [{}] * 20 + [{"ts_art_start": 0}], validate=False),
        # Datasets are checked a chunk at a time, as a generator gives them.
        lambda ds: (ds if i < 20 else ds.assign(ts_art_start=0) for i in range(21)),
    ],
    ids=["unchecked Variants", "Datasets"],
)
def test_a_refused_variant_is_named_by_its_place_in_the_whole_sequence(inputs, sequence):
    with pytest.raises(ValueError, match=r"^variants\[20\]: Options.ts_art_start is 0"):
        tessavon.project_many(sequence(inputs), fields=["p_total_pop"], save=[1970], n_threads=1)


def test_dask_client_gives_the_same_results(variants, inputs):
    pytest.importorskip("dask.distributed")
    from dask.distributed import Client, LocalCluster

    with (
        LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        # The targets are checked on the workers, reported once here.
        halved = tessavon.Variants(inputs, [{}, {"total_rate": inputs["total_rate"] * 0.5}])
        with pytest.warns(
            tessavon.ResultWarning,
            match=r"^1 of 2 variant misses a treatment "
            r"target .* variants\[1\]: adults_on_art",
        ):
            tessavon.project_many(halved, client=client, reduce=lambda ds: None)
        reported = []
        got = tessavon.project_many(
            variants,
            fields=KEEP,
            save=[1990, 2020],
            client=client,
            n_threads=2,
            progress=lambda d, t: reported.append(d),
        )
        plain = tessavon.project_many(
            list(variants)[:3],
            years=variants.years,
            fields=KEEP,
            client=client,
            n_threads=1,
            reduce=lambda ds: ds["p_hiv_pop"].values,
        )
    expected = tessavon.project_many(variants, fields=KEEP, save=[1990, 2020])
    assert len(got) == len(expected)
    for a, b in zip(got, expected):
        assert_bitwise(a, b)
    assert reported[-1] == len(variants)
    full = tessavon.project_many(variants[:3], fields=["p_hiv_pop"])
    for a, b in zip(plain, full):
        assert a.tobytes() == b["p_hiv_pop"].values.tobytes()


def test_dask_reads_a_generator_a_few_chunks_at_a_time(inputs):
    pytest.importorskip("dask.distributed")
    from dask.distributed import Client, LocalCluster

    scales = np.linspace(0.5, 1.5, 64)
    read = []

    def variants():
        for s in scales:
            read.append(s)
            yield inputs.assign(total_rate=inputs["total_rate"] * s)

    read_when_reported = []
    with (
        LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        got = tessavon.project_many(
            variants(),
            fields=["p_hiv_pop"],
            n_threads=1,
            client=client,
            reduce=lambda ds: ds["p_hiv_pop"].values,
            progress=lambda done, total: read_when_reported.append((done, len(read))),
        )
    # Chunks of 8 runs (one thread), at most two tasks out for the one worker, and the
    # chunk being read: never more than 24 variants ahead of those done.
    assert all(n_read - done <= 24 for done, n_read in read_when_reported), read_when_reported
    assert read_when_reported[-1] == (64, 64)
    expected = tessavon.project_many(
        [inputs.assign(total_rate=inputs["total_rate"] * s) for s in scales], fields=["p_hiv_pop"]
    )
    assert all(a.tobytes() == b["p_hiv_pop"].values.tobytes() for a, b in zip(got, expected))


INTERRUPTED_MANY = """
import os, signal, threading, time
import tessavon

ds = tessavon.example_inputs()
variants = tessavon.Variants(ds, [{{"total_rate": ds["total_rate"] * (0.5 + i / 500)}}
                                  for i in range(500)])
calls = []


def slow(result):
    calls.append(result)
    time.sleep({cost})
    return 0


sent = []


def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


threading.Timer(0.5, interrupt).start()
try:
    tessavon.project_many(variants, fields=["p_hiv_pop"], reduce=slow)
except KeyboardInterrupt:
    waited = time.monotonic() - sent[0]
    calls_then = len(calls)
    time.sleep(0.5)
    left = [t.name for t in threading.enumerate() if t is not threading.main_thread()]
    print(waited, calls_then, len(calls), left, flush=True)
"""


@pytest.mark.parametrize("cost", [0.2, 5.0])
def test_ctrl_c_raises_at_once_whatever_reduce_costs(cost):
    script = INTERRUPTED_MANY.format(cost=cost)
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0 and out.stdout, out.stderr
    waited, calls_then, calls_later, left = out.stdout.split(maxsplit=3)
    assert float(waited) < 1.0, f"raised {float(waited):.2f} s after SIGINT"
    assert int(calls_later) == int(calls_then), "reduce was called after the call returned"
    assert left.strip() == "[]", left  # no thread of the call is left


# ---------------------------------------------------------------------------------------
# Memory, in a fresh process

MEMORY = """
import numpy as np, tessavon
ds = tessavon.example_inputs()
variants = tessavon.Variants(ds, [{{"total_rate": ds["total_rate"] * (0.5 + i / 500)}}
                                  for i in range({n})])
tessavon.project_many(variants[:20], fields={fields})   # warm up every code path


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))


with open("/proc/self/clear_refs", "w") as f:
    f.write("5")   # the peak starts again from here
before = status("VmRSS:")
results = tessavon.project_many(variants, fields={fields})
kept = sum(v.nbytes for r in results for v in r.data_vars.values())
print(status("VmHWM:") - before, kept)
"""


def peak_growth(n, fields):
    script = MEMORY.format(n=n, fields=fields)
    out = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(os.environ, OMP_NUM_THREADS="1"),
    )
    assert out.returncode == 0, out.stderr
    growth, kept = map(int, out.stdout.split())
    return growth, kept


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory and quarantine count in the RSS",
)
def test_memory_grows_with_the_fields_kept():
    growth, kept = peak_growth(500, KEEP)
    assert kept == 500 * 2 * 81 * 2 * 61 * 8
    assert growth <= 1.3 * kept, (
        f"peak grew by {growth / 2**20:.1f} MiB for {kept / 2**20:.1f} MiB kept"
    )


# ---------------------------------------------------------------------------------------
# The calibration example


def test_calibration_recovers_its_truth():
    pytest.importorskip("scipy")
    script = os.path.join(ROOT, "examples", "calibrate.py")
    out = subprocess.run(
        [sys.executable, script, "--draws", "300"], capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    rows = {line.split()[0]: line for line in out.stdout.splitlines()[1:5]}
    assert set(rows) == {"peak", "t_peak", "rise", "decline"}, out.stdout
    for row in rows.values():
        truth, estimate, lower, _, upper, covered = row.split()[1:]
        assert float(lower) <= float(truth) <= float(upper), row
        assert float(lower) < float(estimate) < float(upper) and covered == "yes", row
    assert re.search(r"\d+ iterations \(converged\), \d+ projections in [\d.]+ s", out.stdout)
