"""Choose the numbers of tessavon's default natural history from the published cohort figures.

    python scripts/choose_natural_history.py          # search, print the numbers and table
    python scripts/choose_natural_history.py --check  # the table of the package's numbers

Each candidate is measured as `tessavon.cohort_figures()` measures the package's own set
(the same cohort projections: `measure` of tessavon/natural_history.py). The search runs in three
independent parts, each a least-squares fit on the log of the figures scaled by their
tolerances (a figure at the edge of its tolerance counts 1), with a steep penalty outside
them:

1. untreated adults: the share entering above CD4 500, six progression rates and seven
   mortality rates at age 30, and the multiplier of both at ages 20, 40 and 47 (continued
   to 60 with the slope of 40 to 47, held beyond), against every figure of Glynn et al.,
   Todd et al., Lodi et al., Cori et al. and Lewden et al.; Cori's years below 200 with a
   weight of 0.1 only, since under stages with constant rates it cannot be had with
   Glynn's survival and Lodi's time to below 200 (docs/natural_history.md);
2. on treatment (given 1): the rates of the first six months and of a year or more for a
   start at CD4 100-199 (the second six months at 0.4 times the first), against first-year
   deaths of 15 % (within Brennan et al.'s 8-26 %) and 1.0 per 100 person-years later;
3. children: the multipliers of untreated mortality at ages 0 and 1, against Newell et
   al.'s deaths of HIV by age 1 and 2 (net of the uninfected children's deaths).

The printed numbers, rounded to three significant digits, are those the package holds in
`tessavon/natural_history.py`; the table is measured with the rounded numbers.
"""

import argparse
import importlib
import sys
from typing import Any, Dict, List

import numpy as np
from scipy import optimize

# The module, not the function of the same name that the package exports.
nh = importlib.import_module("tessavon.natural_history")

ADULT_KEYS = [
    "survival_20",
    "survival_27",
    "survival_30",
    "survival_40",
    "survival_47",
    "below_500",
    "below_350",
    "below_200",
    "entry_above_500",
    "years_above_500",
    "years_350_500",
    "years_200_350",
    "years_below_200",
    "deaths_200_350",
    "deaths_350_500",
    "deaths_above_500",
]
WEIGHT = {"years_below_200": 0.1}
# The share of its tolerance a figure may use before the steep penalty: a margin for the
# figures the projections of a country rest on, less for Cori's, which the others squeeze.
MARGIN = {
    "years_above_500": 0.95,
    "years_350_500": 0.95,
    "years_200_350": 0.95,
    "entry_above_500": 0.95,
}
ART_TARGETS = {"art_first_year": 15.0, "art_later": 1.0}
CHILD_KEYS = ["child_dead_1", "child_dead_2"]


def scaled_errors(values: Dict[str, float], keys: List[str]) -> np.ndarray:
    """Each figure's error in units of its tolerance (1 at the edge)."""
    figures = {f[0]: f for f in nh.FIGURES}
    out = []
    for key in keys:
        _, _, published, kind, tol, _ = figures[key]
        model = values[key]
        if not np.isfinite(model) or model <= 0:
            out.append(50.0)
            continue
        if kind == "ratio":
            z = np.log(model / published) / np.log(1 + tol)
        elif kind == "share":
            z = (model - published) / tol
        else:  # "pair": the geometric mean, with the tolerance of both
            hi, lo = published
            z = np.log(model / np.sqrt(hi * lo)) / (np.log(1 + tol) - np.log(hi / lo) / 2)
        w = WEIGHT.get(key, 1.0)
        out.append(w * z)
        if w == 1.0:  # outside its tolerance (with a margin): steeply worse
            out.append(10 * max(0.0, abs(z) - MARGIN.get(key, 0.8)))
    return np.array(out)


# Where the search starts: round numbers of the size the figures suggest (a mean time of
# about 1 / rate in each stage, Lewden's rates for the stages above 200).
START: Dict[str, Any] = dict(
    entry_above_500=0.76,
    progression=np.array([0.30, 0.37, 0.45, 0.90, 0.60, 1.00]),
    mortality=np.array([0.0028, 0.015, 0.030, 0.030, 0.080, 0.25, 0.90]),
    age_multiplier=np.array([0.92, 1.0, 1.10, 1.55, 2.6]),
    art_mortality=np.array([0.20, 0.08, 0.010]),
    hc1_mortality_age=np.array([1.0, 0.55]),
)

# CD4 cells spanned by the stages 350-499, 250-349, 200-249, 100-199 and 50-99.
WIDTH = np.array([150.0, 100.0, 50.0, 100.0, 50.0])


def unpack(theta: np.ndarray) -> Dict[str, Any]:
    """The numbers of a candidate: mortality rising by stage and age, as increments."""
    k20 = np.exp(theta[14])
    k40 = np.exp(theta[15])
    k47 = k40 * np.exp(theta[16])
    return dict(
        entry_above_500=1 / (1 + np.exp(-theta[0])),
        progression=np.exp(theta[1:7]),
        mortality=np.exp(np.cumsum(theta[7:14])),
        age_multiplier=np.array([k20, 1.0, k40, k47, k47 * (k47 / k40) ** (13 / 7)]),
    )


