"""Fits the example country's adult incidence to survey prevalence with tessavon.fit.

"Surveys" of adults 15-49 in six years are drawn (binomial samples of a few thousand people
each, fixed seed) from the example country whose incidence, `total_rate`, follows a double
logistic with known parameters (`TRUTH`: a peak of 3.3 % a year in 1993). The same curve is
then fitted back with `tessavon.fit`: posterior mode, Laplace approximation and
importance-resampled draws, all projections batched through `project_many`. The table shows
the truth against each estimate and its 95 % interval; see docs/fitting.md.

The first survey is in 1990, at the start of the rise: with the first in 1995 the rise is
barely identified, and a FitWarning says that its posterior is as wide as its prior.

    python examples/calibrate.py [--draws 1000] [--threads 0] [--plot fit.png]

--plot needs matplotlib (pip install "tessavon[plot]").
"""

from __future__ import annotations

import argparse
from typing import Optional, Sequence

import numpy as np
import pandas as pd
import xarray as xr

import tessavon
from tessavon.curves import double_logistic

TRUTH = pd.Series({"peak": 0.033, "t_peak": 1993.0, "rise": 0.6, "decline": 0.12})
SURVEY_YEARS = [1990, 1995, 2000, 2005, 2010, 2020]
SAMPLE_SIZES = [3000, 4000, 5000, 5000, 4000, 3000]
SEED = 3


def surveys(inputs: xr.Dataset, seed: int = SEED) -> pd.DataFrame:
    """Survey prevalence of adults 15-49 drawn from the example country under TRUTH."""
    rate = double_logistic().rate(TRUTH.to_numpy(), inputs["year"].values)
    true = tessavon.indicators(tessavon.project(inputs.assign(total_rate=("year", rate))))
    p = true["prevalence_15_49"].loc[SURVEY_YEARS].to_numpy()
    positives = np.random.default_rng(seed).binomial(SAMPLE_SIZES, p)
    return pd.DataFrame(
        {"year": SURVEY_YEARS, "prevalence": positives / SAMPLE_SIZES, "n": SAMPLE_SIZES}
    )


def run(draws: int = 1000, n_threads: int = 0) -> tessavon.Fit:
    """The fit of the double logistic to the surveys."""
    inputs = tessavon.example_inputs()
    return tessavon.fit(
        inputs,
        surveys(inputs),
        incidence="double_logistic",
        draws=draws,
        n_threads=n_threads,
        seed=1,
    )


def report(result: tessavon.Fit) -> str:
    iv = result.intervals()
    lines = [f"{'parameter':<10} {'truth':>9} {'estimate':>9}   {'95 % interval':<21} covered"]
    for name, truth in TRUTH.items():
        d = 1 if name == "t_peak" else 4
        lo, hi = iv.loc[name, "lower"], iv.loc[name, "upper"]
        lines.append(
            f"{name:<10} {truth:9.{d}f} {result.estimates[name]:9.{d}f}   "
            f"{lo:9.{d}f} - {hi:9.{d}f}   {'yes' if lo <= truth <= hi else 'NO'}"
        )
    lines.append(
        f"{result.iterations} iterations ({'converged' if result.converged else 'stopped'}"
        f"), {result.projections} projections in {result.seconds:.2f} s; "
        f"{len(result.draws)} draws, effective sample size {result.ess:.0f}"
    )
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=1000, help="posterior draws")
    parser.add_argument("--threads", type=int, default=0, help="threads (0: all cores)")
    parser.add_argument("--plot", metavar="FILE", help="draw the fit into FILE (matplotlib)")
    args = parser.parse_args(argv)
    result = run(args.draws, args.threads)
    print(report(result))
    if args.plot:
        result.plot(args.plot)
        print(f"figure: {args.plot}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
