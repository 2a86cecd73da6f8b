"""Survival without HIV from a life table of all causes.

A life table of a country with an epidemic holds its HIV deaths; the model takes its own HIV
deaths out of the population again, so a survival from such a table counts them twice.
`survival_without_hiv` raises the survival of every cell by the model's own HIV deaths over
the people exposed, repeated over projections until the survival no longer changes.

How a cell's HIV deaths map to its survival follows the projection of a year: a cohort
aged x - 1 at the end of the previous year (`C`) survives with `sx[x]`, its net migrants
(`mig`) arrive with the survival of half a year, and its HIV deaths (`HD`) leave at the end.
With the survival of all causes `sa[x]` of the table, the same cohort ends the year with
`C sa + (1 + sa) mig / 2` people; the model's end, `C sx + (1 + sx) mig / 2 - HD`, meets it
where `sx = sa + HD / (C + mig / 2)`. The births of the year (`B`) and their migrants,
weighted by (2 sx + 1) / 3, give `sx[0] = sa[0] + HD[0] / (B + 2 mig[0] / 3)`; the open group
takes those aged 79 and 80 together, both its entries raised by
`HD[80] / (C[79] + C[80] + mig[80] / 2)`. At the fixed point the correction is exact: the
all-cause survival of its projection (`all_cause_survival`) is the table's.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon.exceptions import FitWarning, InputError, InputWarning, ResultWarning
from tessavon.exceptions import SurvivalWarning as SurvivalWarning
from tessavon.fit import fit
from tessavon.results import project
from tessavon.years import projection_years

__all__ = ["SurvivalCorrection", "SurvivalWarning", "all_cause_survival", "survival_without_hiv"]

_FIELDS = ["p_total_pop", "p_hiv_deaths", "births"]


@dataclass
class SurvivalCorrection:
    """What `survival_without_hiv` returns: its fields, by name.

    Parameters
    ----------
    inputs : xarray.Dataset
        The inputs with `survival_probability` leaving out the model's own HIV deaths (and,
        where data were given, `total_rate` refitted with that survival).
    fit : Fit or None
        The fit of the incidence with the final survival, where data were given.
    rounds : int
        Projections of the fixed point (each after a fit where data were given).
    projections : int
        Every projection made, the fits' included.
    largest_change : float
        The largest change of a survival entry in the last round.
    capped : pandas.DataFrame
        One row per cell whose HIV deaths exceed the table's deaths from all causes:
        `year`, `sex`, `survival_age` (80 for the open group, ages 79 and 80 together),
        the model's `hiv_deaths` there, the table's deaths from all causes
        (`all_cause_deaths`) and the HIV deaths left counted twice (`counted_twice`), in
        the last round. Empty when nothing is capped.
    """

    inputs: xr.Dataset
    fit: Any
    rounds: int
    largest_change: float
    capped: pd.DataFrame
    projections: int = 0


def _arrays(
    inputs: xr.Dataset, results: xr.Dataset
) -> Tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]:
    """The HIV deaths and the people exposed by [x, sex, year] for survival entries 0 to 81
    (`sx` of the projection less their ratio is its survival of all causes), and those aged
    79 and 80 a year earlier [2, sex, year], over the years of `results`. The base year
    (never read) has zeros."""
    pop = results["p_total_pop"].transpose("age", "sex", "year").values
    hd = results["p_hiv_deaths"].transpose("age", "sex", "year").values
    births = results["births"].values
    mig = inputs["net_migration"].transpose("age", "sex", "year").values
    share = inputs["births_sex_prop"].transpose("sex", "year").values
    n_age, n_sex, n_year = pop.shape
    deaths = np.zeros((n_age + 1, n_sex, n_year))
    exposed = np.zeros_like(deaths)
    deaths[0, :, 1:] = hd[0, :, 1:]
    exposed[0, :, 1:] = births[None, 1:] * share[:, 1:] + 2.0 * mig[0, :, 1:] / 3.0
    deaths[1 : n_age - 1, :, 1:] = hd[1 : n_age - 1, :, 1:]
    exposed[1 : n_age - 1, :, 1:] = pop[: n_age - 2, :, :-1] + 0.5 * mig[1 : n_age - 1, :, 1:]
    # the open group: those aged 79 and 80 together, both entries raised alike
    open_exposed = pop[n_age - 2, :, :-1] + pop[n_age - 1, :, :-1] + 0.5 * mig[n_age - 1, :, 1:]
    for x in (n_age - 1, n_age):
        deaths[x, :, 1:] = hd[n_age - 1, :, 1:]
        exposed[x, :, 1:] = open_exposed
    # where the open group's deaths are shared: those aged 79 and 80 a year earlier
    cohorts = np.zeros((2, n_sex, n_year))
    cohorts[:, :, 1:] = pop[n_age - 2 :, :, :-1]
    return deaths, exposed, cohorts


def _correction(deaths: npt.NDArray[Any], exposed: npt.NDArray[Any]) -> npt.NDArray[Any]:
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(np.where(exposed > 0, deaths / np.where(exposed > 0, exposed, 1.0), 0.0))


def all_cause_survival(inputs: xr.Dataset, results: Optional[xr.Dataset] = None) -> xr.DataArray:
    """The survival from all causes of a projection: `survival_probability` less the
    model's HIV deaths of each cell over the people exposed (see the module's text).

    Parameters
    ----------
    inputs : xarray.Dataset
        The inputs projected.
    results : xarray.Dataset, optional
        Their projection, holding `p_total_pop`, `p_hiv_deaths` and `births` every year
        (projected here when not given).

    Returns
    -------
    xarray.DataArray
        Like `inputs["survival_probability"]` (dimensions `survival_age`, `sex`, `year`);
        the base year and the years not projected as given.
    """
    if results is None:
        results = project(inputs, fields=_FIELDS)
    sx = inputs["survival_probability"].transpose("survival_age", "sex", "year")
    deaths, exposed, _ = _arrays(inputs.sel(year=results["year"]), results)
    pos = _positions(inputs, results["year"].values)
    return sx - xr.DataArray(_spread(_correction(deaths, exposed), pos, sx.shape[-1]), dims=sx.dims)


def _positions(inputs: xr.Dataset, years: npt.NDArray[Any]) -> npt.NDArray[np.intp]:
    """Where each of `years` is along the year dimension of `inputs`."""
    where = {int(y): i for i, y in enumerate(inputs["year"].values)}
    return np.asarray([where[int(y)] for y in years], dtype=np.intp)


def _spread(part: npt.NDArray[Any], pos: npt.NDArray[Any], n: int) -> npt.NDArray[Any]:
    """`part` over the years `pos` of `n` years, zeros in the others."""
    full = np.zeros(part.shape[:-1] + (n,))
    full[..., pos] = part
    return full


def _with_survival(inputs: xr.Dataset, sx: npt.NDArray[Any]) -> xr.Dataset:
    out = inputs.copy()
    old = inputs["survival_probability"]
    out["survival_probability"] = xr.DataArray(
        sx,
        dims=("survival_age", "sex", "year"),
        coords=old.transpose("survival_age", "sex", "year").coords,
        attrs=old.attrs,
    ).transpose(*old.dims)
    return out


def _capped_table(
    inputs: xr.Dataset,
    cohorts: npt.NDArray[Any],
    table: npt.NDArray[Any],
    sx: npt.NDArray[Any],
    deaths: npt.NDArray[Any],
    exposed: npt.NDArray[Any],
    wanted: npt.NDArray[Any],
) -> pd.DataFrame:
    """The cells whose survival is capped, with the table's deaths and those left over."""
    room = (1.0 - table) * exposed
    removed = (sx - table) * exposed
    # The open group's two entries share its deaths and its people, aged 79 and 80.
    last = table.shape[0] - 1
    c79, c80 = cohorts
    with np.errstate(divide="ignore", invalid="ignore"):
        scale = np.where(c79 + c80 > 0, exposed[last] / np.where(c79 + c80 > 0, c79 + c80, 1), 0.0)
    room[last - 1] = ((1.0 - table[last - 1]) * c79 + (1.0 - table[last]) * c80) * scale
    removed[last - 1] = (
        (sx[last - 1] - table[last - 1]) * c79 + (sx[last] - table[last]) * c80
    ) * scale
    over = wanted > 1.0
    over[last - 1] |= over[last]
    over[last] = False
    t, s, x = np.nonzero(np.transpose(over, (2, 1, 0)))  # by year, sex, age
    years = inputs["year"].values
    sexes = inputs["sex"].values
    frame = pd.DataFrame(
        {
            "year": years[t].astype(np.int64),
            "sex": sexes[s].astype(str),
            "survival_age": x.astype(np.int64),
            "hiv_deaths": deaths[x, s, t],
            "all_cause_deaths": room[x, s, t],
            "counted_twice": deaths[x, s, t] - removed[x, s, t],
        }
    )
    return frame


