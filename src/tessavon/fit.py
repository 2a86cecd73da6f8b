"""Fitting an incidence curve to prevalence data: `fit(inputs, data)` and its `Fit`.

The posterior of the curve's parameters (and of the variance of each series of estimates) is
found in three steps:

1. its mode, by Levenberg-Marquardt steps on the Fisher information: each step projects the
   trial point and one forward difference per curve parameter, one `project_many` batch,
   and sets the sd of each series to its best for that point (it moves no prediction);
2. the Laplace approximation there: a normal with the inverse information as covariance;
3. `draws` proposals from a multivariate t around it (5 degrees of freedom, for heavier
   tails), each projected once, resampled by their importance weights (the posterior over
   the proposal density), which corrects the approximation where it is poor; where the
   effective sample size of the weights is below half the draws, up to two more rounds
   propose from a t with the weighted mean and covariance so far, each proposal weighted
   against the mixture of the rounds.

Intervals and bands are quantiles of the resampled draws (with ``draws=0``, intervals come
from the Laplace approximation and there are no bands). After the last data year the curve
follows its `after`.
"""

from __future__ import annotations

import dataclasses
import difflib
import functools
import math
import time
import warnings
from dataclasses import dataclass
from statistics import NormalDist
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon.curves import (
    After,
    Curve,
    Prior,
    Spline,
    Transmission,
    check_after,
    double_logistic,
    late_change,
    natural,
    spline,
    transmission,
    transmission_seed,
    transmission_start,
)
from tessavon.exceptions import FitWarning, InputError, InputWarning
from tessavon.indicators import INDICATORS, NEEDED, indicators
from tessavon.many import Variants, project_many, thread_count
from tessavon.plot import plot_fit
from tessavon.scenarios import Scenarios, run_scenarios
from tessavon.years import projection_years

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.figure import Figure

__all__ = ["CurveChoice", "Fit", "FitWarning", "fit"]

# numpy's generic alias is no type at run time, which the stub check refuses.
if TYPE_CHECKING:
    Floats = npt.NDArray[np.float64]
else:
    Floats = np.ndarray
CurveChoice = Union[str, Curve, Spline, Transmission]

SEXES = {"both": (0, 1), "male": (0,), "female": (1,)}
BINOMIAL, NORMAL, SERIES = 0, 1, 2
LIKELIHOODS = {
    BINOMIAL: "binomial (n)",
    NORMAL: "normal (se)",
    SERIES: "logit-normal, variance fitted",
}
# Forward-difference step of the Jacobian, on the fitted scale.
STEP = 1e-6
T_DOF = 5.0
# Rounds of importance sampling at most (each of `draws` projections).
ROUNDS = 3
MAX_ITERATIONS = 100
KEEP = ["p_hiv_pop", "p_total_pop"]
COLUMNS = ("year", "prevalence", "n", "se", "sex", "age_min", "age_max")
# Other names for the columns that are read, as other tools spell them.
ALIASES = {
    "age_from": "age_min",
    "age_to": "age_max",
    "age_lower": "age_min",
    "age_upper": "age_max",
    "min_age": "age_min",
    "max_age": "age_max",
    "age_start": "age_min",
    "age_end": "age_max",
    "agemin": "age_min",
    "agemax": "age_max",
    "sample_size": "n",
    "size": "n",
    "std_error": "se",
    "stderr": "se",
    "standard_error": "se",
    "gender": "sex",
    "prev": "prevalence",
}
# Projected incidence beyond this factor of the data years' range warns.
BEYOND = 2.0
# A band of incidence before the data wider than this factor (97.5 over 2.5 %), in years
# of at least half the data years' largest incidence, says the data do not determine them.
UNDETERMINED = 5.0


# ---------------------------------------------------------------------------------------
# The data


@dataclass
class _Data:
    years: npt.NDArray[np.int64]
    prevalence: Floats
    kind: npt.NDArray[np.int64]
    n: Floats
    se: Floats
    group: npt.NDArray[np.int64]
    groups: List[Tuple[str, int, int]]  # (sex, first age, last age; 80 is 80+)
    series: List[int]  # the groups whose estimate rows share one fitted variance each
    series_of: npt.NDArray[np.int64]  # each row's place in `series` (or -1)

    def __len__(self) -> int:
        return len(self.years)


def _group_name(group: Tuple[str, int, int]) -> str:
    sex, a, b = group
    return f"{sex} {a}-{b}" if b < 80 else f"{sex} {a}+"


def _column(data: pd.DataFrame, name: str, labels: List[Any]) -> Optional[Floats]:
    if name not in data.columns:
        return None
    try:
        return np.asarray(pd.to_numeric(data[name]), dtype=np.float64)
    except (TypeError, ValueError):
        for label, value in zip(labels, data[name]):
            try:
                float(value)
            except (TypeError, ValueError):
                raise InputError(
                    f"data row {label!r}: column {name} is {value!r}, not a number"
                ) from None
        raise


def _refuse(
    bad: npt.NDArray[np.bool_], labels: List[Any], name: str, values: Any, what: str
) -> None:
    if bad.any():
        i = int(np.argmax(bad))
        raise InputError(f"data row {labels[i]!r}: column {name} is {_shown(values[i])}; {what}")


def _shown(value: Any) -> str:
    if isinstance(value, (float, np.floating)):
        return f"{float(value):g}"
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    return repr(value)


def _unknown_columns(data: pd.DataFrame) -> None:
    """Refuse a column that is a slip for one that is read (it would be dropped, and the rows
    compared with the wrong sex, ages or likelihood); warn of any other that is not read."""
    for column in data.columns:
        if column in COLUMNS:
            continue
        text = str(column)
        key = text.strip().lower().replace(" ", "_").replace("-", "_")
        meant = key if key in COLUMNS else ALIASES.get(key)
        if meant is None:
            close = difflib.get_close_matches(key, COLUMNS, n=1, cutoff=0.8)
            meant = close[0] if close else None
        if meant is not None and meant not in data.columns:
            raise InputError(
                f"data column {text!r} is not one fit reads: did you mean "
                f"{meant!r}? (fit reads {', '.join(COLUMNS)})"
            )
        warnings.warn(
            FitWarning(
                f"data column {text!r} is not one fit reads: it is ignored "
                f"(fit reads {', '.join(COLUMNS)})"
            ),
            stacklevel=4,
        )


