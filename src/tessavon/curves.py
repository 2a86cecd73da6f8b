"""Incidence curves that `tessavon.fit` fits: `total_rate` by year from a few parameters.

A `Curve` is a function `(params, years) -> total_rate` with its parameters declared: a name,
bounds and a normal prior each (on the log scale for a positive parameter), and optionally a
smoothness penalty over them. These are built in:

- `double_logistic()`: ``peak``, ``t_peak``, ``rise`` and ``decline``, where ``peak`` is the
  curve's maximum and ``t_peak`` its year;
- `late_change(year)`: the double logistic times ``exp(-change * (t - year))`` after `year`,
  for a decline that quickens (or slows) late in the epidemic;
- `transmission(years, first_data_year, last_data_year)`: the transmission rate (not the
  incidence) as a spline on its log, held at its last value after the data; `fit` seeds
  the epidemic with a pulse of `total_rate` (`Transmission` holds the settings);
- `spline(years, first_data_year, last_data_year)`: log incidence piecewise linear between
  knots every few years from a start year to the last data year, with a second-order
  random-walk penalty on the knots (each change of slope is normal with sd ``smoothness``);
  no infections before the start, from where it rises out of one infection a year per
  million adults; as its own trend, the last slope carried on after the last knot (but not
  above the highest knot).

What a curve does after the last data year is its `after`: ``"hold"`` (the default: the
last data year's rate), ``"trend"`` (the curve's own continuation), ``"decline"`` (the
last rate falling by `DECLINE` a year on the log scale) or a rate of decline of one's own.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from tessavon.exceptions import InputError

__all__ = [
    "DECLINE",
    "Curve",
    "Prior",
    "Spline",
    "Transmission",
    "double_logistic",
    "late_change",
    "spline",
    "transmission",
    "transmission_seed",
    "transmission_start",
]

# numpy's generic alias is no type at run time, which the stub check refuses.
if TYPE_CHECKING:
    Floats = npt.NDArray[np.float64]
else:
    Floats = np.ndarray
After = Union[str, float]

# The yearly decline (log scale) of after="decline": new HIV infections worldwide fell by
# 39 % from 2010 to 2023 (UNAIDS, Global AIDS Update 2024), about 4 % a year.
DECLINE = 0.04
AFTER = ("hold", "trend", "decline")
# The spline's rate at its start year: one infection a year per million adults.
START_RATE = 1e-6
# The spline's smoothness below which its penalty swamps the data (and the fit's
# linear algebra): a straight line in log is then all it can be.
MIN_SMOOTHNESS = 1e-3


def check_after(after: Any) -> After:
    """`after` as given, or an InputError saying what it may be."""
    if isinstance(after, str):
        if after in AFTER:
            return after
    elif (
        isinstance(after, (int, float, np.integer, np.floating))
        and not isinstance(after, (bool, np.bool_))
        and math.isfinite(after)
        and 0 <= after <= 1
    ):
        return float(after)
    raise InputError(
        f"after is {after!r}; it must be 'hold', 'trend', 'decline' or a yearly "
        "rate of decline from 0 to 1 (log scale: 0.05 is about 5 % a year)"
    )


@dataclass(frozen=True)
class Prior:
    """One parameter of a `Curve`: its bounds and a normal prior.

    The arguments are kept as attributes of the same names (the record is frozen).

    Parameters
    ----------
    name : str
        The parameter's name (a column of `Fit.draws`).
    lower, upper : float
        The bounds, on the natural scale; the prior is truncated to them.
    mean, sd : float
        The normal prior, on the log scale when `log` (then `mean` is the log of the
        prior's median and `sd` a log-scale sd).
    log : bool, default False
        The parameter is positive and is fitted, and its prior set, on the log scale.

    Attributes
    ----------
    bounds : (float, float)
        `lower` and `upper` on the fitted scale (their logs when `log`).

    Raises
    ------
    ValueError
        `name` is empty; `lower` is not below `upper`; `log` with a `lower` not above 0;
        `mean` not finite or `sd` not positive and finite; `mean` outside the bounds (on
        the fitted scale).
    """

    name: str
    lower: float
    upper: float
    mean: float
    sd: float
    log: bool = False

    def __post_init__(self) -> None:
        if not self.name or not isinstance(self.name, str):
            raise InputError("a Prior needs a name")
        if not self.lower < self.upper:
            raise InputError(
                f"parameter {self.name}: lower ({self.lower}) must be below upper ({self.upper})"
            )
        if self.log and self.lower <= 0:
            raise InputError(
                f"parameter {self.name}: a log-scale parameter needs a positive "
                f"lower bound, got {self.lower}"
            )
        if not (math.isfinite(self.mean) and self.sd > 0 and math.isfinite(self.sd)):
            raise InputError(
                f"parameter {self.name}: the prior needs a finite mean and a "
                f"positive sd, got mean {self.mean}, sd {self.sd}"
            )
        if not self.bounds[0] <= self.mean <= self.bounds[1]:
            raise InputError(
                f"parameter {self.name}: the prior mean {self.mean} lies outside "
                f"the bounds {self.bounds[0]:g} to {self.bounds[1]:g}"
                f"{' (on the log scale)' if self.log else ''}"
            )

    @property
    def bounds(self) -> Tuple[float, float]:
        """The bounds on the fitted scale (log for a log-scale parameter)."""
        if self.log:
            return math.log(self.lower), math.log(self.upper)
        return float(self.lower), float(self.upper)


@dataclass(frozen=True, eq=False)
class Curve:
    """An incidence curve: `function(params, years)` gives `total_rate` in each year.

    The arguments are kept as attributes of the same names (the record is frozen;
    `parameters` as a tuple, `penalty` as a float64 array).

    Parameters
    ----------
    function : callable
        ``(params, years) -> total_rate``: `params` the parameter values in the order of
        `parameters` (natural scale, a 1-D float array), `years` the projection years (int
        array); returns the rate in each year (infections per year per HIV-negative adult),
        an array of the shape of `years`, finite and from 0 to below 1.
    parameters : sequence of Prior
        The parameters, their bounds and priors; the names must differ.
    penalty : array of shape (P, P), optional
        A symmetric positive semi-definite matrix over the P fitted-scale parameters: the
        log prior gains ``-(z - center)' penalty (z - center) / 2`` (a smoothness penalty).
    name : str, default "custom"
        Shown in `Fit.summary()`.
    after : "hold", "trend", "decline" or float, default "hold"
        The rate after `until`: the rate of `until` held; `function`'s own ("trend"); the
        rate of `until` falling by `DECLINE` a year ("decline") or by a given yearly rate
        from 0 to 1, on the log scale (``rate[until] * exp(-after * (t - until))``).
    until : int, optional
        The last year `function` is followed as it stands; `tessavon.fit` sets it to the
        last year of its data. None: `function` in every year, whatever `after`.
    center : array of shape (P,), optional
        The point the penalty is taken about (default 0).

    Attributes
    ----------
    names : tuple of str
        The parameter names, in order.

    Raises
    ------
    TypeError
        `parameters` is empty or holds something other than `Prior`; `function` is not
        callable.
    ValueError
        A parameter name is given twice; `penalty` is not a symmetric (P, P) matrix;
        `center` is not P finite numbers; `after` is none of its forms.

    Notes
    -----
    Curves compare equal when their function, parameters, penalty, name and future do; a
    curve pickles when its function does (the built-in ones do).
    """

    function: Callable[[Floats, npt.NDArray[np.int64]], npt.ArrayLike]
    parameters: Tuple[Prior, ...]
    penalty: Optional[Floats] = None
    name: str = "custom"
    after: After = "hold"
    until: Optional[int] = None
    center: Optional[Floats] = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "parameters", tuple(self.parameters))
        if not self.parameters or not all(isinstance(p, Prior) for p in self.parameters):
            raise TypeError("a Curve needs its parameters as a sequence of tessavon.Prior")
        names = [p.name for p in self.parameters]
        twice = [n for n in names if names.count(n) > 1]
        if twice:
            raise InputError(f"a Curve names parameter {twice[0]!r} twice")
        if not callable(self.function):
            raise TypeError("a Curve's function must be callable as (params, years)")
        if self.penalty is not None:
            p = np.asarray(self.penalty, dtype=np.float64)
            if p.shape != (len(names), len(names)) or not np.allclose(p, p.T):
                raise InputError(
                    f"a Curve's penalty must be a symmetric {len(names)} x {len(names)} matrix"
                )
            object.__setattr__(self, "penalty", p)
        if self.center is not None:
            c = np.asarray(self.center, dtype=np.float64)
            if c.shape != (len(names),) or not np.isfinite(c).all():
                raise InputError(f"a Curve's center must be {len(names)} finite numbers")
            object.__setattr__(self, "center", c)
        object.__setattr__(self, "after", check_after(self.after))
        if self.until is not None:
            object.__setattr__(self, "until", int(self.until))

    def _key(self) -> Tuple[Any, ...]:
        arrays = tuple(None if a is None else a.tobytes() for a in (self.penalty, self.center))
        return self.function, self.parameters, self.name, self.after, self.until, arrays

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Curve):
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self) -> int:
        return hash((self.parameters, self.name, self.after, self.until))

    @property
    def names(self) -> Tuple[str, ...]:
        """The parameter names, in order."""
        return tuple(p.name for p in self.parameters)

    def natural(self, z: Floats) -> Floats:
        """Prior values on their natural scale from the fitted scale.

        Parameters
        ----------
        z : array of shape (P,)
            The values on the fitted scale (the log of a log-scale parameter), in the order
            of `parameters`.

        Returns
        -------
        numpy.ndarray of shape (P,)
            The values on the natural scale, clipped to each parameter's bounds.
        """
        return natural(self.parameters, z)

    def fitted(self, values: Floats) -> Floats:
        """Prior values on the fitted scale from their natural scale.

        Parameters
        ----------
        values : array of shape (P,)
            The values on the natural scale, in the order of `parameters`.

        Returns
        -------
        numpy.ndarray of shape (P,)
            The values on the fitted scale: the log of a log-scale parameter, the others as
            given.
        """
        logs = np.array([p.log for p in self.parameters])
        return np.where(logs, np.log(np.where(logs, values, 1.0)), values)

    def rate(self, values: Floats, years: npt.NDArray[np.int64]) -> Floats:
        """`total_rate` in `years` at the natural-scale `values`.

        Parameters
        ----------
        values : array of shape (P,)
            The parameter values on the natural scale, in the order of `parameters`.
        years : array of int
            The calendar years.

        Returns
        -------
        numpy.ndarray of float64
            The incidence rate in each year, infections per year per HIV-negative adult:
            what `function` returns up to `until`, and after it what `after` says.
        """
        values = np.asarray(values, dtype=np.float64)
        out = np.asarray(self.function(values, years), dtype=np.float64)
        t = np.asarray(years)
        if self.until is None or self.after == "trend" or out.shape != t.shape:
            return out  # a wrong shape is for the caller to name
        later = t > self.until
        if not later.any():
            return out
        at = t == self.until
        if at.any():
            level = out[at][0]
        else:
            level = np.asarray(
                self.function(values, np.array([self.until], dtype=t.dtype)), dtype=np.float64
            ).ravel()[0]
        rate = (
            DECLINE
            if self.after == "decline"
            else (0.0 if self.after == "hold" else float(self.after))
        )
        out = out.copy()
        out[later] = level * np.exp(-rate * (t[later] - self.until)) if rate else level
        return out

    def future(self) -> str:
        """What the curve does after `until`, in words.

        Returns
        -------
        str
            A phrase for summaries and warnings ("held at its 2018 rate after 2018", ...).
        """
        when = "the data" if self.until is None else str(self.until)
        if self.after == "trend":
            return f"its own trend after {when}"
        if self.after == "hold":
            return f"held at its {when if self.until is not None else 'last'} rate after {when}"
        rate = DECLINE if self.after == "decline" else float(self.after)
        return f"falling by {rate:g} a year (log scale) after {when}"


def natural(parameters: Tuple[Prior, ...], z: Floats) -> Floats:
    """`parameters` at the fitted-scale values `z`, on their natural scale (within their
    bounds: exp(log(upper)) may round above upper)."""
    logs = np.array([p.log for p in parameters])
    values = np.where(logs, np.exp(np.where(logs, z, 0.0)), z)
    return np.clip(values, [p.lower for p in parameters], [p.upper for p in parameters])


# ---------------------------------------------------------------------------------------
# The double logistic


def _double_logistic(params: Floats, years: npt.NDArray[np.int64]) -> Floats:
    peak, t_peak, rise, decline = (float(v) for v in params)
    # 1 / (exp(-rise x) + exp(decline x)) is largest at x* = log(rise / decline) / (rise +
    # decline): shifted by x* and divided by its maximum, peak is the maximum, at t_peak.
    shift = math.log(rise / decline) / (rise + decline)
    x = np.asarray(years, dtype=np.float64) - t_peak + shift

    def log_f(u: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
        return -np.logaddexp(-rise * u, decline * u)

    return np.asarray(peak * np.exp(log_f(x) - log_f(np.array(shift))), dtype=np.float64)


def double_logistic(
    *,
    peak: Tuple[float, float] = (0.01, 1.5),
    t_peak: Tuple[float, float] = (1995.0, 15.0),
    rise: Tuple[float, float] = (0.5, 1.0),
    decline: Tuple[float, float] = (0.1, 1.0),
    after: After = "hold",
) -> Curve:
    """The double logistic, ``peak * f(t - t_peak + x*) / f(x*)`` with
    ``f(x) = 1 / (exp(-rise x) + exp(decline x))`` and ``x* = log(rise / decline) /
    (rise + decline)``, so that `peak` is the curve's maximum, reached in `t_peak`.

    Each argument is a prior (median, sd): `peak`, `rise` and `decline` are log-normal (sd
    on the log scale), `t_peak` normal. Bounds: peak 1e-5 to 0.5 a year, t_peak 1950 to
    2050, rise 0.02 to 5 and decline 0.001 to 2 a year. `after` is the curve's after the
    data (see `Curve`): ``"trend"`` follows the double logistic on.
    """
    return Curve(
        _double_logistic,
        (
            Prior("peak", 1e-5, 0.5, math.log(peak[0]), peak[1], log=True),
            Prior("t_peak", 1950.0, 2050.0, t_peak[0], t_peak[1]),
            Prior("rise", 0.02, 5.0, math.log(rise[0]), rise[1], log=True),
            Prior("decline", 0.001, 2.0, math.log(decline[0]), decline[1], log=True),
        ),
        name="double logistic",
        after=after,
    )


class _LateChange:
    """The late-change curve's function (a class, not a closure: a fit of it pickles)."""

    def __init__(self, year: float) -> None:
        self.year = float(year)

    def __call__(self, params: Floats, years: npt.NDArray[np.int64]) -> Floats:
        after = np.clip(np.asarray(years, dtype=np.float64) - self.year, 0.0, None)
        return np.asarray(
            _double_logistic(params[:4], years) * np.exp(-params[4] * after), dtype=np.float64
        )

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _LateChange) and other.year == self.year

    def __hash__(self) -> int:
        return hash(("late change", self.year))


