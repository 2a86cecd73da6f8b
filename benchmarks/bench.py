"""Timings of the tessavon module on the built-in example country.

    python benchmarks/bench.py                    # from the repository root, or from anywhere
    python benchmarks/bench.py --rounds 51        # more rounds
    python benchmarks/bench.py --baseline HEAD~3  # also compare with the build of a revision
    python benchmarks/bench.py --cpu 3            # pin the process to one core
    python benchmarks/bench.py --many-only        # only project_many, processes, calibration
    python benchmarks/bench.py --layer-only       # only the labelled layer and project_many

The machine this runs on may be busy with other work, and its speed drifts. So the cases of
each section are timed round by round: every round takes one sample of each case, in an
order that rotates from round to round, and each sample lasts about a millisecond (calls
shorter than that are repeated and the figure is per call). A time is the median of its
samples; a comparison of two cases is the median of their per-round ratios, with the
quartiles and the range of those ratios as its spread, so that a slow moment affects both
sides of a ratio alike.

Every run also compiles benchmarks/reference_kernel.cpp, the adult sub-step arithmetic written
plainly in scalar C++, and times it alongside the module: the ratio of a 61-year run to it is
a figure that does not depend on the machine. With --baseline REV, the module of git revision
REV is built under another module name (in build/bench-baseline/) and the run, save and
single-year cases are timed for both builds in the same rounds.
"""

import argparse
import ctypes
import importlib.util
import inspect
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from typing import Any

# Idle BLAS worker threads would only add noise; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
import tessavon  # noqa: E402
from tessavon import example as example_country  # noqa: E402

N_YEARS = len(example_country.YEARS)
TARGET_RUN_S = 5e-3
TARGET_PER_YEAR_RATIO = 1.2
TARGET_SAVE_OVERHEAD = 0.10
TARGET_BUILD_S = 0.2e-3
TARGET_VS_BASELINE = 2.0
TARGET_VS_REFERENCE = 0.5
TARGET_LABEL_SHARE = 0.30


def _example_parameters(module: Any) -> Any:
    # A baseline revision may predate the function's present name.
    return getattr(module, "example_parameters", None) or module.build_parameters


# The labelled layer, each piece as a ratio to the run it wraps (one core); project_many's
# throughput as a ratio to the engine batch's alone (every core).
LAYER_TARGETS = {
    "label": ("labelling a result (results_to_dataset)", "<=", TARGET_LABEL_SHARE),
    "check": ("checking a result (find_impossible)", "<=", 0.05),
    "build checked": ("build_parameters(Dataset), checked", "<=", 0.5),
    "build unchecked": ("build_parameters(Dataset, validate=False)", None, None),
    "project": ("project(Dataset): build, run, check, label", "<=", 1.6),
    "indicators": ("indicators(results)", "<=", 0.15),
    "example inputs": ("example_inputs() after the first call", "<=", 0.2),
}
TARGET_MANY_VS_BATCH = 0.8


def median_time(fn, repeat, warmup=3, sample_s=1e-3):
    """Median seconds per call of fn()."""
    for _ in range(warmup):
        fn()
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    number = max(1, int(sample_s / max(once, 1e-9)))
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        samples.append((time.perf_counter() - start) / number)
    return statistics.median(samples)


def fmt_time(seconds):
    if seconds < 1e-6:
        return f"{seconds * 1e9:8.1f} ns"
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.2f} us"
    return f"{seconds * 1e3:8.3f} ms"