def read_data(data: pd.DataFrame, years: npt.NDArray[np.int64]) -> _Data:
    """The rows of `data`, checked: a ValueError names the first bad column and row."""
    if not isinstance(data, pd.DataFrame):
        raise TypeError(
            f"data must be a pandas.DataFrame with columns year and prevalence, got "
            f"{type(data).__name__}"
        )
    _unknown_columns(data)
    missing = [c for c in ("year", "prevalence") if c not in data.columns]
    if missing:
        raise InputError(
            f"data has no column {missing[0]}; it needs year and prevalence, and "
            "optionally n or se, sex, age_min and age_max"
        )
    if len(data) == 0:
        raise InputError("data has no rows")
    labels = list(data.index)
    year = _column(data, "year", labels)
    prevalence = _column(data, "prevalence", labels)
    assert year is not None and prevalence is not None
    _refuse(
        ~np.isfinite(year) | (year != np.round(year)),
        labels,
        "year",
        year,
        "it must be a whole calendar year",
    )
    _refuse(
        (year <= years[0]) | (year > years[-1]),
        labels,
        "year",
        year.astype(int).tolist(),
        f"it must lie after the first projection year {years[0]}, up to {years[-1]}",
    )
    _refuse(
        ~np.isfinite(prevalence) | (prevalence < 0) | (prevalence > 1),
        labels,
        "prevalence",
        prevalence,
        "it must be a fraction from 0 to 1 (0.12, not 12)",
    )
    nan = np.full(len(data), np.nan)
    n = _column(data, "n", labels)
    se = _column(data, "se", labels)
    n = nan if n is None else n
    se = nan if se is None else se
    _refuse(
        ~np.isnan(n) & ~(n > 0),
        labels,
        "n",
        n,
        "a sample size must be positive (or missing: no binomial likelihood)",
    )
    _refuse(np.isinf(n), labels, "n", n, "a sample size must be finite")
    _refuse(
        ~np.isnan(se) & ~((se > 0) & np.isfinite(se)),
        labels,
        "se",
        se,
        "a standard error must be positive and finite (or missing)",
    )
    _refuse(
        ~np.isnan(n) & ~np.isnan(se),
        labels,
        "se",
        se,
        "the row also gives n: give one of n (binomial) and se (normal), not both",
    )
    kind = np.where(~np.isnan(n), BINOMIAL, np.where(~np.isnan(se), NORMAL, SERIES))
    _refuse(
        (kind == SERIES) & ((prevalence <= 0) | (prevalence >= 1)),
        labels,
        "prevalence",
        prevalence,
        "an estimate without n or se is fitted on the logit scale and must lie "
        "strictly between 0 and 1",
    )

    sex = (
        np.array(["both"] * len(data), dtype=object)
        if "sex" not in data.columns
        else data["sex"].to_numpy(dtype=object)
    )
    sex = np.array(
        ["both" if s is None or (isinstance(s, float) and math.isnan(s)) else s for s in sex],
        dtype=object,
    )  # missing: both sexes, as without the column
    _refuse(
        np.array([s not in SEXES for s in sex]),
        labels,
        "sex",
        sex,
        "it must be 'both', 'male' or 'female'",
    )
    age_min = _column(data, "age_min", labels)
    # Missing, as without the column: 15; a missing age_max is every age to 80+.
    age_min = (
        np.full(len(data), 15.0) if age_min is None else np.where(np.isnan(age_min), 15.0, age_min)
    )
    _refuse(
        ~np.isfinite(age_min) | (age_min != np.round(age_min)) | (age_min < 0) | (age_min > 80),
        labels,
        "age_min",
        age_min,
        "it must be a whole age from 0 to 80",
    )
    if "age_max" in data.columns:
        age_max = _column(data, "age_max", labels)
        assert age_max is not None
        age_max = np.where(np.isnan(age_max), 80.0, age_max)  # None: every age to 80+
    else:
        age_max = np.full(len(data), 49.0)
    _refuse(
        ~np.isfinite(age_max)
        | (age_max != np.round(age_max))
        | (age_max < age_min)
        | (age_max > 80),
        labels,
        "age_max",
        age_max,
        "it must be a whole age from age_min to 80 (80 and None both mean 80+)",
    )

    keys = [(str(s), int(a), int(b)) for s, a, b in zip(sex, age_min, age_max)]
    groups = list(dict.fromkeys(keys))
    group = np.array([groups.index(k) for k in keys], dtype=np.int64)
    series = sorted({int(g) for g, k in zip(group, kind) if k == SERIES})
    series_of = np.array(
        [series.index(int(g)) if k == SERIES else -1 for g, k in zip(group, kind)], dtype=np.int64
    )
    return _Data(
        year.astype(np.int64),
        prevalence,
        kind.astype(np.int64),
        n,
        se,
        group,
        groups,
        series,
        series_of,
    )


class _Prevalence:
    """A `reduce` for project_many: the prevalence of every group in every saved year."""

    def __init__(self, groups: Sequence[Tuple[str, int, int]]) -> None:
        self.groups = list(groups)

    def __call__(self, results: xr.Dataset) -> Floats:
        hiv = results["p_hiv_pop"].transpose("age", "sex", "year").values
        total = results["p_total_pop"].transpose("age", "sex", "year").values
        out = np.empty((len(self.groups), hiv.shape[-1]))
        for k, (sex, a, b) in enumerate(self.groups):
            s = list(SEXES[sex])
            with np.errstate(divide="ignore", invalid="ignore"):
                out[k] = hiv[a : b + 1][:, s].sum(axis=(0, 1)) / total[a : b + 1][:, s].sum(
                    axis=(0, 1)
                )
        return out


class _WithIndicators(_Prevalence):
    """The prevalence of every group, and the table of `tessavon.indicators`."""

    def __call__(self, results: xr.Dataset) -> Tuple[Floats, Floats]:  # type: ignore[override]
        return super().__call__(results), indicators(results).to_numpy()


# ---------------------------------------------------------------------------------------
# The posterior


