"""Fits an adult incidence curve of the example country to survey prevalence by maximum likelihood.

The example country's adult incidence (`total_rate`, among HIV-negative adults 15-49) is
replaced by a four-parameter curve

    lambda(t) = peak * 2 / (exp(-rise * (t - t_peak)) + exp(decline * (t - t_peak)))

which rises at the rate `rise`, reaches about `peak` at `t_peak` and falls at the rate
`decline`. "Surveys" of adults 15-49 in six years are drawn from the curve with known
parameters (binomial samples of a few thousand people each, fixed seed); the curve is then
fitted back by maximum likelihood with scipy.optimize (BFGS on log peak, t_peak, log rise and
log decline). Every iteration's value and finite-difference gradient are one `project_many`
batch keeping only p_total_pop and p_hiv_pop; the Hessian at the optimum, by finite
differences in one more batch, gives approximate 95 % intervals.

The first survey is in 1990, at the start of the rise: with the first in 1995 the rise is
barely identified (its interval would span a factor of about 10, almost perfectly traded off
against t_peak).

    python examples/calibrate.py [--max-iter 100] [--plot fit.png] [--dask [--workers 2]]

Needs scipy (pip install "tessavon[calibrate]"); --dask needs dask[distributed] and --plot
matplotlib.
"""
from __future__ import annotations

import argparse
import os
import time
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence

import numpy as np
from scipy import optimize

import tessavon

NAMES = ("peak", "t_peak", "rise", "decline")
TRUTH = np.array([0.033, 1993.0, 0.6, 0.12])
START = np.array([0.02, 1988.0, 0.4, 0.2])
SURVEY_YEARS = [1990, 1995, 2000, 2005, 2010, 2020]
SAMPLE_SIZES = np.array([3000, 4000, 5000, 5000, 4000, 3000])
SEED = 1
KEEP = ["p_total_pop", "p_hiv_pop"]
# Forward-difference steps of the gradient and central-difference steps of the Hessian, in
# the fitted coordinates (log peak, t_peak, log rise, log decline).
GRADIENT_STEP = np.array([1e-7, 1e-5, 1e-7, 1e-7])
HESSIAN_STEP = np.array([1e-3, 1e-2, 1e-3, 1e-3])


def incidence(theta: Sequence[float], years: np.ndarray) -> np.ndarray:
    peak, t_peak, rise, decline = theta
    x = years - t_peak
    # Divided through by the larger exponential, which would overflow far from the peak.
    a, b = -rise * x, decline * x
    m = np.maximum(a, b)
    return peak * 2 * np.exp(-m) / (np.exp(a - m) + np.exp(b - m))


def to_fitted(theta: Sequence[float]) -> np.ndarray:
    return np.array([np.log(theta[0]), theta[1], np.log(theta[2]), np.log(theta[3])])


def from_fitted(z: Sequence[float]) -> np.ndarray:
    return np.array([np.exp(z[0]), z[1], np.exp(z[2]), np.exp(z[3])])


def prevalence_15_49(results: Any) -> np.ndarray:
    """Prevalence among adults 15-49, both sexes, by saved year."""
    adults = results.sel(age=slice(15, 49))
    return (adults["p_hiv_pop"].sum(("age", "sex"))
            / adults["p_total_pop"].sum(("age", "sex"))).values


class Model:
    """Prevalence at chosen years for many parameter sets, one project_many batch a call."""

    def __init__(self, client: Any = None, n_threads: int = 0) -> None:
        self.inputs = tessavon.example_inputs()
        self.years = self.inputs["year"].values
        self.client = client
        self.n_threads = n_threads
        self.projections = 0

    def prevalence(self, thetas: Sequence[Sequence[float]],
                   years: Sequence[int] = SURVEY_YEARS) -> np.ndarray:
        variants = tessavon.Variants(
            self.inputs, [{"total_rate": incidence(t, self.years)} for t in thetas])
        self.projections += len(variants)
        out = tessavon.project_many(variants, save=years, fields=KEEP,
                                    reduce=prevalence_15_49, n_threads=self.n_threads,
                                    client=self.client)
        return np.array(out)


def survey(model: Model, seed: int = SEED) -> np.ndarray:
    """Numbers living with HIV among the SAMPLE_SIZES people surveyed, drawn from the truth."""
    rng = np.random.default_rng(seed)
    return rng.binomial(SAMPLE_SIZES, model.prevalence([TRUTH])[0])


def negative_log_likelihood(prevalence: np.ndarray, positives: np.ndarray) -> np.ndarray:
    """Binomial, without its constant; one value per row of prevalence."""
    p = np.clip(prevalence, 1e-12, 1 - 1e-12)
    return -(positives * np.log(p) + (SAMPLE_SIZES - positives) * np.log1p(-p)).sum(axis=-1)


@dataclass
class Fit:
    estimate: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    iterations: int
    converged: bool
    projections: int
    seconds: float
    positives: np.ndarray

    def covered(self) -> np.ndarray:
        return (self.lower <= TRUTH) & (TRUTH <= self.upper)