def late_change(
    year: int = 2010,
    *,
    change: Tuple[float, float] = (0.0, 0.1),
    after: After = "hold",
    **priors: Tuple[float, float],
) -> Curve:
    """The double logistic times ``exp(-change * (t - year))`` from `year` on: `change` is
    the extra rate of decline a year after `year` (negative: a slower decline). Its prior is
    normal (mean, sd), default (0, 0.1), bounds -0.5 to 0.5; the other four parameters are
    those of `double_logistic`, which takes `priors`. `after` is the curve's after the data
    (see `Curve`)."""
    base = double_logistic(**priors)  # type: ignore[arg-type]
    return Curve(
        _LateChange(year),
        base.parameters + (Prior("change", -0.5, 0.5, change[0], change[1]),),
        name=f"double logistic, changing from {year}",
        after=after,
    )


# ---------------------------------------------------------------------------------------
# The spline


@dataclass(frozen=True)
class Spline:
    """Settings of the spline curve (``incidence=tessavon.Spline(...)``).

    The arguments are kept as attributes of the same names (the record is frozen).

    Parameters
    ----------
    start : int, optional
        The first year with infections: the curve rises from one infection a year per
        million adults there (default: 25 years before the first data, but not before the
        second projection year).
    step : int, default 2
        Years between knots (the last is the last data year).
    smoothness : float, default 0.5
        The sd of each change of slope of log incidence from one step to the next
        (second-order random walk, from the start on); smaller is smoother, down to 0.001.
    prior : (float, float), default (0.01, 3.0)
        Median (a rate per year) and log-scale sd of the log-normal prior on the incidence
        at every knot after the start.
    after : "hold", "trend", "decline" or float, default "hold"
        The incidence after the last data year (see `Curve`): "trend" carries the last
        slope on, never above the highest knot.

    Raises
    ------
    ValueError
        `step` is not a whole number of at least 1, `smoothness` is not from 0.001 up, or
        `after` is none of its forms.
    """

    start: Optional[int] = None
    step: int = 2
    smoothness: float = 0.5
    prior: Tuple[float, float] = field(default=(0.01, 3.0))
    after: After = "hold"

    def __post_init__(self) -> None:
        if not (isinstance(self.step, (int, np.integer)) and self.step >= 1):
            raise InputError(f"Spline step must be a whole number of years >= 1, got {self.step!r}")
        if not self.smoothness > 0:
            raise InputError(f"Spline smoothness must be positive, got {self.smoothness!r}")
        if not self.smoothness >= MIN_SMOOTHNESS:
            raise InputError(
                f"Spline smoothness is {self.smoothness!r}; below {MIN_SMOOTHNESS:g}"
                " the curve can only be a straight line in log: give at least "
                f"{MIN_SMOOTHNESS:g} (or a larger step)"
            )
        object.__setattr__(self, "after", check_after(self.after))