class _Posterior:
    """Log posterior of the fitted-scale vector z (the curve's parameters, then the log sd of
    each series), its gradient and Fisher information from the predicted prevalence."""

    def __init__(
        self,
        inputs: xr.Dataset,
        years: npt.NDArray[np.int64],
        data: _Data,
        curve: Curve,
        n_threads: int,
        seed: Optional[Callable[[Floats, npt.NDArray[np.int64]], Floats]] = None,
    ) -> None:
        self.data, self.curve, self.years, self.n_threads = data, curve, years, n_threads
        # With a seed the curve is the transmission rate and the seed gives total_rate.
        self.seed = seed
        self.base = Variants(_without_rate(inputs), [], years=years)
        self.parameters: List[Prior] = list(curve.parameters) + [
            Prior(f"sigma[{_group_name(data.groups[g])}]", 1e-4, 10.0, math.log(0.1), 1.0, log=True)
            for g in data.series
        ]
        self.p_curve = len(curve.parameters)
        bounds = np.array([p.bounds for p in self.parameters])
        self.lower, self.upper = bounds[:, 0], bounds[:, 1]
        self.mean = np.array([p.mean for p in self.parameters])
        self.prior_sd = np.array([p.sd for p in self.parameters])
        self.penalty = np.zeros((len(self.parameters),) * 2)
        if curve.penalty is not None:
            self.penalty[: self.p_curve, : self.p_curve] = curve.penalty
        self.center: Optional[Floats] = None
        if curve.center is not None:
            self.center = np.zeros(len(self.parameters))
            self.center[: self.p_curve] = curve.center
        self.saved = np.unique(data.years)
        self.column = np.searchsorted(self.saved, data.years)
        self.projections = 0

    @property
    def names(self) -> List[str]:
        return [p.name for p in self.parameters]

    def natural(self, z: Floats) -> Floats:
        return natural(tuple(self.parameters), z)

    def rates(self, z: Floats, years: Optional[npt.NDArray[np.int64]] = None) -> Floats:
        return self.curve.rate(
            self.curve.natural(z[: self.p_curve]), self.years if years is None else years
        )

    @property
    def fitted_fields(self) -> Tuple[str, ...]:
        """The inputs each draw sets."""
        return ("total_rate", "transmission_rate") if self.seed is not None else ("total_rate",)

    def changes(
        self, z: Floats, years: Optional[npt.NDArray[np.int64]] = None
    ) -> Dict[str, Floats]:
        """The inputs the curve at z sets, over `years` (default the fit's)."""
        at = self.years if years is None else years
        rate = self.rates(z, at)
        if self.seed is None:
            return {"total_rate": rate}
        return {
            "total_rate": self.seed(self.curve.natural(z[: self.p_curve]), at),
            "transmission_rate": rate,
        }

    def _variant(self, z: Floats) -> Optional[Dict[str, Floats]]:
        rate = self.rates(z)
        # A transmission rate may exceed 1 a year; an incidence rate may not.
        below = (rate < 1).all() if self.seed is None else True
        if rate.shape != self.years.shape or not (
            np.isfinite(rate).all() and (rate >= 0).all() and below
        ):
            return None
        return self.changes(z)

    def project(
        self,
        zs: Sequence[Floats],
        reduce: Callable[[xr.Dataset], Any],
        save: Optional[Sequence[int]] = None,
        fields: Optional[List[str]] = None,
        progress: Any = False,
        checks: str = "ignore",
    ) -> List[Any]:
        """`reduce` of the projection at each z (None where the curve cannot be projected).
        The search and the proposals ignore impossible results (their likelihood is -inf
        or their prevalence says it); what is returned to the user is checked."""
        changes = [self._variant(z) for z in zs]
        good = [c for c in changes if c is not None]
        self.projections += len(good)
        with warnings.catch_warnings():
            # A trial point far out may warn of unlikely inputs or results; its value says it.
            warnings.simplefilter("ignore", InputWarning)
            # The base was converted and checked once; each variant changes the curve's arrays.
            variants = self.base.with_overrides(good, validate=False)
            out = iter(
                project_many(
                    variants,
                    save=save,
                    fields=fields,
                    reduce=reduce,
                    n_threads=self.n_threads,
                    checks=checks,
                    progress=progress,
                )
                if good
                else []
            )
        return [None if c is None else next(out) for c in changes]

    def predict(self, zs: Sequence[Floats]) -> List[Optional[Floats]]:
        """The predicted prevalence of every data row at each z (None: not projectable)."""
        reduce = _Prevalence(self.data.groups)
        out = self.project(zs, reduce, save=[int(y) for y in self.saved], fields=KEEP)
        return [None if p is None else p[self.data.group, self.column] for p in out]

    def centered(self, z: Floats) -> Floats:
        """z about the penalty's center."""
        return z if self.center is None else z - self.center

    def log_prior(self, z: Floats) -> float:
        if ((z < self.lower) | (z > self.upper)).any():
            return -math.inf
        c = self.centered(z)
        return float(
            -0.5 * (((z - self.mean) / self.prior_sd) ** 2).sum() - 0.5 * c @ self.penalty @ c
        )

    def best_spread(self, z: Floats, p: Optional[Floats]) -> Floats:
        """z with the log sd of each series at its best for the prevalence `p` (the rest
        held): the spread moves no prediction, so its exact update costs no projection."""
        d = self.data
        if (
            not d.series
            or p is None
            or not (np.isfinite(p).all() and (p >= 0).all() and (p <= 1).all())
        ):
            return z
        out = z.copy()
        p = np.clip(p, 1e-12, 1 - 1e-12)
        s = d.kind == SERIES
        r = np.log(d.prevalence[s] / (1 - d.prevalence[s])) - np.log(p[s] / (1 - p[s]))
        for j in range(len(d.series)):
            rows = d.series_of[s] == j
            k = self.p_curve + j
            out[k] = _best_log_sd(
                float(rows.sum()),
                float((r[rows] ** 2).sum()),
                self.mean[k],
                self.prior_sd[k],
                self.lower[k],
                self.upper[k],
                z[k],
            )
        return out

    def log_likelihood(
        self, z: Floats, p: Optional[Floats]
    ) -> Tuple[float, Floats, Floats, Floats, Floats]:
        """The log-likelihood, its gradient in the prevalence of each row and Fisher
        information there, and its gradient and information in the series' log sd."""
        d = self.data
        k = len(d.series)
        if p is None or not (np.isfinite(p).all() and (p >= 0).all() and (p <= 1).all()):
            return -math.inf, np.zeros(len(d)), np.zeros(len(d)), np.zeros(k), np.zeros(k)
        p = np.clip(p, 1e-12, 1 - 1e-12)
        y = d.prevalence
        value = np.zeros(len(d))
        grad = np.zeros(len(d))
        info = np.zeros(len(d))
        b = d.kind == BINOMIAL
        if b.any():
            x, n = y[b] * d.n[b], d.n[b]
            yb = np.clip(y[b], 1e-300, 1.0)
            # Against the saturated fit (0 log 0 = 0): the values stay near 0.
            with np.errstate(divide="ignore", invalid="ignore"):
                value[b] = np.where(x > 0, x * np.log(p[b] / yb), 0.0) + np.where(
                    n - x > 0, (n - x) * np.log((1 - p[b]) / np.maximum(1 - y[b], 1e-300)), 0.0
                )
            grad[b] = x / p[b] - (n - x) / (1 - p[b])
            info[b] = n / (p[b] * (1 - p[b]))
        g = d.kind == NORMAL
        if g.any():
            r = (y[g] - p[g]) / d.se[g]
            value[g] = -0.5 * r**2
            grad[g] = r / d.se[g]
            info[g] = 1 / d.se[g] ** 2
        s = d.kind == SERIES
        grad_sd, info_sd = np.zeros(k), np.zeros(k)
        if s.any():
            log_sd = z[self.p_curve :][d.series_of[s]]
            sd = np.exp(log_sd)
            e = (np.log(y[s] / (1 - y[s])) - np.log(p[s] / (1 - p[s]))) / sd
            dlogit = 1 / (p[s] * (1 - p[s]))
            value[s] = -0.5 * e**2 - log_sd
            grad[s] = e / sd * dlogit
            info[s] = (dlogit / sd) ** 2
            np.add.at(grad_sd, d.series_of[s], e**2 - 1)
            np.add.at(info_sd, d.series_of[s], 2.0)
        return float(value.sum()), grad, info, grad_sd, info_sd

    def evaluate(self, z: Floats) -> _Point:
        """The log posterior at z with its gradient and Fisher information: one batch of the
        point and a forward difference per curve parameter."""
        p_c = self.p_curve
        steps = np.where(z[:p_c] + STEP > self.upper[:p_c], -STEP, STEP)
        points = [z] + [z + steps[j] * np.eye(len(z))[j] for j in range(p_c)]
        predicted = self.predict(points)
        z = self.best_spread(z, predicted[0])
        prior = self.log_prior(z)
        value, grad_p, info_p, grad_sd, info_sd = self.log_likelihood(z, predicted[0])
        total = value + prior
        if not math.isfinite(total):
            return _Point(z, -math.inf, np.zeros_like(z), np.eye(len(z)), None)
        p0 = predicted[0]
        assert p0 is not None
        jac = np.zeros((len(p0), p_c))
        for j in range(p_c):
            pj = predicted[j + 1]
            jac[:, j] = (pj - p0) / steps[j] if pj is not None else 0.0
        prior_grad = -(z - self.mean) / self.prior_sd**2 - self.penalty @ self.centered(z)
        grad = prior_grad.copy()
        grad[:p_c] += jac.T @ grad_p
        grad[p_c:] += grad_sd
        info = np.diag(1 / self.prior_sd**2) + self.penalty
        info[:p_c, :p_c] += jac.T @ (info_p[:, None] * jac)
        info[p_c:, p_c:] += np.diag(info_sd)
        return _Point(z, total, grad, info, p0)


def _best_log_sd(
    n: float, squares: float, mean: float, sd: float, lower: float, upper: float, at: float
) -> float:
    """The log sd of a series of n estimates with squared logit residuals summing to
    `squares` that maximises -n x - squares exp(-2 x) / 2 - (x - mean)^2 / (2 sd^2), within
    the bounds: Newton steps on the (concave) objective, kept inside a bracket."""

    def slope(x: float) -> float:
        return -n + squares * math.exp(-2 * x) - (x - mean) / sd**2

    if slope(lower) <= 0:
        return lower
    if slope(upper) >= 0:
        return upper
    lo, hi = lower, upper
    x = min(max(at, lower), upper)
    for _ in range(100):
        g = slope(x)
        if g > 0:
            lo = x
        else:
            hi = x
        step = g / (2 * squares * math.exp(-2 * x) + 1 / sd**2)
        nxt = x + step
        if not lo < nxt < hi:
            nxt = (lo + hi) / 2
        if abs(nxt - x) < 1e-13 * max(1.0, abs(x)):
            return nxt
        x = nxt
    return x


