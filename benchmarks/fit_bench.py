"""Speed and calibration of `tessavon.fit` on the built-in example country.

    python benchmarks/fit_bench.py                 # everything (a few minutes)
    python benchmarks/fit_bench.py --seeds 10      # fewer seeds for the coverage
    python benchmarks/fit_bench.py --only speed    # speed, coverage or series

speed     a fit of five parameters (the late-change curve) to 30 survey points (men and
          women, every 2 years 1990-2018), its refits with draws=0 (cold, and warm from the
          fit), and projecting 1,000 draws into indicators, on 4 threads.
coverage  surveys (binomial, n = 5,000, every 4 years 1990-2022) simulated from a known
          incidence curve, fitted `--seeds` times: how often each band holds the truth.
          (a) the example's own incidence (piecewise linear: not in the spline's family),
          fitted with the default spline: prevalence 15-49, every year 1990-2022;
          (b) a double logistic, fitted with the double logistic: each parameter.
series    all-age prevalence series 1990-2021 of two epidemics (a late change of decline; a
          steep rise to an early peak), read as estimates (no n or se) and fitted with the
          default spline: the largest difference in any year, in points of prevalence.
"""

import argparse
import os
import sys
import time
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd

import tessavon
from tessavon.curves import double_logistic, late_change

TARGET_FIT_S = 5.0
TARGET_DRAWS_S = 10.0
TARGET_SERIES_POINTS = 0.3
THREADS = 4
LEVELS = (0.5, 0.8, 0.95)
SURVEY_YEARS = list(range(1990, 2023, 4))
N = 5000
TRUE_CURVE = np.array([0.03, 1994.0, 0.5, 0.1])


def prevalence(results, ages=(15, 49)):
    hiv = results["p_hiv_pop"].transpose("age", "sex", "year").values
    total = results["p_total_pop"].transpose("age", "sex", "year").values
    a, b = ages
    return pd.Series(
        hiv[a : b + 1].sum(axis=(0, 1)) / total[a : b + 1].sum(axis=(0, 1)),
        index=results["year"].values,
    )


def with_rate(inputs, rate):
    out = inputs.copy()
    out["total_rate"] = ("year", np.asarray(rate, dtype=float))
    return out


def late_change_epidemic(inputs):
    """A peak of 4 % a year in 1993, a decline that quickens from 2008."""
    years = inputs["year"].values
    rate = double_logistic().rate(np.array([0.04, 1993.0, 0.7, 0.08]), years)
    return with_rate(inputs, rate * np.exp(-0.12 * np.clip(years - 2008, 0, None)))


def steep_epidemic(inputs):
    """A steep rise (rate 1.2 a year) to 8 % a year in 1994, a fall that quickens from 2005."""
    rate = late_change(2005).rate(np.array([0.08, 1994.0, 1.2, 0.15, 0.1]), inputs["year"].values)
    return with_rate(inputs, rate)


def speed(inputs):
    print("speed (4 threads)")
    results = tessavon.project(late_change_epidemic(inputs), fields=["p_hiv_pop", "p_total_pop"])
    rng = np.random.default_rng(0)
    years = list(range(1990, 2020, 2))
    rows = []
    for sex, index in (("male", 0), ("female", 1)):
        hiv = results["p_hiv_pop"].isel(sex=index).sel(age=slice(15, 49)).sum("age")
        total = results["p_total_pop"].isel(sex=index).sel(age=slice(15, 49)).sum("age")
        p = (hiv / total).sel(year=years).values
        rows.append(
            pd.DataFrame(
                {"year": years, "prevalence": rng.binomial(2000, p) / 2000, "n": 2000, "sex": sex}
            )
        )
    series = pd.concat(rows, ignore_index=True)
    times = []
    for seed in range(3):
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            result = tessavon.fit(
                inputs, series, incidence="late_change", draws=1000, n_threads=THREADS, seed=seed
            )
        times.append(time.perf_counter() - start)
    print(
        f"  fit of {len(result.estimates)} parameters to {len(series)} points, 1,000 draws: "
        f"{np.median(times):.2f} s (median of 3; target {TARGET_FIT_S:g} s); "
        f"{result.iterations} iterations, {result.projections} projections, "
        f"ESS {result.ess:.0f}"
    )
    # Refits: the mode and its Laplace approximation alone, cold and warm from the fit.
    for label, start in (("draws=0", None), ("draws=0, start=the fit", result)):
        begun = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            quick = tessavon.fit(
                inputs, series, incidence="late_change", draws=0, n_threads=THREADS, start=start
            )
        print(
            f"  refit ({label}): {time.perf_counter() - begun:.2f} s, {quick.iterations} "
            f"iterations, {quick.projections} projections"
        )
    start = time.perf_counter()
    result.indicators()
    seconds = time.perf_counter() - start
    unique = len(np.unique(result.draws.to_numpy(), axis=0))
    print(
        f"  indicators of 1,000 draws ({unique} distinct projected): {seconds:.2f} s "
        f"(target {TARGET_DRAWS_S:g} s)"
    )
    # The same with every draw distinct: the cost of 1,000 projections into indicators.
    years = inputs["year"].values
    variants = tessavon.Variants(
        inputs,
        [{"total_rate": result.curve.rate(v, years)} for v in result.draws.to_numpy()],
        validate=False,
    )
    start = time.perf_counter()
    tessavon.project_many(variants, reduce=tessavon.indicators, n_threads=THREADS)
    print(f"  1,000 distinct projections into indicators: {time.perf_counter() - start:.2f} s")
    return max(times) <= TARGET_FIT_S and seconds <= TARGET_DRAWS_S