def fit(model: Model, positives: np.ndarray, max_iter: int = 100) -> Fit:
    start_time = time.perf_counter()
    start_projections = model.projections

    def value_and_gradient(z: np.ndarray) -> tuple:
        points = [z] + [z + GRADIENT_STEP[i] * np.eye(4)[i] for i in range(4)]
        f = negative_log_likelihood(model.prevalence([from_fitted(p) for p in points]),
                                    positives)
        return f[0], (f[1:] - f[0]) / GRADIENT_STEP

    result = optimize.minimize(value_and_gradient, to_fitted(START), jac=True, method="BFGS",
                               options={"maxiter": max_iter, "gtol": 1e-3})
    z = result.x
    hessian = hessian_at(model, z, positives)
    se = np.sqrt(np.diag(np.linalg.inv(hessian)))
    lower, upper = from_fitted(z - 1.96 * se), from_fitted(z + 1.96 * se)
    return Fit(from_fitted(z), lower, upper, int(result.nit), bool(result.success),
               model.projections - start_projections, time.perf_counter() - start_time,
               positives)


def hessian_at(model: Model, z: np.ndarray, positives: np.ndarray) -> np.ndarray:
    """Central second differences of the negative log-likelihood, from one batch."""
    h = HESSIAN_STEP
    e = np.eye(4)
    points: List[np.ndarray] = [z]
    for i in range(4):
        points += [z + h[i] * e[i], z - h[i] * e[i]]
    for i in range(4):
        for j in range(i + 1, 4):
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                points.append(z + si * h[i] * e[i] + sj * h[j] * e[j])
    f = negative_log_likelihood(model.prevalence([from_fitted(p) for p in points]), positives)
    hess = np.zeros((4, 4))
    at = 9
    for i in range(4):
        hess[i, i] = (f[1 + 2 * i] - 2 * f[0] + f[2 + 2 * i]) / h[i] ** 2
        for j in range(i + 1, 4):
            pp, pm, mp, mm = f[at:at + 4]
            at += 4
            hess[i, j] = hess[j, i] = (pp - pm - mp + mm) / (4 * h[i] * h[j])
    return hess


def report(result: Fit) -> str:
    lines = [f"{'parameter':<10} {'truth':>9} {'estimate':>9}   {'95 % interval':<21} covered"]
    for k, name in enumerate(NAMES):
        digits = 1 if name == "t_peak" else 4
        lines.append(f"{name:<10} {TRUTH[k]:9.{digits}f} {result.estimate[k]:9.{digits}f}   "
                     f"{result.lower[k]:9.{digits}f} - {result.upper[k]:9.{digits}f}   "
                     f"{'yes' if result.covered()[k] else 'NO'}")
    lines.append(f"{result.iterations} iterations ({'converged' if result.converged else 'stopped'}"
                 f"), {result.projections} projections in {result.seconds:.2f} s "
                 f"({result.projections / result.seconds:.0f} projections/s)")
    return "\n".join(lines)


def plot(model: Model, result: Fit, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    years = [int(y) for y in model.years]
    fitted, truth = model.prevalence([result.estimate, TRUTH], years=years)
    observed = result.positives / SAMPLE_SIZES
    half = 1.96 * np.sqrt(observed * (1 - observed) / SAMPLE_SIZES)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(years, 100 * truth, color="0.6", linestyle="--", label="true curve")
    ax.plot(years, 100 * fitted, color="C0", label="fitted")
    ax.errorbar(SURVEY_YEARS, 100 * observed, yerr=100 * half, fmt="o", color="C3",
                capsize=3, label="surveys (95 % CI)")
    ax.set_xlabel("year")
    ax.set_ylabel("HIV prevalence, adults 15-49 (%)")
    ax.set_title("Incidence curve fitted to survey prevalence")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-iter", type=int, default=100, help="iterations of BFGS at most")
    parser.add_argument("--plot", metavar="FILE", help="draw the fit into FILE (matplotlib)")
    parser.add_argument("--dask", action="store_true", help="evaluate on a local Dask cluster")
    parser.add_argument("--workers", type=int, default=2, help="Dask workers (with --dask)")
    parser.add_argument("--threads", type=int, default=0,
                        help="threads of each batch (0: all cores; with --dask, the cores "
                             "shared out among the workers)")
    args = parser.parse_args(argv)

    cluster = client = None
    threads = args.threads
    if args.dask:
        from dask.distributed import Client, LocalCluster

        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
        threads = threads or max(1, (os.cpu_count() or 1) // args.workers)
    try:
        model = Model(client, threads)
        result = fit(model, survey(model), max_iter=args.max_iter)
        print(report(result))
        if args.plot:
            plot(model, result, args.plot)
            print(f"figure: {args.plot}")
    finally:
        if client is not None:
            client.close()
            cluster.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