def _without_rate(inputs: xr.Dataset) -> xr.Dataset:
    """The inputs with a placeholder `total_rate`: the fit replaces it in every
    projection, so a missing or NaN one (as a file may hold) is no fault."""
    years = inputs["year"]
    if "total_rate" in inputs.data_vars:
        rate = inputs["total_rate"]
        if rate.dims == ("year",) and np.isfinite(rate.values).all():
            return inputs
        attrs = rate.attrs
    else:
        attrs = {}
    return inputs.assign(
        total_rate=xr.DataArray(
            np.zeros(len(years)), dims=("year",), coords={"year": years}, attrs=attrs
        )
    )


@dataclass
class _Point:
    z: Floats
    value: float
    grad: Floats
    info: Floats
    predicted: Optional[Floats]


def _free(point: _Point, lower: Floats, upper: Floats) -> npt.NDArray[np.bool_]:
    """The parameters a step may move: not at a bound the gradient pushes against."""
    tol = 1e-10 * np.maximum(1.0, upper - lower)
    free: npt.NDArray[np.bool_] = ~(
        ((point.z <= lower + tol) & (point.grad < 0))
        | ((point.z >= upper - tol) & (point.grad > 0))
    )
    return free


def _mode(post: _Posterior, z0: Floats) -> Tuple[_Point, int, bool]:
    """The posterior mode by projected Levenberg-Marquardt steps on the information."""
    point = post.evaluate(z0)
    if not math.isfinite(point.value):
        raise InputError(
            "the incidence curve at its starting values (the prior means) gives "
            "no projection the data can be compared with; give a curve whose "
            "prior means project"
        )
    damping = 1e-3
    iterations = 0
    converged = False
    while iterations < MAX_ITERATIONS:
        iterations += 1
        free = _free(point, post.lower, post.upper)
        h = point.info[np.ix_(free, free)]
        g = point.grad[free]
        decrement = float(g @ np.linalg.solve(h, g))
        if decrement < 1e-8:
            converged = True
            break
        while True:
            step = np.zeros_like(point.z)
            step[free] = np.linalg.solve(h + damping * np.diag(np.diag(h)), g)
            trial = post.evaluate(np.clip(point.z + step, post.lower, post.upper))
            if trial.value > point.value - 1e-12 * abs(point.value):
                damping = max(damping / 5, 1e-9)
                break
            damping *= 4
            if damping > 1e8:
                return point, iterations, False
        gained = trial.value - point.value
        point = trial
        if 0 <= gained < 1e-9 and damping <= 1e-6:
            converged = True
            break
    return point, iterations, converged


def _log_t(z: Floats, mean: Floats, chol: Floats) -> Floats:
    """The log density of a multivariate t (T_DOF degrees of freedom) at each row of z, up
    to a constant that depends only on the dimension."""
    d = len(mean)
    x = np.linalg.solve(chol, (z - mean).T)
    delta = np.einsum("ij,ij->j", x, x)
    return np.asarray(
        -0.5 * (T_DOF + d) * np.log1p(delta / T_DOF) - np.log(np.diag(chol)).sum(), dtype=np.float64
    )


def _log_posterior(post: _Posterior, z: Floats, progress: Any) -> Floats:
    """The log posterior at each row of z, each projected once (-inf outside the bounds)."""
    inside = ((z >= post.lower) & (z <= post.upper)).all(axis=1)
    log_p = np.full(len(z), -math.inf)
    rows = np.flatnonzero(inside)
    predicted = post.project(
        [z[i] for i in rows],
        _Prevalence(post.data.groups),
        save=[int(y) for y in post.saved],
        fields=KEEP,
        progress=progress,
    )
    for i, p in zip(rows, predicted):
        pred = None if p is None else p[post.data.group, post.column]
        log_p[i] = post.log_prior(z[i]) + post.log_likelihood(z[i], pred)[0]
    return log_p


def _weights(log_w: Floats) -> Tuple[Floats, float]:
    """Normalised importance weights, each at most sqrt(N) times their mean (truncated
    importance sampling: one draw far in a tail the proposals rarely reach cannot make the
    sample), and their effective sample size."""
    w = np.exp(log_w - log_w.max())
    w /= w.sum()
    w = np.minimum(w, 1 / math.sqrt(len(w)))
    w /= w.sum()
    return w, float(1 / (w**2).sum())


def _draws(
    post: _Posterior, mode: _Point, n: int, rng: np.random.Generator, progress: Any
) -> Tuple[Floats, Floats, npt.NDArray[np.int64], float]:
    """The proposals, their normalised importance weights, `n` resampled indices and the
    effective sample size of the weights.

    The first `n` proposals come from a t around the Laplace approximation. Where their
    effective sample size is below half of `n` (a skewed posterior, as where the data say
    little about the start of an epidemic), up to two more rounds of `n` come from a t with
    the weighted mean and covariance so far, and every proposal is weighted against the
    mixture of the rounds' densities."""
    mean, cov = mode.z, np.linalg.inv(mode.info)
    d = len(mean)
    chols: List[Floats] = []
    means: List[Floats] = []
    zs: List[Floats] = []
    log_ps: List[Floats] = []
    for _ in range(ROUNDS):
        chol: Floats = np.linalg.cholesky((cov + cov.T) / 2).astype(np.float64)
        normal = rng.standard_normal((n, d))
        scale = np.sqrt(T_DOF / rng.chisquare(T_DOF, size=n))
        zs.append(mean + (normal @ chol.T) * scale[:, None])
        log_ps.append(_log_posterior(post, zs[-1], progress))
        chols.append(chol)
        means.append(mean)
        z, log_p = np.concatenate(zs), np.concatenate(log_ps)
        if not np.isfinite(log_p).any():
            raise InputError("no posterior draw could be projected; check the curve's bounds")
        log_q = np.logaddexp.reduce([_log_t(z, m, c) for m, c in zip(means, chols)], axis=0)
        w, ess = _weights(log_p - log_q)
        if ess >= 0.5 * n:
            break
        # The weighted moments, leaning on the previous covariance while few draws count.
        mean = w @ z
        weighted = (z - mean).T @ ((z - mean) * w[:, None])
        share = ess / (ess + d)
        cov = share * weighted + (1 - share) * cov
    chosen = rng.choice(len(z), size=n, replace=True, p=w)
    return z, w, chosen.astype(np.int64), min(ess, float(n))


# ---------------------------------------------------------------------------------------
# The result