def surveys(truth, rng):
    p = truth.loc[SURVEY_YEARS].to_numpy()
    return pd.DataFrame({"year": SURVEY_YEARS, "prevalence": rng.binomial(N, p) / N, "n": N})


def coverage(inputs, seeds):
    print(f"coverage over {seeds} seeds (surveys of {N} every 4 years, 1990-2022)")
    fields = ["p_hiv_pop", "p_total_pop"]
    truth_a = prevalence(tessavon.project(inputs, fields=fields))
    years = list(range(1990, 2023))
    inside = {level: [] for level in LEVELS}
    median_error, ess_a = [], []
    for seed in range(seeds):
        rng = np.random.default_rng(seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            result = tessavon.fit(
                inputs, surveys(truth_a, rng), draws=1000, n_threads=THREADS, seed=seed
            )
        qs = [q for level in LEVELS for q in ((1 - level) / 2, (1 + level) / 2)] + [0.5]
        band = result.prevalence(qs)["both 15-49"].loc[years]
        true = truth_a.loc[years]
        for k, level in enumerate(LEVELS):
            lo, hi = band.iloc[:, 2 * k], band.iloc[:, 2 * k + 1]
            inside[level].append(float(((lo <= true) & (true <= hi)).mean()))
        median_error.append(float((band[0.5] - true).abs().max()))
        ess_a.append(result.ess)
    print(
        "  (a) example incidence, spline: share of years 1990-2022 inside the band, mean "
        "over seeds [lowest seed]"
    )
    for level in LEVELS:
        print(f"      {level:.0%} band: {np.mean(inside[level]):.3f} [{np.min(inside[level]):.3f}]")
    print(
        f"      median: largest error {100 * max(median_error):.2f} points "
        f"(mean over seeds of each seed's largest {100 * np.mean(median_error):.2f}); "
        f"ESS median {np.median(ess_a):.0f} of 1000"
    )
    both = np.mean([(a >= 0.9) & (e <= 0.01) for a, e in zip(inside[0.95], median_error)])
    print(
        f"      seeds with the truth inside the 95 % band in at least 90 % of years and the "
        f"median within 1 point in every year: {both:.0%}"
    )

    truth_rate = double_logistic().rate(TRUE_CURVE, inputs["year"].values)
    truth_b = prevalence(tessavon.project(with_rate(inputs, truth_rate), fields=fields))
    held = {level: np.zeros(4) for level in LEVELS}
    ess_b = []
    for seed in range(seeds):
        rng = np.random.default_rng(1000 + seed)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            result = tessavon.fit(
                inputs,
                surveys(truth_b, rng),
                incidence="double_logistic",
                draws=1000,
                n_threads=THREADS,
                seed=seed,
            )
        for level in LEVELS:
            iv = result.intervals(level)
            held[level] += ((iv["lower"] <= TRUE_CURVE) & (iv["upper"] >= TRUE_CURVE)).to_numpy()
        ess_b.append(result.ess)
    print("  (b) double logistic: share of seeds whose interval holds each parameter")
    print("      level   " + "  ".join(f"{n:>8}" for n in ("peak", "t_peak", "rise", "decline")))
    for level in LEVELS:
        print(f"      {level:>5.0%}   " + "  ".join(f"{v / seeds:8.3f}" for v in held[level]))
    print(f"      ESS median {np.median(ess_b):.0f} of 1000")


def series(inputs):
    print("series: all-age prevalence 1990-2021 read as estimates, default spline")
    ok = True
    for name, epidemic in (
        ("late change of decline", late_change_epidemic(inputs)),
        ("steep rise, early peak", steep_epidemic(inputs)),
    ):
        truth = prevalence(
            tessavon.project(epidemic, fields=["p_hiv_pop", "p_total_pop"]), ages=(0, 80)
        )
        years = list(range(1990, 2022))
        data = pd.DataFrame(
            {
                "year": years,
                "prevalence": truth.loc[years].to_numpy(),
                "age_min": 0,
                "age_max": None,
            }
        )
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", tessavon.FitWarning)
            result = tessavon.fit(inputs, data, draws=1000, n_threads=THREADS, seed=1)
        seconds = time.perf_counter() - start
        fitted = result.data_intervals()
        error = float((fitted["fitted"] - fitted["prevalence"]).abs().max())
        print(
            f"  {name}: all-age prevalence peaks at {100 * truth.loc[years].max():.1f} %; "
            f"{len(result.estimates)} parameters, {seconds:.2f} s; largest error "
            f"{100 * error:.3f} points (target {TARGET_SERIES_POINTS} points)"
        )
        ok &= 100 * error <= TARGET_SERIES_POINTS
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=40, help="fits of the coverage check")
    parser.add_argument("--only", choices=("speed", "coverage", "series"))
    args = parser.parse_args(argv)
    inputs = tessavon.example_inputs()
    ok = True
    if args.only in (None, "speed"):
        ok &= speed(inputs)
    if args.only in (None, "series"):
        ok &= series(inputs)
    if args.only in (None, "coverage"):
        coverage(inputs, args.seeds)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
