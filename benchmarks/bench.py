"""Timings of the tessavon module on the built-in example country.

    python benchmarks/bench.py              # from the repository root, or from anywhere
    python benchmarks/bench.py --repeat 51  # more samples per row

Every figure is the median over repeated samples taken with time.perf_counter, after a
warm-up. Calls much shorter than a millisecond are batched so that one sample lasts about
a millisecond, and the figure is per call. The first row times an empty Python call, the
floor under every other row.
"""
import argparse
import os
import platform
import statistics
import sys
import time

# Idle BLAS worker threads would only add noise; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import tessavon  # noqa: E402
from tessavon import example as example_country  # noqa: E402

N_YEARS = len(example_country.YEARS)
TARGET_RUN_S = 5e-3
TARGET_PER_YEAR_RATIO = 1.2
TARGET_SAVE_OVERHEAD = 0.10
TARGET_BUILD_S = 0.2e-3
TARGET_LABEL_SHARE = 0.30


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


class Table:
    def __init__(self):
        self.rows = []

    def add(self, case, seconds, per_year=None, target="", met=None):
        self.rows.append((case, fmt_time(seconds), "" if per_year is None else
                          fmt_time(per_year), target, "" if met is None else
                          ("yes" if met else "NO")))

    def note(self, case, figure, target="", met=None):
        self.rows.append((case, figure, "", target, "" if met is None else
                          ("yes" if met else "NO")))

    def section(self, title):
        self.rows.append((title,))

    def print(self):
        headings = ("case", "median", "per year", "target", "met")
        full = [r for r in self.rows if len(r) == 5]
        widths = [max(len(h), *(len(r[i]) for r in full)) for i, h in enumerate(headings)]
        line = "  ".join(h.ljust(w) if i == 0 else h.rjust(w)
                         for i, (h, w) in enumerate(zip(headings, widths)))
        print(line)
        print("-" * len(line))
        for row in self.rows:
            if len(row) == 1:
                print(f"[{row[0]}]")
                continue
            print("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                            for i, (c, w) in enumerate(zip(row, widths))))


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31, help="samples per row")
    args = parser.parse_args(argv)
    repeat = args.repeat

    inputs = example_country.build_inputs()
    pars = example_country.build_parameters(inputs)
    every_year = list(range(N_YEARS))
    last_year = [N_YEARS - 1]
    table = Table()

    def empty():
        pass

    table.add("null baseline: empty Python call", median_time(empty, repeat))

    # Building the records over arrays that already exist (what a caller varying one input
    # pays), and, for reference, building those arrays from the example's assumptions.
    build = median_time(lambda: example_country.build_parameters(inputs), repeat)
    table.add("build Parameters from arrays", build, target="<= 0.2 ms",
              met=build <= TARGET_BUILD_S)
    table.add("build_inputs() (numpy, for reference)",
              median_time(example_country.build_inputs, max(5, repeat // 4)))

    run_all = median_time(lambda: tessavon.run_model_cpp(pars, N_YEARS, every_year), repeat)
    run_one = median_time(lambda: tessavon.run_model_cpp(pars, N_YEARS, last_year), repeat)
    table.add("run_model_cpp 61 years, save every year", run_all, run_all / (N_YEARS - 1),
              target="<= 5 ms", met=run_all <= TARGET_RUN_S)
    table.add("run_model_cpp 61 years, save one year", run_one, run_one / (N_YEARS - 1))
    overhead = run_all / run_one - 1
    table.note("  saving every year vs one", f"{100 * overhead:+.1f} %", target="<= +10 %",
               met=overhead <= TARGET_SAVE_OVERHEAD)

    # Year by year from Python, into caller-owned states. The next state is zeroed before
    # each year, as the function requires; the zeroing is part of the figure.
    arrays = [example_country.state_arrays(), example_country.state_arrays()]
    states = [example_country.make_state(a) for a in arrays]

    def year_by_year():
        for a in arrays[0].values():
            a.fill(0.0)
        tessavon.set_initial_state_cpp(states[0], pars)
        for t in range(1, N_YEARS):
            curr, nxt = (t - 1) % 2, t % 2
            for a in arrays[nxt].values():
                a.fill(0.0)
            tessavon.project_single_year_cpp(t, pars, states[curr], states[nxt])

    loop = median_time(year_by_year, repeat)
    table.add("project_single_year_cpp loop, 60 years", loop, loop / (N_YEARS - 1))

    table.section("the labelled layer (tessavon.project and friends), 61 years")
    ds = tessavon.example_inputs()
    out = tessavon.run_model_cpp(pars, N_YEARS, every_year)
    label = median_time(lambda: tessavon.results_to_dataset(out, example_country.YEARS),
                        repeat)
    table.add("label a run's dictionary (results_to_dataset)", label)
    table.note("  labelling vs the run it labels", f"{100 * label / run_all:.0f} %",
               target="<= 30 %", met=label <= TARGET_LABEL_SHARE * run_all)
    table.add("build_parameters(Dataset), checked", median_time(
        lambda: tessavon.build_parameters(ds), max(5, repeat // 2)))
    table.add("build_parameters(Dataset, check=False)", median_time(
        lambda: tessavon.build_parameters(ds, check=False), max(5, repeat // 2)))
    results = tessavon.project(ds)
    table.add("project(Dataset): build, run, label", median_time(
        lambda: tessavon.project(ds), max(5, repeat // 2)))
    table.add("indicators(results)", median_time(
        lambda: tessavon.indicators(results), max(5, repeat // 2)))

    table.section("cost as the work grows (save the last year only)")
    per_year = {}
    for years in (11, 31, 61):
        seconds = median_time(lambda: tessavon.run_model_cpp(pars, years, [years - 1]), repeat)
        per_year[years] = seconds / (years - 1)
        table.add(f"proj_years {years}", seconds, per_year[years])
    ratio = per_year[61] / per_year[31]
    table.note("  per year, 61 vs 31 years", f"{ratio:.2f} x", target="<= 1.2 x",
               met=ratio <= TARGET_PER_YEAR_RATIO)
    # Years with treatment do more work than years without, and the 31-year run has none.
    # The same comparison without treatment in either run isolates the cost of length.
    untreated = example_country.build_parameters(dict(inputs, ts_art_start=N_YEARS))
    for years in (31, 61):
        seconds = median_time(lambda: tessavon.run_model_cpp(untreated, years, [years - 1]),
                              repeat)
        per_year[years] = seconds / (years - 1)
        table.add(f"proj_years {years}, no treatment", seconds, per_year[years])
    table.note("  per year, 61 vs 31 years, no treatment",
               f"{per_year[61] / per_year[31]:.2f} x")
    # And the years with treatment alone: what a run pays for each year past the start. Later
    # treatment years cost more because eligibility widens to more CD4 stages over time.
    start = pars.base.options.ts_art_start
    before = median_time(lambda: tessavon.run_model_cpp(pars, start, [start - 1]), repeat)
    treated = {}
    for years in (46, 61):
        seconds = median_time(lambda: tessavon.run_model_cpp(pars, years, [years - 1]), repeat)
        treated[years] = (seconds - before) / (years - start)
        table.add(f"proj_years {years}, years {start} on only", seconds - before,
                  treated[years])
    table.note("  per treatment year, 61 vs 46 years", f"{treated[61] / treated[46]:.2f} x")

    for hts in (1, 5, 10, 20):
        varied = dict(inputs, hts_per_year=hts)
        p = example_country.build_parameters(varied)
        seconds = median_time(lambda: tessavon.run_model_cpp(p, N_YEARS, last_year), repeat)
        table.add(f"hts_per_year {hts}, 61 years", seconds, seconds / (N_YEARS - 1))

    for n_save in (1, 10, 61):
        steps = list(np.linspace(0, N_YEARS - 1, n_save).round().astype(int))
        seconds = median_time(lambda: tessavon.run_model_cpp(pars, N_YEARS, steps), repeat)
        table.add(f"{n_save} save steps, 61 years", seconds, seconds / (N_YEARS - 1))

    table.section("arithmetic throughput")
    cells = cell_updates(pars, N_YEARS)
    table.note("state-cell updates per second, 61 years",
               f"{cells / run_one / 1e6:.0f} M/s")
    table.note("  cells written per run (see cell_updates)", f"{cells:,}")

    table.section("many projections: a batch of 64 runs, save the last year")
    batch = [example_country.build_parameters(dict(inputs, initiation_mortality_weight=w))
             for w in np.linspace(0.0, 1.0, 64)]
    sequential = median_time(
        lambda: [tessavon.run_model_cpp(p, N_YEARS, last_year) for p in batch],
        max(3, repeat // 4))
    table.add("64 run_model_cpp calls", sequential)
    per_thread = {}
    for threads in (1, 2, 4):
        per_thread[threads] = median_time(
            lambda: tessavon.run_model_batch_cpp(batch, N_YEARS, last_year, threads),
            max(3, repeat // 4))
        table.add(f"run_model_batch_cpp, {threads} thread(s)", per_thread[threads])
    cores = os.cpu_count() or 1
    table.note("  4 threads vs 1", f"{per_thread[1] / per_thread[4]:.2f} x",
               target=">= 3.2 x with 4 free cores", met=per_thread[1] / per_thread[4] >= 3.2
               if cores >= 4 else None)
    table.note("  1 thread vs 64 calls", f"{sequential / per_thread[1]:.2f} x",
               target=">= 1 x", met=per_thread[1] <= sequential * 1.02)

    print(f"tessavon benchmark: Python {platform.python_version()}, numpy {np.__version__}, "
          f"{platform.machine()}, {repeat} samples per row\n")
    table.print()


if __name__ == "__main__":
    main()