class Fit:
    """An incidence curve fitted to prevalence data (what `tessavon.fit` returns).

    `tessavon.fit` makes it; its constructor is not part of the interface.

    Attributes
    ----------
    estimates : pandas.Series
        Every parameter at the posterior mode (natural scale), by name.
    covariance : pandas.DataFrame
        The Laplace approximation's covariance (the inverse information at the mode), on
        the fitted scale (the log of a log-scale parameter).
    draws : pandas.DataFrame
        The posterior draws, one row each, a column per parameter (none with ``draws=0``).
    inputs : xarray.Dataset
        The inputs with `total_rate` from the curve at the mode (with the transmission
        form, `transmission_rate` from the curve and `total_rate` the seed).
    ess : float
        The effective sample size of the importance weights of the draws.
    iterations, projections, seconds : int, int, float
        The search's iterations, the projections of the whole fit (so far) and its time.
    converged : bool
        Whether the search for the mode converged.
    curve : Curve
        The incidence curve fitted.

    Notes
    -----
    A fit pickles (a callable `progress` is dropped) and compares equal to its unpickled
    copy: fits are equal when their curve, data, inputs, mode and draws are.
    """

    def __init__(
        self,
        post: _Posterior,
        mode: _Point,
        z: Floats,
        chosen: npt.NDArray[np.int64],
        ess: float,
        inputs: xr.Dataset,
        iterations: int,
        converged: bool,
        seconds: float,
        progress: Any,
    ) -> None:
        self._post, self._mode, self._z, self._chosen = post, mode, z, chosen
        self._progress = progress
        self.ess, self.iterations, self.converged, self.seconds = (
            ess,
            iterations,
            converged,
            seconds,
        )
        names = post.names
        self.estimates = pd.Series(
            post.natural(mode.z), index=pd.Index(names, name="parameter"), name="estimate"
        )
        self.draws = pd.DataFrame(
            np.array([post.natural(v) for v in z[chosen]]).reshape(len(chosen), len(names)),
            columns=pd.Index(names, name="parameter"),
        )
        out = inputs.copy()
        all_years = inputs["year"].values.astype(np.int64)
        for name, values in post.changes(mode.z, all_years).items():
            out[name] = xr.DataArray(
                values,
                dims=("year",),
                coords={"year": inputs["year"]},
                attrs=inputs[name].attrs if name in inputs else {},
            )
        self.inputs = out
        self._projected: Optional[Tuple[Floats, Floats, npt.NDArray[np.int64]]] = None

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        if not isinstance(state["_progress"], bool):
            state["_progress"] = False  # a callable need not pickle
        return state

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Fit):
            return NotImplemented
        a, b = self._post, other._post
        return (
            a.curve == b.curve
            and a.names == b.names
            and np.array_equal(a.years, b.years)
            and all(
                np.array_equal(
                    getattr(a.data, f.name),
                    getattr(b.data, f.name),
                    equal_nan=f.name in ("n", "se"),
                )
                if isinstance(getattr(a.data, f.name), np.ndarray)
                else getattr(a.data, f.name) == getattr(b.data, f.name)
                for f in dataclasses.fields(a.data)
            )
            and np.array_equal(self._mode.z, other._mode.z)
            and np.array_equal(self._z, other._z)
            and np.array_equal(self._chosen, other._chosen)
            and self.ess == other.ess
            and self.inputs.identical(other.inputs)
        )

    __hash__ = None  # type: ignore[assignment]

    @property
    def covariance(self) -> pd.DataFrame:
        """The Laplace approximation's covariance on the fitted scale, by parameter."""
        names = pd.Index(self._post.names, name="parameter")
        return pd.DataFrame(np.linalg.inv(self._mode.info), index=names, columns=names)

    def _need_draws(self, what: str) -> None:
        if not len(self._chosen):
            raise InputError(
                f"this fit has no draws (draws=0), and {what} needs them: fit "
                "again with draws=1000 and start=this fit (the search then "
                "starts at its mode)"
            )

    @property
    def projections(self) -> int:
        """The projections the fit has made so far (the search, the draws, the bands)."""
        return self._post.projections

    @property
    def curve(self) -> Curve:
        """The incidence curve fitted."""
        return self._post.curve

    def intervals(self, level: float = 0.95) -> pd.DataFrame:
        """The central posterior interval of every parameter, from the draws (without
        draws, from the Laplace approximation: normal on the fitted scale, its median the
        mode).

        Parameters
        ----------
        level : float, default 0.95
            The posterior probability within each interval, strictly between 0 and 1.

        Returns
        -------
        pandas.DataFrame
            One row per parameter (natural scale), columns `lower`, `median` and `upper`.

        Raises
        ------
        ValueError
            `level` is not strictly between 0 and 1.
        """
        if not 0 < level < 1:
            raise InputError(f"level is {level!r}; it must lie strictly between 0 and 1")
        if not len(self._chosen):
            zq = NormalDist().inv_cdf((1 + level) / 2)
            sd = np.sqrt(np.diag(self.covariance.to_numpy()))
            z = self._mode.z
            q = np.array([self._post.natural(z + k * zq * sd) for k in (-1, 0, 1)])
            return pd.DataFrame(
                q.T, index=self.draws.columns, columns=pd.Index(["lower", "median", "upper"])
            )
        q = np.quantile(self.draws.to_numpy(), [(1 - level) / 2, 0.5, (1 + level) / 2], axis=0)
        return pd.DataFrame(
            q.T, index=self.draws.columns, columns=pd.Index(["lower", "median", "upper"])
        )

    def _project_draws(self) -> Tuple[Floats, Floats, npt.NDArray[np.int64]]:
        """The prevalence of each data group and the indicators of each distinct draw (by
        year), and the distinct draw of each draw."""
        self._need_draws("a band")
        if self._projected is None:
            unique, inverse = np.unique(self._chosen, return_inverse=True)
            out = self._post.project(
                [self._z[i] for i in unique],
                _WithIndicators(self._post.data.groups),
                fields=list(NEEDED),
                progress=self._progress,
                checks="warn",
            )
            prevalence = np.array([o[0] for o in out])
            table = np.array([o[1] for o in out])
            self._projected = prevalence, table, inverse.astype(np.int64)
        return self._projected

    def indicators(self, quantiles: Sequence[float] = (0.025, 0.5, 0.975)) -> pd.DataFrame:
        """Quantiles over the draws of every indicator of `tessavon.indicators`, by year.

        The distinct draws are projected once, on the first call of this or `prevalence`.

        Parameters
        ----------
        quantiles : sequence of float, default (0.025, 0.5, 0.975)
            The quantiles, each from 0 to 1.

        Returns
        -------
        pandas.DataFrame
            Indexed by `year` (the projection years), columns (indicator, quantile), in the
            units of `tessavon.indicators`; NaN where an indicator has no value in a year
            (as in the first year). Its CSV file has two header rows: read it back with
            ``pandas.read_csv(path, header=[0, 1], index_col=0)``.

        Raises
        ------
        ValueError
            `quantiles` is empty or one lies outside 0 to 1.
        """
        _, table, inverse = self._project_draws()
        return self._by_year(table[inverse], quantiles, [i.name for i in INDICATORS], "indicator")

    def prevalence(self, quantiles: Sequence[float] = (0.025, 0.5, 0.975)) -> pd.DataFrame:
        """Quantiles over the draws of the prevalence of each group of the data, by year.

        A group is the sex and ages of rows of the data (as ``"female 15-49"``). The
        distinct draws are projected once, on the first call of this or `indicators`.

        Parameters
        ----------
        quantiles : sequence of float, default (0.025, 0.5, 0.975)
            The quantiles, each from 0 to 1.

        Returns
        -------
        pandas.DataFrame
            Indexed by `year` (the projection years), columns (group, quantile); values are
            fractions from 0 to 1.

        Raises
        ------
        ValueError
            `quantiles` is empty or one lies outside 0 to 1.
        """
        prevalence, _, inverse = self._project_draws()
        return self._by_year(
            prevalence[inverse].transpose(0, 2, 1),
            quantiles,
            [_group_name(g) for g in self._post.data.groups],
            "group",
        )

    def _by_year(
        self, values: Floats, quantiles: Sequence[float], names: List[str], level: str
    ) -> pd.DataFrame:
        """Quantiles over the draws of `values` [draw, year, column], by year, with columns
        (column name, quantile); a ValueError where a quantile is not from 0 to 1."""
        qs = _quantiles(quantiles)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN years (the first)
            found = np.nanquantile(values, qs, axis=0)  # (quantile, year, column)
        columns = pd.MultiIndex.from_product([names, qs.tolist()], names=[level, "quantile"])
        data = found.transpose(1, 2, 0).reshape(len(self._post.years), -1)
        return pd.DataFrame(data, index=pd.Index(self._post.years, name="year"), columns=columns)

    def scenarios(
        self,
        scenarios: Mapping[str, Mapping[str, Any]],
        *,
        reference: Optional[str] = None,
        years: Optional[Sequence[int]] = None,
        quantiles: Sequence[float] = (0.025, 0.5, 0.975),
    ) -> Scenarios:
        """Project scenarios at every posterior draw: bands on every indicator, and the
        differences from a reference draw by draw (infections and deaths averted).

        Each distinct draw is projected once per scenario; quantiles are taken over the
        resampled draws, duplicates included (a draw drawn three times weighs three times).

        Parameters
        ----------
        scenarios : mapping of str to mapping
            For each scenario, by name, the inputs it changes, as `Variants` takes them (a
            field name to a number, an array over the fit's years or a DataArray); ``{}``
            keeps the inputs as fitted. The inputs the fit draws (`total_rate`, and
            `transmission_rate` with the transmission form) cannot be changed.
            `tessavon.hold_treatment` and `tessavon.scale_up_treatment` make treatment
            futures.
        reference : str, optional
            The scenario the differences are taken against (default the first).
        years : sequence of int, optional
            The years shown (default the fit's); cumulative columns sum from the first.
        quantiles : sequence of float, default (0.025, 0.5, 0.975)
            The quantiles, each from 0 to 1.

        Returns
        -------
        tessavon.Scenarios
            `indicators` and `differences` (DataFrames by year, columns (scenario,
            indicator, quantile)), `plot(path)`.

        Raises
        ------
        InputError
            No scenario, a scenario that is no mapping or changes a drawn input, a change
            its field refuses (named with the scenario), an unknown `reference`, a year
            outside the fit's, a quantile outside 0 to 1.
        """
        return run_scenarios(self, scenarios, reference, years, _quantiles(quantiles))

    def incidence(self, quantiles: Sequence[float] = (0.025, 0.5, 0.975)) -> pd.DataFrame:
        """Quantiles over the draws of the fitted curve, by year (no projection needed):
        `total_rate`, or `transmission_rate` with the transmission form.

        Parameters
        ----------
        quantiles : sequence of float, default (0.025, 0.5, 0.975)
            The quantiles, each from 0 to 1.

        Returns
        -------
        pandas.DataFrame
            Indexed by `year` (the projection years), a column per quantile: infections
            per year per HIV-negative adult (with the transmission form, per HIV-negative
            adult for each adult living with HIV per adult).

        Raises
        ------
        ValueError
            `quantiles` is empty or one lies outside 0 to 1.
        """
        qs = _quantiles(quantiles)
        self._need_draws("a band")
        rates = np.array([self._post.rates(z) for z in self._z[self._chosen]])
        return pd.DataFrame(
            np.quantile(rates, qs, axis=0).T,
            index=pd.Index(self._post.years, name="year"),
            columns=pd.Index(qs.tolist(), name="quantile"),
        )

    def data_intervals(self, level: float = 0.95) -> pd.DataFrame:
        """The data with the interval each row's likelihood gives it.

        Rows with `n` or `se` get the normal approximation, ``prevalence ± z sd``, clipped
        to 0 to 1; estimates of a series get the interval of the logit-normal with the
        series' sd at the posterior mode.

        Parameters
        ----------
        level : float, default 0.95
            The probability within each interval, strictly between 0 and 1.

        Returns
        -------
        pandas.DataFrame
            One row per data row, in the data's order: `year`, `group`, `prevalence`,
            `lower`, `upper` (fractions), `likelihood` (its name) and `fitted` (the
            prevalence predicted at the posterior mode).

        Raises
        ------
        ValueError
            `level` is not strictly between 0 and 1.
        """
        if not 0 < level < 1:
            raise InputError(f"level is {level!r}; it must lie strictly between 0 and 1")
        d = self._post.data
        zq = NormalDist().inv_cdf((1 + level) / 2)
        y = d.prevalence
        half = np.where(
            d.kind == BINOMIAL,
            zq * np.sqrt(y * (1 - y) / np.where(np.isnan(d.n), 1.0, d.n)),
            zq * np.where(np.isnan(d.se), 0.0, d.se),
        )
        lower, upper = np.clip(y - half, 0, 1), np.clip(y + half, 0, 1)
        s = d.kind == SERIES
        if s.any():
            sd = np.exp(self._mode.z[self._post.p_curve :])[d.series_of[s]]
            logit = np.log(y[s] / (1 - y[s]))
            lower[s] = 1 / (1 + np.exp(-(logit - zq * sd)))
            upper[s] = 1 / (1 + np.exp(-(logit + zq * sd)))
        return pd.DataFrame(
            {
                "year": d.years,
                "group": [_group_name(d.groups[g]) for g in d.group],
                "prevalence": y,
                "lower": lower,
                "upper": upper,
                "likelihood": [LIKELIHOODS[int(k)] for k in d.kind],
                "fitted": self._mode.predicted,
            }
        )

    def summary(self) -> str:
        """The fit in a few lines.

        Returns
        -------
        str
            The curve, the data, the search and the draws, then a line per parameter with
            its estimate and 95 % interval (natural scale).
        """
        d = self._post.data
        kinds = ", ".join(
            f"{int((d.kind == k).sum())} {LIKELIHOODS[k]}"
            for k in LIKELIHOODS
            if (d.kind == k).any()
        )
        iv = self.intervals()
        lines = [
            f"incidence curve: {self.curve.name}, {self.curve.future()}",
            f"data: {len(d)} rows ({kinds}), {len(d.groups)} group(s): "
            f"{', '.join(_group_name(g) for g in d.groups)}",
            f"log posterior at the mode: {self._mode.value:.3f}; "
            f"{self.iterations} iterations ({'converged' if self.converged else 'stopped'}),"
            f" {self.projections} projections in {self.seconds:.2f} s",
            f"{len(self.draws)} draws, effective sample size {self.ess:.0f}"
            if len(self.draws)
            else "no draws: intervals from the Laplace approximation",
            f"{'parameter':<22} {'estimate':>12} {'2.5 %':>12} {'97.5 %':>12}",
        ]
        for name in self.estimates.index:
            lines.append(
                f"{name:<22} {self.estimates[name]:12.6g} {iv.loc[name, 'lower']:12.6g}"
                f" {iv.loc[name, 'upper']:12.6g}"
            )
        return "\n".join(lines)

    def __repr__(self) -> str:
        return (
            f"<tessavon.Fit: {self.curve.name}, {len(self.estimates)} parameters, "
            f"{len(self.draws)} draws>"
        )

    def plot(self, path: Optional[str] = None) -> Figure:
        """The fitted prevalence with its 95 % band against the data and their intervals,
        and the incidence with its band, as one figure (needs matplotlib).

        The first call projects the draws (see `prevalence`).

        Parameters
        ----------
        path : str, optional
            Where to write the figure (the format follows the suffix).

        Returns
        -------
        matplotlib.figure.Figure
            The figure, without pyplot.

        Raises
        ------
        ImportError
            matplotlib is not installed.
        ValueError
            `path` names a format matplotlib does not write.
        """
        fitted = "transmission_rate" if self._post.seed is not None else "total_rate"
        return plot_fit(self, path, curve_input=fitted)