class Rounds:
    """Samples of several cases, taken round by round.

    `cases` maps a name to a function of no arguments. Each case is warmed up and calibrated
    first (how many calls make one sample of about `sample_s`); then every round takes one
    sample of each case, the order rotated by one case per round.
    """

    def __init__(self, cases, rounds, sample_s=1e-3, warmup=3):
        self.names = list(cases)
        number = {}
        for name, fn in cases.items():
            for _ in range(warmup):
                fn()
            start = time.perf_counter()
            fn()
            once = time.perf_counter() - start
            number[name] = max(1, int(sample_s / max(once, 1e-9)))
        self.samples = {name: [] for name in self.names}
        for r in range(rounds):
            k = r % len(self.names)
            for name in self.names[k:] + self.names[:k]:
                fn, n = cases[name], number[name]
                start = time.perf_counter()
                for _ in range(n):
                    fn()
                self.samples[name].append((time.perf_counter() - start) / n)

    def time(self, name):
        """Median seconds per call."""
        return statistics.median(self.samples[name])

    def per_round(self, fn):
        """fn(samples of one round, by name) for every round."""
        n = len(self.samples[self.names[0]])
        return [fn({name: s[r] for name, s in self.samples.items()}) for r in range(n)]

    def ratio(self, a, b):
        """Per-round ratios of case a to case b."""
        return self.per_round(lambda x: x[a] / x[b])


def spread(values):
    """Median, quartiles and range of values, as a short text and the median."""
    q1, med, q3 = np.percentile(values, [25, 50, 75])
    text = (
        f"{med:.3f} x (IQR {q1:.3f}-{q3:.3f}, range {min(values):.3f}-{max(values):.3f},"
        f" {len(values)} rounds)"
    )
    return text, med


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, seconds, per_year=None, target="", met=None):
        self.rows.append(
            (
                case,
                fmt_time(seconds),
                "" if per_year is None else fmt_time(per_year),
                target,
                "" if met is None else ("yes" if met else "NO"),
            )
        )

    def note(self, case, figure, target="", met=None):
        self.rows.append(
            (case, figure, "", target, "" if met is None else ("yes" if met else "NO"))
        )

    def section(self, title):
        self.rows.append((title,))

    def print(self):
        headings = ("case", "median", "per year", "target", "met")
        full = [r for r in self.rows if len(r) == 5]
        widths = [max(len(h), *(len(r[i]) for r in full)) for i, h in enumerate(headings)]
        line = "  ".join(
            h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(headings, widths))
        )
        print(line)
        print("-" * len(line))
        for row in self.rows:
            if len(row) == 1:
                print(f"[{row[0]}]")
                continue
            print(
                "  ".join(
                    c.ljust(w) if i == 0 else c.rjust(w)
                    for i, (c, w) in enumerate(zip(row, widths))
                )
            )


def cell_updates(pars, proj_years):
    """State cells written by a run, counted as follows.

    Each projected year writes the whole state once (12,800 cells). Each adult sub-step
    also updates, once per cell: the untreated adults h_hiv_adult and their deaths
    h_hiv_deaths_no_art (924 cells each), and p_infections, p_hiv_pop, p_total_pop and
    p_hiv_deaths at ages 15 to 80 (4 x 132); from the treatment start year on, also
    h_art_adult and h_hiv_deaths_art (2,772 each) and h_art_initiation (924). Scratch
    arithmetic (rates of change, totals, the child stages' intermediate values) is not
    counted, so this is a lower bound on the work done.
    """
    options = pars.base.options
    per_substep = 2 * 924 + 4 * 132
    per_art_substep = 2 * 2772 + 924
    total = 0
    for t in range(1, proj_years):
        total += 12800 + options.hts_per_year * per_substep
        if t >= options.ts_art_start:
            total += options.hts_per_year * per_art_substep
    return total


# ---------------------------------------------------------------------------------------
# The reference kernel and the baseline build


def compile_reference(workdir):
    """benchmarks/reference_kernel.cpp as a shared library, with the engine's flags."""
    cxx = os.environ.get("CXX", "c++")
    out = os.path.join(workdir, "reference_kernel.so")
    subprocess.run(
        [
            cxx,
            "-O3",
            "-ffp-contract=off",
            "-std=c++17",
            "-shared",
            "-fPIC",
            os.path.join(HERE, "reference_kernel.cpp"),
            "-o",
            out,
        ],
        check=True,
    )
    lib = ctypes.CDLL(out)
    lib.reference_adult_substeps.restype = ctypes.c_double
    return lib