def _cells_text(capped: pd.DataFrame) -> str:
    first = capped.iloc[:3]
    cells = ", ".join(
        f"{r.sex} survival_age {r.survival_age} in {r.year}" for r in first.itertuples()
    )
    more = f" and {len(capped) - 3} more" if len(capped) > 3 else ""
    return (
        f"{len(capped)} cell{'s' if len(capped) > 1 else ''} ({cells}{more}; years "
        f"{capped.year.min()}-{capped.year.max()})"
    )


def survival_without_hiv(
    inputs: xr.Dataset,
    data: Optional[pd.DataFrame] = None,
    *,
    tol: float = 1e-6,
    max_rounds: int = 20,
    **fit_options: Any,
) -> SurvivalCorrection:
    """Survival without the model's own HIV deaths, from a survival of all causes.

    Takes inputs whose `survival_probability` comes from a life table of all causes (one
    that holds the country's HIV deaths, such as the UN's) and raises each entry by the
    model's own HIV deaths over the people exposed: entry 0 by the HIV deaths at age 0 over
    the year's births, entries 1 to 79 by the HIV deaths of each cohort over the cohort a
    year earlier, the open group by those of ages 79 and 80 together (migrants count half a
    year). The HIV deaths depend on the survival, so this is repeated over projections
    until no entry changes by `tol`. With `data`, the incidence is refitted to them before
    each projection (`tessavon.fit`), and once more with the final survival.

    Parameters
    ----------
    inputs : xarray.Dataset
        A full input Dataset, its `survival_probability` of all causes.
    data : pandas.DataFrame, optional
        Prevalence data, as `tessavon.fit` takes them.
    tol : float
        The largest change of a survival entry in a round at which the rounds stop.
    max_rounds : int
        The most projections made; a `SurvivalWarning` says when they did not settle.
    **fit_options
        Passed to `tessavon.fit` (`incidence`, `draws`, `seed`, ...). The fits between
        rounds make no draws and each starts at the mode of the one before; the last one
        makes those asked for.

    Returns
    -------
    SurvivalCorrection
        `inputs`, `fit`, `rounds`, `largest_change`, `capped` and `projections`.

    Warns
    -----
    SurvivalWarning
        Where the model's HIV deaths exceed the table's deaths from all causes (survival
        capped at 1 there: those deaths stay counted twice), naming the cells, the years
        and the deaths; or when the rounds did not settle within `max_rounds`.
    """
    if not isinstance(inputs, xr.Dataset):
        raise TypeError(
            f"inputs must be an xarray.Dataset of every input, got {type(inputs).__name__}"
        )
    if data is None and fit_options:
        raise TypeError(f"fit options ({', '.join(sorted(fit_options))}) need data to fit")
    if not (isinstance(tol, (int, float)) and np.isfinite(tol) and tol > 0):
        raise InputError(f"tol is {tol!r}; it must be a positive number")
    if (
        isinstance(max_rounds, (bool, np.bool_))
        or not isinstance(max_rounds, (int, np.integer))
        or max_rounds < 1
    ):
        raise InputError(f"max_rounds is {max_rounds!r}; it must be a whole number of at least 1")
    table = inputs["survival_probability"].transpose("survival_age", "sex", "year").values
    table = np.asarray(table, dtype=np.float64)
    years = projection_years(inputs)
    pos = _positions(inputs, years)
    n = table.shape[-1]
    current = inputs
    sx = table.copy()
    change = np.inf
    rounds = projections = 0
    wanted = table
    deaths = exposed = np.zeros_like(table)
    cohorts = np.zeros((2,) + table.shape[1:])
    between = {k: v for k, v in fit_options.items() if k not in ("draws", "progress")}
    # Each refit starts at the last one's mode and makes no draws: a few cheap steps.
    start = between.pop("start", None)
    for rounds in range(1, int(max_rounds) + 1):
        with warnings.catch_warnings():
            if rounds > 1:  # said once, in the first round
                warnings.simplefilter("ignore", InputWarning)
                warnings.simplefilter("ignore", ResultWarning)
            if data is not None:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", FitWarning)
                    light = fit(current, data, draws=0, start=start, **between)
                    current, projections = light.inputs, projections + light.projections
                    start = light
            results = project(current, fields=_FIELDS)
            projections += 1
        found = _arrays(current.sel(year=years), results)
        deaths, exposed, cohorts = (_spread(a, pos, n) for a in found)
        wanted = table + _correction(deaths, exposed)
        new = np.minimum(wanted, 1.0)
        change = float(np.max(np.abs(new - sx))) if new.size else 0.0
        sx = new
        current = _with_survival(current, sx)
        if change < tol:
            break
    result_fit = None
    if data is not None:
        result_fit = fit(current, data, **{"start": start, **fit_options})
        current, projections = result_fit.inputs, projections + result_fit.projections
    capped = _capped_table(inputs, cohorts, table, sx, deaths, exposed, wanted)
    if len(capped):
        warnings.warn(
            f"survival_without_hiv: the model's HIV deaths exceed the life table's deaths "
            f"from all causes in {_cells_text(capped)}; survival is capped at 1 there and "
            f"{capped.counted_twice.sum():,.0f} HIV deaths stay counted twice (the report's "
            f"`capped` lists them): the natural history may give too many HIV deaths",
            SurvivalWarning,
            stacklevel=2,
        )
    if change >= tol:
        warnings.warn(
            f"survival_without_hiv: survival still changed by {change:.3g} in round "
            f"{rounds} (tol {tol:g}); give more max_rounds",
            SurvivalWarning,
            stacklevel=2,
        )
    return SurvivalCorrection(
        inputs=current,
        fit=result_fit,
        rounds=rounds,
        largest_change=change,
        capped=capped,
        projections=projections,
    )