# ---------------------------------------------------------------------------------------
# fit


def _curve(incidence: CurveChoice, years: npt.NDArray[np.int64], data: _Data) -> Curve:
    if isinstance(incidence, Curve):
        return incidence
    first, last = int(data.years.min()), int(data.years.max())
    if isinstance(incidence, Spline):
        return spline(years, first, last, incidence)
    if incidence == "spline":
        return spline(years, first, last)
    if incidence == "double_logistic":
        return double_logistic()
    if incidence == "late_change":
        return late_change()
    raise InputError(
        f"incidence is {incidence!r}; it must be 'spline', 'double_logistic', "
        "'late_change', 'transmission', a tessavon.Spline, a tessavon.Transmission "
        "or a tessavon.Curve"
    )


def _transmission_form(
    incidence: CurveChoice, years: npt.NDArray[np.int64], data: _Data
) -> Optional[Tuple[Curve, Callable[[Floats, npt.NDArray[np.int64]], Floats]]]:
    """The curve of the transmission rate and the seed's `total_rate` by year, where
    `incidence` asks for the transmission form (else None)."""
    if isinstance(incidence, Transmission):
        settings = incidence
    elif isinstance(incidence, str) and incidence == "transmission":
        settings = Transmission()
    else:
        return None
    first, last = int(data.years.min()), int(data.years.max())
    start = transmission_start(years, first, settings)
    # A partial, not a closure: a fit of this form pickles.
    seed = functools.partial(transmission_seed, start=start, settings=settings)
    return transmission(years, first, last, settings), seed