class _SplineRate:
    """The spline's function (a class, not a closure: a fit of it pickles): log incidence
    interpolated between the knots, the first pinned at `START_RATE`."""

    def __init__(self, knots: Tuple[float, ...], hi: float) -> None:
        self.knots, self.hi = tuple(float(k) for k in knots), float(hi)

    def __call__(self, values: Floats, at: npt.NDArray[np.int64]) -> Floats:
        knots = np.array(self.knots)
        logs = np.concatenate(([math.log(START_RATE)], np.log(values)))
        t = np.asarray(at, dtype=np.float64)
        out = np.interp(t, knots, logs)
        # As its own trend the last slope carries on, but never above the highest knot,
        # where a rise the data barely see would take the incidence past anything the
        # epidemic has shown.
        slope = (logs[-1] - logs[-2]) / (knots[-1] - knots[-2])
        later = t > knots[-1]
        out[later] = np.minimum(logs[-1] + slope * (t[later] - knots[-1]), logs.max())
        return np.where(t >= knots[0], np.exp(np.minimum(out, math.log(self.hi))), 0.0)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _SplineRate) and (other.knots, other.hi) == (self.knots, self.hi)

    def __hash__(self) -> int:
        return hash(("spline", self.knots, self.hi))


def spline(
    years: npt.ArrayLike,
    first_data_year: int,
    last_data_year: int,
    settings: Optional[Spline] = None,
) -> Curve:
    """The spline curve over the projection `years` for data from `first_data_year` to
    `last_data_year` (see `Spline`). Knots run every `step` years from the start year, the
    last at the last data year; parameters ``rate[YEAR]`` are the incidence at each knot
    after the start (fitted on the log scale); at the start it is `START_RATE`."""
    s = settings or Spline()
    all_years = np.asarray(years, dtype=np.int64)
    start = (
        s.start if s.start is not None else max(int(all_years[0]) + 1, int(first_data_year) - 25)
    )
    if not all_years[0] < start <= first_data_year:
        raise InputError(
            f"Spline start is {start}; it must lie after the first projection "
            f"year {all_years[0]} and at or before the first data year "
            f"{first_data_year}"
        )
    last = max(int(last_data_year), start + 1)
    regular = list(range(start, last, s.step))
    # The last knot is the last data year, so that the curve's own trend after it is the
    # data's; a last stretch shorter than half a step joins the one before.
    if len(regular) > 1 and last - regular[-1] < s.step / 2:
        regular.pop()
    knots = np.array(regular + [last], dtype=np.float64)
    n_knots = len(knots)
    lo, hi = 1e-7, 0.5
    parameters = tuple(
        Prior(f"rate[{int(k)}]", lo, hi, math.log(s.prior[0]), s.prior[1], log=True)
        for k in knots[1:]
    )
    # Changes of slope between successive stretches, per step, each ~ N(0, smoothness^2),
    # from the pinned start on: the epidemic rises out of it without a jump.
    inverse = 1 / np.diff(knots)
    d2 = np.zeros((max(n_knots - 2, 0), n_knots))
    for i in range(n_knots - 2):
        d2[i, i : i + 3] = s.step * np.array(
            [inverse[i], -inverse[i] - inverse[i + 1], inverse[i + 1]]
        )
    # A constant has no change of slope: about the start's log rate, the pinned knot drops
    # out of the penalty.
    penalty = (d2.T @ d2 / s.smoothness**2)[1:, 1:]
    center = np.full(n_knots - 1, math.log(START_RATE))
    return Curve(
        _SplineRate(tuple(knots), hi),
        parameters,
        penalty=penalty,
        center=center,
        after=s.after,
        name=f"spline (knots every {s.step} years from {start}, smoothness {s.smoothness:g})",
    )