def pack() -> np.ndarray:
    m = np.log(START["mortality"])
    k = np.log(START["age_multiplier"])
    p0 = START["entry_above_500"]
    return np.concatenate(
        [
            [np.log(p0 / (1 - p0))],
            np.log(START["progression"]),
            [m[0]],
            np.diff(m),
            [k[0], k[2], k[3] - k[2]],
        ]
    )


def smoothness(progression: np.ndarray) -> np.ndarray:
    """The CD4 decline (cells a year: rate times width) of each bounded stage against the
    next, in factors of 2: no figure tells the stages below 500 apart, and a steady decline
    in cells is the plainest assumption."""
    speed = progression[1:6] * WIDTH
    return 0.5 * np.diff(np.log(speed)) / np.log(2)


def three(x: Any) -> Any:
    return np.array([float(f"{v:.3g}") for v in np.atleast_1d(x)])


def choose() -> Dict[str, Any]:
    def adult_residuals(theta: np.ndarray) -> np.ndarray:
        numbers = unpack(theta)
        smooth = smoothness(numbers["progression"])
        try:
            errors = scaled_errors(nh.measure(nh._arrays(**numbers)), ADULT_KEYS)
        except ValueError:  # a rate one sub-step cannot carry
            errors = np.full(2 * len(ADULT_KEYS) - 1, 50.0)
        return np.concatenate([errors, smooth])

    # Rates a sub-step can carry; mortality rising with the stage, multipliers with age.
    lower = np.concatenate(
        [[-1.0], np.full(6, np.log(0.05)), [np.log(1e-4)], np.zeros(6), [np.log(0.3), 0.0, 0.0]]
    )
    upper = np.concatenate(
        [
            [3.0],
            np.full(6, np.log(3.0)),
            [np.log(0.05)],
            np.full(6, np.log(5.0)),
            [0.0, np.log(3.0), np.log(3.0)],
        ]
    )
    fit = optimize.least_squares(
        adult_residuals,
        np.clip(pack(), lower + 1e-9, upper - 1e-9),
        bounds=(lower, upper),
        diff_step=1e-3,
        max_nfev=400,
    )
    numbers = unpack(fit.x)
    k = three(numbers["age_multiplier"][[0, 2, 3]])
    held = dict(
        entry_above_500=float(three(numbers["entry_above_500"])[0]),
        progression=three(numbers["progression"]),
        mortality=three(numbers["mortality"]),
        age_multiplier=three([k[0], 1.0, k[1], k[2], k[2] * (k[2] / k[1]) ** (13 / 7)]),
    )

    def art_residuals(x: np.ndarray) -> np.ndarray:
        rates = np.exp([x[0], x[0] + np.log(0.4), x[1]])
        v = nh.measure(nh._arrays(**held, art_mortality=rates))
        return np.array([np.log(v[k] / t) for k, t in ART_TARGETS.items()])

    x0 = np.log(START["art_mortality"][[0, 2]])
    art = optimize.least_squares(art_residuals, x0, diff_step=1e-3).x
    art_rates = three(np.exp([art[0], art[0] + np.log(0.4), art[1]]))

    def child_residuals(x: np.ndarray) -> np.ndarray:
        hc1 = nh.HC1_MORTALITY_AGE.copy()
        hc1[:2] = np.exp(x)
        v = nh.measure(nh._arrays(**held, hc1_mortality_age=hc1))
        return scaled_errors(v, CHILD_KEYS)[::2]

    child = optimize.least_squares(
        child_residuals, np.log(START["hc1_mortality_age"]), diff_step=1e-3
    ).x
    hc1 = nh.HC1_MORTALITY_AGE.copy()
    hc1[:2] = three(np.exp(child))
    return dict(held, art_mortality=art_rates, hc1_mortality_age=hc1)


def main(argv: Any = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="only measure the package's own numbers"
    )
    args = parser.parse_args(argv)
    if args.check:
        chosen: Dict[str, Any] = {}
    else:
        chosen = choose()
        np.set_printoptions(floatmode="unique")
        print(f"ENTRY_ABOVE_500 = {chosen['entry_above_500']!r}")
        for name, key in (
            ("PROGRESSION", "progression"),
            ("MORTALITY", "mortality"),
            ("AGE_MULTIPLIER", "age_multiplier"),
            ("ART_MORTALITY_100_199", "art_mortality"),
            ("HC1_MORTALITY_AGE", "hc1_mortality_age"),
        ):
            print(f"{name} = np.array({[float(v) for v in chosen[key]]!r})")
    values = nh.measure(nh._arrays(**chosen))
    ok = True
    for key, _, published, kind, tol, _ in nh.FIGURES:
        _judged, words, within = nh._judge(kind, published, values[key], tol)
        ok &= within or key in nh.GIVES_WAY
        print(
            f"{key:20s} {values[key]:8.3f}  published {published!s:12s} {words:32s} "
            f"{'yes' if within else 'NO'}"
        )
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