def _followed(curve: Curve, data: _Data, after: Optional[After]) -> Curve:
    """`curve` followed up to the last data year (whatever fit it came from) and after it
    as `after` (default: the curve's own) says."""
    changes: Dict[str, Any] = {"until": int(data.years.max())}
    if after is not None:
        changes["after"] = check_after(after)
    return dataclasses.replace(curve, **changes)


def _rate_problem(rate: Floats, years: npt.NDArray[np.int64]) -> Optional[str]:
    """What is wrong with a curve's `rate` over `years`, in words with the values (None:
    nothing)."""
    n = len(years)
    span = f"{years[0]}-{years[-1]}"
    if rate.ndim == 0:
        return (
            f"returns a scalar ({_shown(rate[()])}), not a rate for each of the {n} "
            f"projection years {span}"
        )
    if rate.shape != years.shape:
        return (
            f"returns an array of shape {rate.shape}, not one rate for each of the {n} "
            f"projection years {span} (shape ({n},))"
        )

    def first(bad: npt.NDArray[np.bool_]) -> str:
        i = np.flatnonzero(bad)
        more = f" (and {len(i) - 1} more years)" if len(i) > 1 else ""
        return f"{_shown(rate[i[0]])} in {years[i[0]]}{more}"

    if not np.isfinite(rate).all():
        return f"returns {first(~np.isfinite(rate))}: a rate must be a finite number"
    if (rate < 0).any():
        return f"returns {first(rate < 0)}: a rate cannot be negative"
    if (rate >= 1).any():
        hint = (
            f" (a percent? {_shown(rate.max() / 100)}, not {_shown(rate.max())})"
            if rate.max() <= 100
            else ""
        )
        return (
            f"returns {first(rate >= 1)}: a rate is infections a year per HIV-negative "
            f"adult, below 1{hint}"
        )
    return None


def _start_point(post: _Posterior, start: Any) -> Floats:
    """The fitted-scale point a search from `start` (a Fit, or estimates by name) begins
    at: its values where it names this fit's parameters, the prior means elsewhere."""
    z0 = np.clip(post.mean, post.lower, post.upper)
    if start is None:
        return z0
    exact: Dict[str, float] = {}
    if isinstance(start, Fit):
        # Its mode on the fitted scale: no round trip through the natural scale.
        exact = dict(zip(start._post.names, start._mode.z.tolist()))
        given = start.estimates
    elif isinstance(start, (pd.Series, dict)):
        given = pd.Series(start, dtype=np.float64)
    else:
        raise TypeError(
            f"start must be a tessavon.Fit or its estimates (a pandas.Series by "
            f"parameter name), got {type(start).__name__}"
        )
    names = post.names
    shared = [n for n in given.index if n in names]
    if not shared:
        raise InputError(
            f"start names none of this fit's parameters ({', '.join(names[:3])}"
            f"{', ...' if len(names) > 3 else ''}); give the incidence= of the fit "
            "it comes from"
        )
    for name in shared:
        j = names.index(name)
        p = post.parameters[j]
        value = float(given[name])
        if not math.isfinite(value) or (p.log and value <= 0):
            raise InputError(f"start gives {name} = {_shown(value)}, not a value it can take")
        at = exact[name] if name in exact else (math.log(value) if p.log else value)
        z0[j] = min(max(at, post.lower[j]), post.upper[j])
    return z0


def fit(
    inputs: xr.Dataset,
    data: pd.DataFrame,
    *,
    incidence: CurveChoice = "spline",
    years: Optional[Sequence[int]] = None,
    draws: int = 1000,
    n_threads: int = 0,
    progress: Any = False,
    seed: Optional[int] = None,
    after: Optional[After] = None,
    start: Optional[Union[Fit, pd.Series[float]]] = None,
) -> Fit:
    """Fit the adult incidence (`total_rate`) to prevalence data.

    Parameters
    ----------
    inputs : xarray.Dataset
        A full input Dataset (as `example_inputs()` returns); its `total_rate` is replaced
        by the curve (it may be missing or NaN).
    data : pandas.DataFrame
        One row per observation: `year`, `prevalence` (a fraction) and `n` (a survey's
        sample size: binomial), `se` (a standard error: normal) or neither (an estimate of a
        series: logit-normal, its variance fitted); optionally `sex` ("both", "male",
        "female"; default "both"), `age_min` and `age_max` (default 15 and 49; an `age_max`
        of None means every age to 80+). A column of another name is refused where it looks
        like one of these (``Sex``, ``N``, ``age_from``), and otherwise ignored with a
        warning.
    incidence : "spline", "double_logistic", "late_change", "transmission", Spline, \
Transmission or Curve
        The curve (see docs/fitting.md): a `Spline` sets the spline's knots and smoothness,
        `tessavon.curves.late_change(year)` changes the year of the late change (2010).
        "transmission" (or a `Transmission`, its settings) fits the transmission rate
        (`transmission_rate`) instead, seeded by a pulse of `total_rate`: incidence then
        follows the epidemic, and treatment prevents infections (docs/fitting.md).
    years : sequence of int, optional
        The projection years (default: the inputs' years).
    draws : int
        Posterior draws (importance-resampled from a t around the Laplace approximation);
        0: the mode and its Laplace approximation only (no bands; see `Fit.intervals`).
    n_threads : int
        Threads of each batch of projections (0: one per core).
    progress : bool or callable
        Show the progress of the draws' projections, as `project_many` does.
    seed : int, optional
        Seed of the draws: the same seed gives the same fit.
    after : "hold", "trend", "decline" or float, optional
        The incidence after the last data year, for the curve chosen (default: the curve's
        own `after`, "hold" for the built-in ones): see `tessavon.Curve`.
    start : Fit or pandas.Series, optional
        Where the search for the mode begins: an earlier fit (its estimates) or estimates
        by parameter name; parameters it does not name begin at their prior means. A warm
        start finds the same mode in fewer projections.

    Returns
    -------
    Fit

    Warns
    -----
    FitWarning
        A parameter at a bound, a posterior as wide as its prior, an effective sample size
        below 10 % of `draws`, a search that did not converge; a projected incidence that
        leaves the data years' range by more than a factor 2; years before the data that
        the data do not determine; a data column that is not read.
    """
    began = time.perf_counter()
    if not isinstance(inputs, xr.Dataset):
        raise TypeError(
            f"inputs must be an xarray.Dataset of every input, got {type(inputs).__name__}"
        )
    if isinstance(draws, (bool, np.bool_)) or not isinstance(draws, (int, np.integer)) or draws < 0:
        raise InputError(f"draws is {draws!r}; it must be a whole number, 0 or more")
    n_threads = thread_count(n_threads)
    proj_years = projection_years(inputs, years)
    parsed = read_data(data, proj_years)
    form = _transmission_form(incidence, proj_years, parsed)
    curve, seed_rate = form if form is not None else (_curve(incidence, proj_years, parsed), None)
    curve = _followed(curve, parsed, after)
    post = _Posterior(inputs, proj_years, parsed, curve, n_threads, seed_rate)
    z0 = _start_point(post, start)
    # A transmission rate may exceed 1 a year; an incidence rate may not.
    problem = _rate_problem(post.rates(z0), proj_years) if seed_rate is None else None
    if problem is not None:
        raise InputError(f"the incidence curve {curve.name!r} at its starting values {problem}")
    rng = np.random.default_rng(seed)
    try:
        mode, iterations, converged = _mode(post, z0)
        if draws:
            z, weights, chosen, ess = _draws(post, mode, int(draws), rng, progress)
        else:
            z, weights = mode.z[None, :], np.ones(1)
            chosen, ess = np.zeros(0, dtype=np.int64), 0.0
        result = Fit(
            post,
            mode,
            z,
            chosen,
            ess,
            inputs,
            iterations,
            converged,
            time.perf_counter() - began,
            progress,
        )
        _warn(result, post, mode, z, weights, int(draws))
    except np.linalg.LinAlgError:
        raise InputError(
            "the fit's information matrix is singular: the curve's penalty or "
            "priors are far stronger than the data (or its parameters are not "
            "determined at all); give a weaker penalty (a larger smoothness), "
            "wider priors or more data"
        ) from None
    return result