# ---------------------------------------------------------------------------------------
# Incidence from the epidemic itself


@dataclass(frozen=True)
class Transmission:
    """Settings of the transmission form (``incidence=tessavon.Transmission(...)``).

    The fitted curve is the transmission rate (the input `transmission_rate`): its log is
    piecewise linear between knots every `step` years from the start year to the last data
    year, with the spline's second-order random-walk penalty, and it holds its last value
    after the last data year. The epidemic is seeded by `total_rate`: `seed` in the start
    year, 0 in every other year.

    The arguments are kept as attributes of the same names (the record is frozen).

    Parameters
    ----------
    start : int, optional
        The seed's year (default: 15 years before the first data, but not before the
        second projection year).
    step : int, default 4
        Years between knots (the last is the last data year). Wider than the spline's: the
        prevalence follows the transmission rate with a lag, so that knots closer together
        are barely told apart by the data.
    smoothness : float, default 0.5
        The sd of each change of slope of the log transmission rate from one step to the
        next; smaller is smoother.
    prior : (float, float), default (0.5, 1.5)
        Median (per year) and log-scale sd of the log-normal prior on the transmission rate
        at every knot (bounds 1e-4 to 20).
    seed : float or (float, float), default 0.001
        The incidence rate of the start year (a fraction of the HIV-negative adults 15-49
        infected in it), fixed; or a prior (median and log-scale sd of a log-normal, bounds
        1e-7 to 0.05), then fitted as the parameter ``seed``. The early knots of the rate
        absorb most of what the seed's size would change, so a fitted seed mostly lowers
        the effective sample size of the draws.

    Raises
    ------
    InputError
        `step` is not a whole number of at least 1, `smoothness` is not positive, a fixed
        `seed` is not above 0 and below 1.
    """

    start: Optional[int] = None
    step: int = 4
    smoothness: float = 0.5
    prior: Tuple[float, float] = field(default=(0.5, 1.5))
    seed: Union[float, Tuple[float, float]] = 0.001

    def __post_init__(self) -> None:
        if not (isinstance(self.step, (int, np.integer)) and self.step >= 1):
            raise InputError(
                f"Transmission step must be a whole number of years >= 1, got {self.step!r}"
            )
        if not self.smoothness > 0:
            raise InputError(f"Transmission smoothness must be positive, got {self.smoothness!r}")
        if not isinstance(self.seed, tuple) and not 0 < self.seed < 1:
            raise InputError(
                f"Transmission seed is {self.seed!r}; it must be an incidence "
                "rate above 0 and below 1, or a prior (median, sd)"
            )