def reference_call(lib, inputs, n_years):
    """A call of the reference kernel over the example's inputs, as a function of nothing."""

    def pointer(name, dtype):
        array = np.asfortranarray(inputs[name], dtype=dtype)
        keep.append(array)
        return array.ctypes.data_as(ctypes.c_void_p)

    keep = []
    risk = np.asfortranarray(inputs["relative_risk_age"][:, :, -1])
    keep.append(risk)
    args = (
        ctypes.c_int(n_years),
        ctypes.c_int(inputs["hts_per_year"]),
        ctypes.c_int(inputs["ts_art_start"]),
        pointer("idx_hm_elig", np.int32),
        pointer("cd4_mortality", np.float64),
        pointer("cd4_progression", np.float64),
        pointer("cd4_initial_distribution", np.float64),
        pointer("mortality", np.float64),
        pointer("mortaility_time_rate_ratio", np.float64),
        pointer("dropout", np.float64),
        pointer("h_art_stage_dur", np.float64),
        risk.ctypes.data_as(ctypes.c_void_p),
        ctypes.c_double(inputs["initiation_mortality_weight"]),
    )

    def call(keep=keep):  # the arrays live as long as the call does
        return lib.reference_adult_substeps(*args)

    return call


def load_file(name, path):
    """The module of the file at path, imported under name."""
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def build_baseline(rev):
    """The module of git revision rev, built as `tessavon_base`, and that revision's example.

    The revision's own example builds its records, so that a change of constructors between
    the two revisions does not matter. Builds are cached by commit in build/bench-baseline/.
    """
    commit = subprocess.run(
        ["git", "-C", ROOT, "rev-parse", "--short", rev], check=True, capture_output=True, text=True
    ).stdout.strip()
    top = os.path.join(ROOT, "build", "bench-baseline", commit)
    src, build = os.path.join(top, "src"), os.path.join(top, "build")
    if not os.path.isdir(build):
        shutil.rmtree(top, ignore_errors=True)
        os.makedirs(src)
        archive = subprocess.run(
            ["git", "-C", ROOT, "archive", commit], check=True, capture_output=True
        ).stdout
        subprocess.run(["tar", "-x", "-C", src], input=archive, check=True)
        module_cpp = os.path.join(src, "bindings", "module.cpp")
        with open(module_cpp) as f:
            text = f.read()
        start = text.index("PYBIND11_MODULE(") + len("PYBIND11_MODULE(")
        text = text[:start] + "tessavon_base" + text[text.index(",", start) :]
        with open(module_cpp, "w") as f:
            f.write(text)
        cmakelists = os.path.join(src, "CMakeLists.txt")
        with open(cmakelists) as f:
            text = f.read()
        start = text.index("pybind11_add_module(") + len("pybind11_add_module(")
        target = text[start:].split()[0]
        # Its own pybind11 internals: the two modules register classes of the same names.
        with open(cmakelists, "a") as f:
            f.write(
                f"\nset_target_properties({target} PROPERTIES OUTPUT_NAME tessavon_base)\n"
                f"target_compile_definitions({target} PRIVATE "
                f'PYBIND11_BUILD_ABI="_tessavon_bench_baseline")\n'
            )
        import pybind11

        subprocess.run(
            [
                "cmake",
                "-S",
                src,
                "-B",
                build,
                "-G",
                "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        subprocess.run(["cmake", "--build", build, "-j8"], check=True, stdout=subprocess.DEVNULL)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = load_file("tessavon_base", os.path.join(build, "tessavon_base" + suffix))
    # The revision's example, importing the baseline module under the name it expects.
    saved = sys.modules.get("tessavon")
    sys.modules["tessavon"] = module
    try:
        example = load_file(
            "example_country_base", os.path.join(src, "examples", "example_country.py")
        )
    finally:
        sys.modules["tessavon"] = saved
    return commit, module, example


# ---------------------------------------------------------------------------------------
# The cases


def run_cases(module, example, suffix=""):
    """Run, save and single-year cases of one build, named with suffix."""
    pars = _example_parameters(example)(example.build_inputs())
    every_year = list(range(N_YEARS))
    last_year = [N_YEARS - 1]
    # Year by year from Python, into caller-owned states. The next state is zeroed before
    # each year, as the function requires; the zeroing is part of the figure.
    arrays = [example.state_arrays(), example.state_arrays()]
    states = [example.make_state(a) for a in arrays]

    def year_by_year():
        for a in arrays[0].values():
            a.fill(0.0)
        module.set_initial_state_cpp(states[0], pars)
        for t in range(1, N_YEARS):
            curr, nxt = (t - 1) % 2, t % 2
            for a in arrays[nxt].values():
                a.fill(0.0)
            module.project_single_year_cpp(t, pars, states[curr], states[nxt])

    # One treatment year on its own, from the state a run leaves at the year before.
    t_one = N_YEARS - 1
    before = module.run_model_cpp(pars, N_YEARS, [t_one - 1])
    one_arrays = [example.state_arrays(), example.state_arrays()]
    for name, a in one_arrays[0].items():
        a[...] = before[name][..., 0]
    one_states = [example.make_state(a) for a in one_arrays]

    def single_year():
        for a in one_arrays[1].values():
            a.fill(0.0)
        module.project_single_year_cpp(t_one, pars, one_states[0], one_states[1])

    return {
        "run all" + suffix: lambda: module.run_model_cpp(pars, N_YEARS, every_year),
        "run one" + suffix: lambda: module.run_model_cpp(pars, N_YEARS, last_year),
        "loop" + suffix: year_by_year,
        "year" + suffix: single_year,
    }


# ---------------------------------------------------------------------------------------
# Many projections: project_many, memory, processes and the calibration

TWO_FIELDS = ["p_total_pop", "p_hiv_pop"]

PEAK_MEMORY = """
import sys
import tessavon
ds = tessavon.example_inputs()
fields = {fields!r}
variants = tessavon.Variants(ds, [{{"total_rate": ds["total_rate"] * (0.5 + i / {n})}}
                                  for i in range({n})])
tessavon.project_many(variants[:16], fields=fields)


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))


with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
results = tessavon.project_many(variants, fields=fields)
print(status("VmHWM:") - before)
"""


def peak_memory(n, fields):
    """Growth of the peak RSS of a fresh process over project_many of n variants, bytes."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_MEMORY.format(n=n, fields=fields)],
        check=True,
        capture_output=True,
        text=True,
    )
    return int(out.stdout)


def many_variants(n):
    ds = tessavon.example_inputs()
    return tessavon.Variants(
        ds, [{"total_rate": ds["total_rate"] * s} for s in np.linspace(0.5, 1.5, n)]
    )


def _pool_part(part):
    return tessavon.project_many(
        part, fields=TWO_FIELDS, n_threads=1, reduce=lambda ds: ds["p_hiv_pop"].values
    )


def _pool_one(pars):
    return tessavon.run_model_cpp(pars, N_YEARS, list(range(N_YEARS)), fields=TWO_FIELDS)


def layer_section(table, pars, rounds, cpu=None):
    """Each piece of the labelled layer as a ratio to the run it wraps, on one core."""
    try:
        from tessavon.result_checks import find_impossible
    except ImportError:  # a baseline revision before the module's present name
        from tessavon.checks import find_impossible

    table.section(
        "the labelled layer, 61 years, every year saved; x = median ratio to "
        "run_model_cpp in the same rounds, one core"
    )
    held = os.sched_getaffinity(0)
    if cpu is None:
        os.sched_setaffinity(0, {min(held)})
    try:
        ds = tessavon.example_inputs()
        every_year = list(range(N_YEARS))
        out = tessavon.run_model_cpp(pars, N_YEARS, every_year)
        results = tessavon.project(ds)
        # A baseline revision may predate the keyword's present name.
        unchecked = (
            {"validate": False}
            if "validate" in inspect.signature(tessavon.build_parameters).parameters
            else {"check": False}
        )
        layer = Rounds(
            {
                "run all": lambda: tessavon.run_model_cpp(pars, N_YEARS, every_year),
                "label": lambda: tessavon.results_to_dataset(out, example_country.YEARS),
                "check": lambda: find_impossible(out, example_country.YEARS),
                "build checked": lambda: tessavon.build_parameters(ds),
                "build unchecked": lambda: tessavon.build_parameters(ds, **unchecked),
                "project": lambda: tessavon.project(ds),
                "indicators": lambda: tessavon.indicators(results),
                "example inputs": tessavon.example_inputs,  # built by the call above: a copy
            },
            max(5, rounds // 2),
        )
    finally:
        os.sched_setaffinity(0, held)
    table.add("run_model_cpp (the run the ratios divide by)", layer.time("run all"))
    for case, (what, sense, target) in LAYER_TARGETS.items():
        table.add(what, layer.time(case))
        text, ratio = spread(layer.ratio(case, "run all"))
        table.note(
            "  vs the run",
            text,
            target="" if target is None else f"{sense} {target} x",
            met=None if target is None else ratio <= target,
        )


def many_throughput(table, rounds):
    """project_many's throughput on 1, 4 and every core, and against the engine batch's."""
    cores = len(os.sched_getaffinity(0))
    table.section("project_many: 1,000 variants, two fields saved every year")
    variants = many_variants(1000)
    threads = sorted({1, 4, cores})
    cases = {
        f"{t} threads": (
            lambda t=t: tessavon.project_many(variants, fields=TWO_FIELDS, n_threads=t)
        )
        for t in threads
    }
    # The engine batch alone with the same fields, over Parameters built beforehand.
    pars = list(variants)
    every_year = list(range(N_YEARS))
    cases["engine batch"] = lambda: tessavon.run_model_batch_cpp(
        pars, N_YEARS, every_year, 0, fields=TWO_FIELDS
    )
    r = Rounds(cases, max(5, rounds // 6), sample_s=0, warmup=1)
    for t in threads:
        seconds = r.time(f"{t} threads")
        table.note(
            f"project_many, {t} thread(s)",
            f"{fmt_time(seconds).strip()}, {1000 / seconds:,.0f} runs/s",
        )
    seconds = r.time("engine batch")
    table.note(
        f"run_model_batch_cpp alone, {cores} threads",
        f"{fmt_time(seconds).strip()}, {1000 / seconds:,.0f} runs/s",
    )
    text, ratio = spread(r.ratio("engine batch", f"{cores} threads"))
    table.note(
        f"  project_many's throughput vs the batch's, {cores} threads",
        text,
        target=f">= {TARGET_MANY_VS_BATCH} x",
        met=ratio >= TARGET_MANY_VS_BATCH,
    )


def many_sections(table, rounds):
    """project_many throughput and memory, pickled sizes, processes vs threads, calibration."""
    import multiprocessing
    import pickle

    cores = len(os.sched_getaffinity(0))
    many_throughput(table, rounds)
    if os.path.exists("/proc/self/clear_refs"):
        two, all_two = peak_memory(1000, TWO_FIELDS), peak_memory(250, TWO_FIELDS)
        every = peak_memory(250, None)
        table.note("  peak memory, 1,000 runs, 2 fields", f"{two / 2**20:,.0f} MiB")
        table.note("  peak memory, 250 runs, 2 fields", f"{all_two / 2**20:,.0f} MiB")
        table.note("  peak memory, 250 runs, all 26 fields", f"{every / 2**20:,.0f} MiB")
        table.note("  26 fields vs 2, per run", f"{every / all_two:.1f} x")

    table.section("100 variants of one country sent to other processes (pickled bytes)")
    hundred = many_variants(100)
    one = len(pickle.dumps(hundred[0]))
    table.note("pickled Parameters, one variant", f"{one / 1024:,.0f} KiB")
    table.note(
        "pickled list of 100 Parameters", f"{len(pickle.dumps(list(hundred))) / 2**20:.1f} MiB"
    )
    table.note("pickled Variants of 100", f"{len(pickle.dumps(hundred)) / 1024:,.0f} KiB")

    table.section(f"400 variants, two fields every year: threads vs processes ({cores} cores)")
    four = many_variants(400)
    pars = list(four)
    start = time.perf_counter()
    for p in pars:
        tessavon.project(p, years=four.years, fields=TWO_FIELDS)
    loop = time.perf_counter() - start
    table.note("loop of project() calls", f"{loop:.3f} s")

    def timed(fn, repeat=3):
        return min(_timed_once(fn) for _ in range(repeat))

    rows = [
        ("project_many, threads: all cores", lambda: tessavon.project_many(four, fields=TWO_FIELDS))
    ]
    for n in (4, cores):
        pool = multiprocessing.get_context("fork").Pool(n)
        rows.append(
            (
                f"multiprocessing.Pool({n}), run_model_cpp per Parameters",
                lambda pool=pool: pool.map(_pool_one, pars),
            )
        )
        rows.append(
            (
                f"multiprocessing.Pool({n}), Variants.split({n})",
                lambda pool=pool, n=n: pool.map(_pool_part, four.split(n)),
            )
        )
        for name, fn in rows[-2:]:
            fn()
            seconds = timed(fn)
            table.note(name, f"{seconds:.3f} s, {loop / seconds:.1f} x the loop")
        pool.close()
        pool.join()
    name, fn = rows[0]
    seconds = timed(fn)
    table.note(name, f"{seconds:.3f} s, {loop / seconds:.1f} x the loop")
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        pass
    else:
        for workers in (2, 4):
            with (
                LocalCluster(
                    n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
                ) as cluster,
                Client(cluster) as client,
            ):

                def fn(client=client, workers=workers):
                    return tessavon.project_many(
                        four, fields=TWO_FIELDS, client=client, n_threads=max(1, cores // workers)
                    )

                fn()
                seconds = timed(fn)
            table.note(
                f"Dask, {workers} workers x {max(1, cores // workers)} threads, Variants",
                f"{seconds:.3f} s, {loop / seconds:.1f} x the loop",
            )

    table.section("calibration (examples/calibrate.py)")
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import calibrate

    result = calibrate.run()
    table.note("fit: iterations, projections", f"{result.iterations}, {result.projections}")
    table.note("fit: wall time", f"{result.seconds:.2f} s")
    table.note("fit: projections per second", f"{result.projections / result.seconds:,.0f}")


def _timed_once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=31, help="rounds of samples")
    parser.add_argument(
        "--baseline", metavar="REV", help="also time the module built from git revision REV"
    )
    parser.add_argument("--cpu", type=int, help="pin the process to this core")
    parser.add_argument(
        "--many-only", action="store_true", help="only the sections on many projections"
    )
    parser.add_argument(
        "--layer-only",
        action="store_true",
        help="only the labelled layer and project_many's throughput",
    )
    args = parser.parse_args(argv)
    rounds = args.rounds
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})

    inputs = example_country.build_inputs()
    pars = _example_parameters(example_country)(inputs)
    last_year = [N_YEARS - 1]
    table = Table()
    if args.many_only or args.layer_only:
        if args.layer_only:
            layer_section(table, pars, rounds, args.cpu)
            many_throughput(table, rounds)
        else:
            many_sections(table, rounds)
        print(
            f"tessavon benchmark: Python {platform.python_version()}, numpy "
            f"{np.__version__}, {platform.machine()}\n"
        )
        table.print()
        return

    with tempfile.TemporaryDirectory() as workdir:
        reference = reference_call(compile_reference(workdir), inputs, N_YEARS)

        # The main figures: the module's runs next to the reference kernel, and next to the
        # baseline build when there is one.
        cases = run_cases(tessavon, example_country)
        cases["reference"] = reference
        if args.baseline:
            commit, base_module, base_example = build_baseline(args.baseline)
            cases.update(run_cases(base_module, base_example, " (baseline)"))
        main_rounds = Rounds(cases, rounds)

    def empty():
        pass

    # Building the records over arrays that already exist (what a caller varying one input
    # pays), and, for reference, building those arrays from the example's assumptions.
    misc = Rounds(
        {
            "empty": empty,
            "build": lambda: _example_parameters(example_country)(inputs),
            "build_inputs": example_country.build_inputs,
        },
        rounds,
    )
    table.add("null baseline: empty Python call", misc.time("empty"))
    build = misc.time("build")
    table.add(
        "build Parameters from arrays", build, target="<= 0.2 ms", met=build <= TARGET_BUILD_S
    )
    table.add("build_inputs() (numpy, for reference)", misc.time("build_inputs"))

    m = main_rounds
    run_all, run_one = m.time("run all"), m.time("run one")
    table.add(
        "run_model_cpp 61 years, save every year",
        run_all,
        run_all / (N_YEARS - 1),
        target="<= 5 ms",
        met=run_all <= TARGET_RUN_S,
    )
    table.add("run_model_cpp 61 years, save one year", run_one, run_one / (N_YEARS - 1))
    text, overhead = spread(m.ratio("run all", "run one"))
    table.note(
        "  saving every year vs one",
        text,
        target="<= 1.10 x",
        met=overhead <= 1 + TARGET_SAVE_OVERHEAD,
    )
    loop = m.time("loop")
    table.add("project_single_year_cpp loop, 60 years", loop, loop / (N_YEARS - 1))
    table.add(f"project_single_year_cpp, year {N_YEARS - 1} alone", m.time("year"))
    table.add("reference kernel (plain scalar adult sub-steps)", m.time("reference"))
    text, vs_reference = spread(m.ratio("run all", "reference"))
    table.note(
        "  61-year run saving every year vs reference",
        text,
        target="<= 0.5 x",
        met=vs_reference <= TARGET_VS_REFERENCE,
    )

    if args.baseline:
        table.section(f"this build against the build of {commit}, same rounds")
        for case, label in (
            ("run all", "61 years, save every year"),
            ("run one", "61 years, save one year"),
            ("loop", "project_single_year_cpp loop, 60 years"),
            ("year", f"project_single_year_cpp, year {N_YEARS - 1}"),
        ):
            table.add(f"{label} ({commit})", m.time(case + " (baseline)"))
            text, speedup = spread(m.ratio(case + " (baseline)", case))
            table.note(
                f"  speed-up, {label}",
                text,
                target=">= 2 x" if case == "run all" else "",
                met=speedup >= TARGET_VS_BASELINE if case == "run all" else None,
            )

    layer_section(table, pars, rounds, args.cpu)

    table.section("cost as the work grows (save the last year only)")
    # Years with treatment do more work than years without, and the 31-year run has none.
    # The same comparison without treatment in either run isolates the cost of length.
    # And the years with treatment alone: what a run pays for each year past the start. Later
    # treatment years cost more because eligibility widens to more CD4 stages over time.
    untreated = _example_parameters(example_country)(dict(inputs, ts_art_start=N_YEARS))
    start = pars.base.options.ts_art_start
    grow = {
        f"{years}": (lambda years=years: tessavon.run_model_cpp(pars, years, [years - 1]))
        for years in (11, 31, 46, 61)
    }
    grow.update(
        {
            f"{years} untreated": (
                lambda years=years: tessavon.run_model_cpp(untreated, years, [years - 1])
            )
            for years in (31, 61)
        }
    )
    grow["before"] = lambda: tessavon.run_model_cpp(pars, start, [start - 1])
    g = Rounds(grow, rounds)
    for years in (11, 31, 61):
        table.add(f"proj_years {years}", g.time(f"{years}"), g.time(f"{years}") / (years - 1))
    text, ratio = spread(g.per_round(lambda x: (x["61"] / 60) / (x["31"] / 30)))
    table.note(
        "  per year, 61 vs 31 years", text, target="<= 1.2 x", met=ratio <= TARGET_PER_YEAR_RATIO
    )
    for years in (31, 61):
        table.add(
            f"proj_years {years}, no treatment",
            g.time(f"{years} untreated"),
            g.time(f"{years} untreated") / (years - 1),
        )
    text, _ = spread(g.per_round(lambda x: (x["61 untreated"] / 60) / (x["31 untreated"] / 30)))
    table.note("  per year, 61 vs 31 years, no treatment", text)
    for years in (46, 61):
        treated = statistics.median(g.per_round(lambda x, years=years: x[f"{years}"] - x["before"]))
        table.add(f"proj_years {years}, years {start} on only", treated, treated / (years - start))
    text, _ = spread(
        g.per_round(
            lambda x: (
                ((x["61"] - x["before"]) / (61 - start)) / ((x["46"] - x["before"]) / (46 - start))
            )
        )
    )
    table.note("  per treatment year, 61 vs 46 years", text)

    hts_pars = {
        hts: _example_parameters(example_country)(dict(inputs, hts_per_year=hts))
        for hts in (1, 5, 10, 20)
    }
    save_steps = {n: list(np.linspace(0, N_YEARS - 1, n).round().astype(int)) for n in (1, 10, 61)}
    varied = {
        f"hts {hts}": (lambda p=p: tessavon.run_model_cpp(p, N_YEARS, last_year))
        for hts, p in hts_pars.items()
    }
    varied.update(
        {
            f"save {n}": (lambda s=s: tessavon.run_model_cpp(pars, N_YEARS, s))
            for n, s in save_steps.items()
        }
    )
    v = Rounds(varied, rounds)
    for hts in hts_pars:
        seconds = v.time(f"hts {hts}")
        table.add(f"hts_per_year {hts}, 61 years", seconds, seconds / (N_YEARS - 1))
    for n in save_steps:
        seconds = v.time(f"save {n}")
        table.add(f"{n} save steps, 61 years", seconds, seconds / (N_YEARS - 1))

    table.section("arithmetic throughput")
    cells = cell_updates(pars, N_YEARS)
    table.note("state-cell updates per second, 61 years", f"{cells / run_one / 1e6:.0f} M/s")
    table.note("  cells written per run (see cell_updates)", f"{cells:,}")

    table.section("many projections: a batch of 64 runs, save the last year")
    batch = [
        _example_parameters(example_country)(dict(inputs, initiation_mortality_weight=w))
        for w in np.linspace(0.0, 1.0, 64)
    ]
    many = {"calls": lambda: [tessavon.run_model_cpp(p, N_YEARS, last_year) for p in batch]}
    many.update(
        {
            f"{threads} threads": (
                lambda threads=threads: tessavon.run_model_batch_cpp(
                    batch, N_YEARS, last_year, threads
                )
            )
            for threads in (1, 2, 4)
        }
    )
    b = Rounds(many, max(3, rounds // 4))
    table.add("64 run_model_cpp calls", b.time("calls"))
    for threads in (1, 2, 4):
        table.add(f"run_model_batch_cpp, {threads} thread(s)", b.time(f"{threads} threads"))
    cores = len(os.sched_getaffinity(0))
    text, scaling = spread(b.ratio("1 threads", "4 threads"))
    table.note(
        "  4 threads vs 1",
        text,
        target=">= 3.2 x with 4 free cores",
        met=scaling >= 3.2 if cores >= 4 else None,
    )
    text, vs_calls = spread(b.ratio("calls", "1 threads"))
    table.note("  1 thread vs 64 calls", text, target=">= 1 x", met=vs_calls >= 1 / 1.02)

    many_sections(table, rounds)

    print(
        f"tessavon benchmark: Python {platform.python_version()}, numpy {np.__version__}, "
        f"{platform.machine()}, {rounds} rounds per section\n"
    )
    table.print()


if __name__ == "__main__":
    main()