def _warn(
    result: Fit, post: _Posterior, mode: _Point, z: Floats, weights: Floats, draws: int
) -> None:
    if not result.converged:
        warnings.warn(
            FitWarning(
                f"the search for the posterior mode stopped after "
                f"{result.iterations} iterations without converging; the "
                "estimates may not be the mode"
            ),
            stacklevel=3,
        )
    span = post.upper - post.lower
    for j, p in enumerate(post.parameters):
        at = mode.z[j]
        if min(at - post.lower[j], post.upper[j] - at) <= 1e-6 * span[j]:
            side = "lower" if at - post.lower[j] <= post.upper[j] - at else "upper"
            warnings.warn(
                FitWarning(
                    f"parameter {p.name} is {result.estimates[p.name]:.6g}, at its {side} bound: "
                    "the data do not hold it within its bounds; give data that determine it, "
                    "another prior or wider bounds"
                ),
                stacklevel=3,
            )
    sds: Optional[Floats] = None
    if not draws:
        sds = np.sqrt(np.diag(result.covariance.to_numpy()))
    elif (weights > 0).sum() > 1:
        # Weighted over every proposal: steadier than over the resampled draws.
        mean = weights @ z
        sds = np.sqrt(np.maximum(weights @ (z - mean) ** 2, 0.0))
    if sds is not None:
        for j, p in enumerate(post.parameters):
            if sds[j] >= 0.8 * p.sd:
                warnings.warn(
                    FitWarning(
                        f"the posterior of {p.name} is as wide as its prior (sd {sds[j]:.3g} "
                        f"against {p.sd:.3g}{' on the log scale' if p.log else ''}): the data say "
                        "little about it, and its interval is the prior's"
                    ),
                    stacklevel=3,
                )
    _warn_future(result, post, mode, draws)
    if draws and result.ess < 0.1 * draws:
        warnings.warn(
            FitWarning(
                f"the effective sample size of the draws is {result.ess:.0f} of {draws} "
                f"({100 * result.ess / draws:.1f} %): the Laplace approximation fits the "
                "posterior poorly, and the bands are rough; more draws, or data that determine "
                "the parameters better, help"
            ),
            stacklevel=3,
        )


def _warn_future(result: Fit, post: _Posterior, mode: _Point, draws: int) -> None:
    """Warn where the incidence before or after the data rests on the curve, not the data:
    a band before the first data year wider than a factor `UNDETERMINED`, a median after
    the last leaving the data years' range by more than a factor `BEYOND`."""
    if post.seed is not None:
        return  # the curve is the transmission rate, not the incidence
    years = post.years
    first, last = int(post.data.years.min()), int(post.data.years.max())
    if draws:
        zs = result._z[result._chosen]
    else:
        # No draws: the Laplace approximation, which costs no projection (its own seed, so
        # that the warnings do not depend on the user's).
        chol = np.linalg.cholesky(result.covariance.to_numpy())
        normal = np.random.default_rng(0).standard_normal((400, len(mode.z)))
        zs = np.clip(mode.z + normal @ chol.T, post.lower, post.upper)
    rates = np.array([post.rates(z) for z in zs])
    median = np.median(rates, axis=0)
    seen = (years >= first) & (years <= last)
    lo, hi = median[seen].min(), median[seen].max()
    if not hi > 0:
        return  # no epidemic in the data years: no range to leave
    later = np.flatnonzero((years > last) & ((median > BEYOND * hi) | (median < lo / BEYOND)))
    if len(later):
        i = later[0]
        warnings.warn(
            FitWarning(
                f"the projected incidence (median) leaves the range of the data years {first}-"
                f"{last} ({lo:.3g} to {hi:.3g} a year) by more than a factor {BEYOND:g}: "
                f"{median[i]:.3g} in {years[i]}, the curve {post.curve.future()}; those years rest "
                "on the curve, not on data: after='hold' or 'decline' keeps them near the data"
            ),
            stacklevel=4,
        )
    # Before the data: the years of an epidemic well under way (a median of at least half
    # its largest in the data years); the take-off itself is always uncertain.
    before = np.flatnonzero((years < first) & (median >= 0.5 * hi))
    if len(before):
        low, high = np.quantile(rates[:, before], [0.025, 0.975], axis=0)
        with np.errstate(divide="ignore"):
            width = np.where(low > 0, high / np.maximum(low, 1e-300), np.inf)
        widest = int(np.argmax(width))
        if width[widest] > UNDETERMINED:
            year = int(years[before[widest]])
            warnings.warn(
                FitWarning(
                    f"the data begin in {first}: the incidence before then rests on the prior and "
                    f"the curve's smoothness, not on data (its 95 % band in {year} is "
                    f"{low[widest]:.3g} to {high[widest]:.3g} a year, a factor "
                    f"{min(width[widest], 1e9):.3g}); the bands "
                    f"before {first} are the prior's: give earlier data, or a start year from "
                    "what is known (Spline(start=...))"
                ),
                stacklevel=4,
            )


def _quantiles(quantiles: Sequence[float]) -> Floats:
    """`quantiles` as an array, or a ValueError naming them where one is not from 0 to 1."""
    qs = np.asarray(quantiles, dtype=np.float64).ravel()
    if len(qs) == 0 or not ((qs >= 0) & (qs <= 1)).all():
        raise InputError(f"quantiles are {list(quantiles)}; each must lie from 0 to 1")
    return qs


if TYPE_CHECKING:
    Incidence = CurveChoice


def __getattr__(name: str) -> object:
    # The old name of `CurveChoice`, kept for one release: `Incidence` is also a record.
    if name == "Incidence":
        warnings.warn(
            "tessavon.fit.Incidence is deprecated; use tessavon.fit.CurveChoice",
            DeprecationWarning,
            stacklevel=2,
        )
        return CurveChoice
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