def transmission_start(
    years: npt.ArrayLike, first_data_year: int, settings: Optional[Transmission] = None
) -> int:
    """The seed year of the transmission form (see `Transmission`)."""
    s = settings or Transmission()
    all_years = np.asarray(years, dtype=np.int64)
    start = (
        s.start if s.start is not None else max(int(all_years[0]) + 1, int(first_data_year) - 15)
    )
    if not all_years[0] < start <= first_data_year:
        raise InputError(
            f"Transmission start is {start}; it must lie after the first "
            f"projection year {all_years[0]} and at or before the first data year "
            f"{first_data_year}"
        )
    return int(start)


class _TransmissionRate:
    """The transmission form's function (a class, not a closure: a fit of it pickles)."""

    def __init__(self, knots: Tuple[float, ...]) -> None:
        self.knots = tuple(float(k) for k in knots)

    def __call__(self, values: Floats, at: npt.NDArray[np.int64]) -> Floats:
        # np.interp holds the end values: after the data the rate stays as it was, so the
        # future incidence follows the epidemic (and the treatment) rather than a trend.
        logs = np.log(values[: len(self.knots)])
        out = np.exp(np.interp(np.asarray(at, dtype=np.float64), np.array(self.knots), logs))
        return np.asarray(out, dtype=np.float64)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _TransmissionRate) and other.knots == self.knots

    def __hash__(self) -> int:
        return hash(("transmission", self.knots))


