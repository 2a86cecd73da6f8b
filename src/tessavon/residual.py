"""Net migration by the residual method: what the snapshots of a population leave unexplained.

Between two population snapshots, the net migrants of each year are one constant number,
spread over ages and sexes by a pattern, chosen so that the projection without HIV meets
the later snapshot's total. The projection is linear in the migrants (births follow the
women, who follow the migrants), so each interval is solved by one secant step from two
projections, the intervals in order.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon.exceptions import InputError, InputWarning, ResultWarning
from tessavon.results import project

__all__ = ["RESIDUAL_TOLERANCE", "residual_migration"]

# The relative distance to a snapshot's total at which an interval is solved.
RESIDUAL_TOLERANCE = 1e-9


def _totals(inputs: xr.Dataset) -> npt.NDArray[Any]:
    with warnings.catch_warnings():
        # trial migrants far off may look like slips; the result is what is judged
        warnings.simplefilter("ignore", InputWarning)
        warnings.simplefilter("ignore", ResultWarning)
        pop = project(inputs, fields=["p_total_pop"], checks="ignore")["p_total_pop"]
    return np.asarray(pop.sum(("age", "sex")).values)


def residual_migration(
    off: xr.Dataset,
    weights: npt.NDArray[Any],
    snapshot_years: npt.NDArray[Any],
    snapshot_totals: npt.NDArray[Any],
) -> npt.NDArray[Any]:
    """Net migrants [time, sex, age] of the projection years of `off`, full inputs with HIV
    off (their `net_migration` ignored), one number a year within each interval between
    snapshots, spread by `weights` [time, sex, age] (summing to 1 in each year).

    The snapshots outside the projection years are not used; the last projection year
    must be a snapshot's.
    """
    years = np.asarray(off["year"].values, dtype=np.int64)
    n = len(years)
    later = [
        (int(y), float(t))
        for y, t in zip(snapshot_years, snapshot_totals)
        if years[0] < y <= years[-1]
    ]
    if n > 1 and (not later or later[-1][0] != years[-1]):
        known = ", ".join(str(int(y)) for y in snapshot_years)
        raise InputError(
            f"migration='residual': the projection ends in {years[-1]}, after the last "
            f"population snapshot within it; the residual method needs the projection to "
            f"end at a snapshot year (the population table has {known}): it is not "
            f"extrapolated"
        )
    per_year = np.zeros(n)
    mig = np.zeros((n,) + weights.shape[1:])
    inputs = off
    template = inputs["net_migration"]

    def total(column: int) -> float:
        mig[...] = per_year[:, None, None] * weights
        trial = inputs.assign(net_migration=template.copy(data=np.transpose(mig, (2, 1, 0))))
        return float(_totals(trial)[column])

    start = 0
    for year, target in later:
        end = int(np.searchsorted(years, year))
        steps = slice(start + 1, end + 1)
        reached = total(end)
        unit = max(1.0, 1e-3 * abs(target))
        for _ in range(3):
            per_year[steps] += unit
            slope = (total(end) - reached) / unit
            per_year[steps] -= unit
            if not slope > 0:
                raise InputError(
                    f"migration='residual': migrants in {years[start + 1]}-"
                    f"{year} do not raise the population; check the pattern"
                )
            per_year[steps] += (target - reached) / slope
            reached = total(end)
            if abs(reached - target) <= RESIDUAL_TOLERANCE * abs(target):
                break
            unit = max(1.0, abs(target - reached))
        if not abs(reached - target) <= 1e-6 * abs(target):
            raise InputError(
                f"migration='residual': no migrants in {years[start + 1]}-{year} "
                f"meet the population of {year} ({target:,.0f}; reached "
                f"{reached:,.0f})"
            )
        start = end
    mig[...] = per_year[:, None, None] * weights
    return mig