def transmission(
    years: npt.ArrayLike,
    first_data_year: int,
    last_data_year: int,
    settings: Optional[Transmission] = None,
) -> Curve:
    """The transmission rate over the projection `years` for data from `first_data_year` to
    `last_data_year` (see `Transmission`): parameters ``transmission[YEAR]``, the rate at
    each knot (fitted on the log scale), then ``seed`` where it is fitted (which the rate
    does not read: `transmission_seed` does)."""
    s = settings or Transmission()
    start = transmission_start(years, first_data_year, s)
    last = max(int(last_data_year), start + 1)
    regular = list(range(start, last, s.step))
    # A last stretch shorter than half a step joins the one before.
    if len(regular) > 1 and last - regular[-1] < s.step / 2:
        regular.pop()
    knots = np.array(regular + [last], dtype=np.float64)
    n_knots = len(knots)
    lo, hi = 1e-4, 20.0
    parameters = tuple(
        Prior(f"transmission[{int(k)}]", lo, hi, math.log(s.prior[0]), s.prior[1], log=True)
        for k in knots
    )
    if isinstance(s.seed, tuple):
        parameters += (Prior("seed", 1e-7, 0.05, math.log(s.seed[0]), s.seed[1], log=True),)
    inverse = 1 / np.diff(knots)
    d2 = np.zeros((max(n_knots - 2, 0), len(parameters)))
    for i in range(n_knots - 2):
        d2[i, i : i + 3] = s.step * np.array(
            [inverse[i], -inverse[i] - inverse[i + 1], inverse[i + 1]]
        )
    penalty = d2.T @ d2 / s.smoothness**2

    rate = _TransmissionRate(tuple(knots))
    seeded = "fitted" if isinstance(s.seed, tuple) else f"{s.seed:g}"
    return Curve(
        rate,
        parameters,
        penalty=penalty,
        name=f"transmission (knots every "
        f"{s.step} years from {start}, smoothness {s.smoothness:g}, seed "
        f"{seeded} in {start})",
    )


def transmission_seed(
    values: Floats, years: npt.ArrayLike, start: int, settings: Optional[Transmission] = None
) -> Floats:
    """`total_rate` of the transmission form at the natural-scale parameter `values` of
    its curve: the seed (the last value where it is fitted) in the year `start`, else 0."""
    s = settings or Transmission()
    seed = float(values[-1]) if isinstance(s.seed, tuple) else float(s.seed)
    at = np.asarray(years, dtype=np.int64)
    return np.where(at == start, seed, 0.0)


if TYPE_CHECKING:
    Parameter = Prior


def __getattr__(name: str) -> object:
    # The old name of `Prior`, kept for one release.
    if name == "Parameter":
        warnings.warn(
            "tessavon.curves.Parameter is deprecated; use tessavon.curves.Prior",
            DeprecationWarning,
            stacklevel=2,
        )
        return Prior
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
