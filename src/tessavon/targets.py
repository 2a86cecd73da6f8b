"""The treatment targets of each year as the engine reads them, and the years they are missed.

The state at the end of each year holds a treatment target made of the inputs of that year
and the year before (docs/inputs.md, "Timing"):

- adults, `adults_on_art` by sex: a number is the mean of the numbers of the two years; a
  coverage is the mean of the two coverages times the adults living with HIV in the
  eligible CD4 stages (`idx_hm_elig`) and age groups (from `hIDX_15PLUS`), on ART or not,
  as they stand in the last sub-step of the year. A year whose two inputs are of different
  kinds has no target of its own (the engine closes the gap over the sub-steps instead):
  NaN, as are the years before `ts_art_start` and years with no stage eligible.
- children, `hc_art_val`: only numbers are read here (all ages together, or the sum of the
  three age groups), the mean of the two years' totals, from the year after `ts_art_start`.

The number compared with the target is the one the engine compares: adults on ART in the
eligible stages and age groups at year end, and children on ART at the time their starts
are made (year end plus the year's deaths among those starts).

This module is the one place in the package that mirrors the engine's treatment target in
numpy: the engine returns no targets, so what the warnings of `project` and the target
columns of `indicators` show is re-derived here, and nowhere else. A change to how the
treatment stages make their targets must be made here too. tests/test_checks.py guards
the two against each other on the example: targets given as numbers equal their means and
are met, targets given as coverages agree with the adults the engine put on ART to within
0.2 %, and targets the engine cannot reach are found in the years and sexes it cuts them.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon._typing import Floats
from tessavon.exceptions import InputError
from tessavon.fields import extent, labels, output_field
from tessavon.inputs import prepare

__all__ = [
    "ADULT_FIELDS",
    "CHILD_FIELDS",
    "SHORTFALL",
    "TARGETS_MARKDOWN",
    "adult_targets",
    "child_targets",
    "describe_unmet",
    "targets_by_year",
    "targets_of_results",
]

# A target missed by more than this share is reported.
SHORTFALL = 0.01
ADULT_FIELDS = ("h_hiv_adult", "h_art_adult", "p_infections")
CHILD_FIELDS = ("hc1_art_pop", "hc2_art_pop")
_N_CD4, _N_HIV_AGE, _N_UNDER_5 = extent("cd4"), extent("hiv_age"), extent("hc1_age")


def _over_groups(x: npt.NDArray[Any], first_group: int) -> Floats:
    """[(art_dur,) cd4, hiv_age, sex, column] summed over the groups from `first_group` (and
    the durations): [cd4, sex, column]. Column-major reshapes, so that no reduction runs
    along the short first axes."""
    lead = x.shape[:-3]
    flat = x.reshape(int(np.prod(lead)), x.shape[-3], -1, order="F")[:, first_group:, :]
    # As rows (column, group, lead) in memory order, the sum over the groups is one
    # matrix-vector product per column: several times faster than a reduction over them.
    by_column = np.matmul(np.ones(flat.shape[1]), flat.T).T
    summed: Floats = by_column.reshape(lead + x.shape[-2:], order="F")
    return summed if summed.ndim == 3 else np.add.reduce(summed, axis=0)


def _in_columns(part: Floats, first: int, n: int) -> Floats:
    """`part`, the columns from `first` on, among `n` columns (zeros elsewhere)."""
    full: Floats = np.zeros(part.shape[:-1] + (n,))
    full[..., first : first + part.shape[-1]] = part
    return full


def adult_targets(
    pars: _core.Parameters, steps: npt.NDArray[np.int64], out: Mapping[str, npt.NDArray[Any]]
) -> Tuple[Floats, Floats, Floats]:
    """The adult target [sex, column], the adults on ART it is compared with, and the
    eligible adults living with HIV, for the saved `steps` of a run whose arrays `out` hold
    (at least) `ADULT_FIELDS`.

    A coverage is turned into a number as the engine does at the last sub-step, which counts
    the untreated eligible adults at its start and those on ART at its end before its
    starts: the year-end eligible adults less one sub-step (`dt`) of the flows into and out
    of them there, at the rates of the year-end state: new infections in the eligible
    stages (the year's, spread evenly), progression into them, dropout, less untreated HIV
    deaths (scaled by the untreated share as the engine scales them).
    """
    art, opts = pars.base.art, pars.base.options
    history = pars.base.natural_history
    value = np.asarray(art.adults_on_art, dtype=np.float64)
    percent = np.asarray(art.adults_on_art_is_percent) != 0
    elig = np.minimum(np.asarray(art.idx_hm_elig), _N_CD4)
    dropout = np.asarray(art.dropout, dtype=np.float64)
    first_group, dt, start = int(opts.hIDX_15PLUS), float(opts.dt), int(opts.ts_art_start)
    steps = np.asarray(steps, dtype=np.intp)
    n = len(steps)
    target: npt.NDArray[Any] = np.full((2, n), np.nan)
    on_art: npt.NDArray[Any] = np.full((2, n), np.nan)
    living: npt.NDArray[Any] = np.zeros((2, n))
    L = elig[steps] if n else np.zeros(0, dtype=np.intp)
    read = (steps >= max(start, 1)) & (L < _N_CD4)
    if first_group >= _N_HIV_AGE or not read.any():
        return target, on_art, living
    # By CD4 stage, sex and column, over the groups counted; then the stages eligible in
    # each column's year. Only the columns from the first read to the last are summed: the
    # others are never compared, and the sums are most of the cost.
    cols = np.flatnonzero(read)
    lo, hi = int(cols.min()), int(cols.max()) + 1

    def summed(x: npt.NDArray[Any]) -> Floats:
        return _in_columns(_over_groups(x, first_group), lo, n)

    untreated = summed(out["h_hiv_adult"][..., lo:hi])
    treated_by = summed(out["h_art_adult"][..., lo:hi])
    eligible_stage = (np.arange(_N_CD4)[:, None] >= L[None, :])[:, None, :]  # [hm, 1, k]
    treated = (treated_by * eligible_stage).sum(axis=0)
    eligible = (untreated * eligible_stage).sum(axis=0) + treated
    early, late = value[:, steps - 1], value[:, steps]
    p_early, p_late = percent[:, steps - 1], percent[:, steps]
    mean = 0.5 * early + 0.5 * late
    converted = np.full(mean.shape, np.nan)
    # Only a coverage in both years is converted, in the columns from the first such to
    # the last: the flows are the rest of the cost.
    both = p_early & p_late & read
    converted = np.full(mean.shape, np.nan)
    if both.any():
        at = np.flatnonzero(both.any(axis=0))
        c0, c1 = int(at.min()), int(at.max()) + 1
        H = out["h_hiv_adult"][..., c0:c1]
        A = out["h_art_adult"][..., c0:c1]
        Lc = L[c0:c1]
        stage = (np.arange(_N_CD4)[:, None] >= Lc[None, :])[:, None, :]  # [hm, 1, k]
        died = np.asarray(history.cd4_mortality, dtype=np.float64)[..., None] * H
        if int(history.scale_cd4_mortality) != 0:
            # In the eligible stages, which alone are summed, the engine scales untreated
            # mortality by the untreated share of a cell that has untreated adults.
            with np.errstate(invalid="ignore", divide="ignore"):
                share = H / (H + (A[0] + A[1] + A[2]))
            died *= np.where(H > 0, share, 1.0)
        deaths = (_over_groups(died, first_group) * stage).sum(axis=0)  # [s, k]
        # Progression into the first eligible stage, out of the one below it.
        into = _over_groups(
            np.asarray(history.cd4_progression, dtype=np.float64)[..., None] * H, first_group
        )
        k = np.arange(c1 - c0)
        entering = np.where(Lc > 0, into[np.maximum(Lc - 1, 0), :, k].T, 0.0)
        # New infections enter the stages by cd4_initial_distribution: the share of each
        # group's that enters eligible stages, the stages from L on (none for L = 7).
        distribution = np.asarray(history.cd4_initial_distribution, dtype=np.float64)
        from_stage = np.concatenate(
            [np.cumsum(distribution[::-1], axis=0)[::-1], np.zeros((1,) + distribution.shape[1:])]
        )
        first_age = int(opts.p_idx_hiv_first_adult)
        infected = out["p_infections"][first_age : first_age + _N_HIV_AGE, :, c0:c1]
        eligible_share = np.moveaxis(from_stage[Lc], 0, -1)  # [ha, s, k]
        infections = (eligible_share * infected)[first_group:].sum(axis=0)
        flows = infections + entering + dropout[steps[c0:c1]] * treated[:, c0:c1] - deaths
        with np.errstate(invalid="ignore"):
            converted[:, c0:c1] = mean[:, c0:c1] * (eligible[:, c0:c1] - dt * flows)
    target = np.where(~p_early & ~p_late, mean, np.where(p_early & p_late, converted, np.nan))
    target[:, ~read] = np.nan
    on_art = np.where(read, treated, np.nan)
    living = np.where(read, eligible, 0.0)
    return target, on_art, living


def child_targets(
    pars: _core.Parameters, steps: npt.NDArray[np.int64], out: Mapping[str, npt.NDArray[Any]]
) -> Tuple[Floats, Floats, Floats]:
    """The children's target [column] where it is a number in both years it is read from,
    the children on ART when the engine makes its starts, and the children living with HIV
    (those not on ART where `out` holds them), for the saved `steps` of a run whose arrays
    `out` hold `CHILD_FIELDS`.

    The engine compares the target with the children on ART before the year's starts have had
    their deaths of the first months: those deaths, from the year-end starts (duration
    stage 0) and their mortality, are added back.
    """
    ch, opts = pars.children.children, pars.base.options
    value = np.asarray(ch.hc_art_val, dtype=np.float64)
    percent = np.asarray(ch.hc_art_isperc) != 0
    by_group = np.asarray(ch.hc_art_is_age_spec) != 0
    rr = np.asarray(ch.hc_art_mort_rr, dtype=np.float64)
    mort = (
        np.asarray(ch.hc1_art_mort, dtype=np.float64),
        np.asarray(ch.hc2_art_mort, dtype=np.float64),
    )
    start = int(opts.ts_art_start)
    target = np.full(len(steps), np.nan)
    at_starts = np.full(len(steps), np.nan)
    living = np.zeros(len(steps))

    steps = np.asarray(steps, dtype=np.intp)
    read = (steps > start) & (steps >= 1)
    read[read] = ~percent[steps[read] - 1] & ~percent[steps[read]]
    if not read.any():
        return target, at_starts, living

    def totals(t: npt.NDArray[np.intp]) -> Floats:
        total: Floats = np.where(by_group[t], value[1:4, t].sum(axis=0), value[0, t])
        return total

    cols, t = np.flatnonzero(read), steps[read]
    target[cols] = 0.5 * totals(t - 1) + 0.5 * totals(t)
    reached = np.zeros(len(cols))
    for name, m, ages in (
        ("hc1_art_pop", mort[0], slice(0, _N_UNDER_5)),
        ("hc2_art_pop", mort[1], slice(_N_UNDER_5, extent("child_age"))),
    ):
        pop = out[name][..., cols]
        # Stage-0 mortality of the starts, the mean of the first two half-year rates, by
        # [hm, age, 1, column]; the year-end stage 0 holds the starts after those deaths.
        rate = ((m[:, 0, :] + m[:, 1, :])[:, :, None] * (rr[0, ages][:, t] * 0.5))[:, :, None]
        left = pop[0]
        rate = np.broadcast_to(rate, left.shape)
        ok = (left > 0) & (rate >= 0) & (rate < 1)
        died = np.where(ok, left * rate / np.where(ok, 1 - rate, 1), 0.0)
        reached += pop.reshape(-1, len(cols), order="F").sum(axis=0)
        reached += died.reshape(-1, len(cols), order="F").sum(axis=0)
    at_starts[cols] = reached
    living[cols] = reached
    for name in ("hc1_hiv_pop", "hc2_hiv_pop"):
        if name in out:
            living[cols] += out[name][..., cols].reshape(-1, len(cols), order="F").sum(axis=0)
    return target, at_starts, living


def _short(target: Floats, reached: Floats, living: Floats) -> npt.NDArray[np.bool_]:
    # Nobody to treat is an empty epidemic, not a programme falling short.
    with np.errstate(invalid="ignore"):
        return (target > 0) & (living > 0) & (reached < (1 - SHORTFALL) * target)


def _dropout_text(
    pars: _core.Parameters,
    steps: npt.NDArray[np.int64],
    years: npt.NDArray[Any],
    short: npt.NDArray[np.bool_],
) -> str:
    """The dropout among the likely inputs where it is above 1 a year in a year missed."""
    dropout = np.asarray(pars.base.art.dropout, dtype=np.float64)[np.asarray(steps)]
    high = short & (dropout > 1)
    if not high.any():
        return ""
    k = int(np.argmax(high))
    return (
        f"; or dropout, {dropout[k]:g} a year in {int(years[k])} (above 1 a year most of "
        f"those treated stop within the year: is it in percent?)"
    )


def describe_unmet(
    pars: _core.Parameters,
    steps: npt.NDArray[np.int64],
    years: npt.NDArray[Any],
    out: Mapping[str, npt.NDArray[Any]],
) -> List[str]:
    """One sentence for each input whose target the run misses by more than 1 % in some
    saved year: the first such year and sex, the figures, and how many years miss it. Inputs
    whose fields `out` lacks are not looked at."""
    found: List[str] = []
    sexes = labels("sex")
    checks: List[Tuple[str, Tuple[str, ...], Callable[..., Tuple[Floats, Floats, Floats]], str]] = [
        (
            "adults_on_art",
            ADULT_FIELDS,
            adult_targets,
            "too few adults are eligible and untreated (idx_hm_elig, the epidemic) or the "
            "allocation caps what each group can start",
        ),
        (
            "hc_art_val",
            CHILD_FIELDS,
            child_targets,
            "too few children are eligible and untreated (hc_art_elig_age, hc_art_elig_cd4)",
        ),
    ]
    for name, needed, compute, why in checks:
        if not all(f in out for f in needed):
            continue
        target, reached, living = compute(pars, steps, out)
        short = _short(target, reached, living)
        if not short.any():
            continue
        if short.ndim == 1:
            k = int(np.argmax(short))
            who, n_years = "children", int(short.sum())
            t_k, r_k = target[k], reached[k]
        else:
            k = int(np.argmax(short.any(axis=0)))
            s = int(np.argmax(short[:, k]))
            who, n_years = f"{sexes[s]}s", int(short.any(axis=0).sum())
            t_k, r_k = target[s, k], reached[s, k]
        if name == "adults_on_art":
            why += _dropout_text(pars, steps, years, np.asarray(short.any(axis=0)))
        found.append(
            f"{name}: the treatment target of {int(years[k])} is not met for {who}: "
            f"{r_k:,.0f} on ART for a target of {t_k:,.0f} ({100 * (1 - r_k / t_k):.1f} % "
            f"short); {n_years} year{'s' if n_years > 1 else ''} short by more than "
            f"{100 * SHORTFALL:g} %. The engine cuts a target it cannot reach: {why}"
        )
    return found


def targets_by_year(
    pars: _core.Parameters, steps: npt.NDArray[np.int64], out: Mapping[str, npt.NDArray[Any]]
) -> Dict[str, Optional[Floats]]:
    """The adult target summed over sex and the children's target by column (None where
    `out` lacks the fields they need)."""
    adults = (
        adult_targets(pars, steps, out)[0].sum(axis=0)
        if all(f in out for f in ADULT_FIELDS)
        else None
    )
    children = child_targets(pars, steps, out)[0] if all(f in out for f in CHILD_FIELDS) else None
    return {"art_target_15plus": adults, "art_target_0_14": children}


def targets_of_results(
    inputs: Union[xr.Dataset, _core.Parameters], results: xr.Dataset, years: npt.NDArray[Any]
) -> Dict[str, Floats]:
    """The target columns of `indicators(results, inputs)`, by row (`years`): NaN where the
    results lack the fields a target needs."""
    try:
        pars, proj_years, _ = prepare(inputs)
    except TypeError as e:
        raise TypeError(
            f"indicators: inputs must be what project took, knowing their years "
            f"(an xarray.Dataset, or Parameters from build_parameters): {e}"
        ) from None
    outside = [int(y) for y in years if not proj_years[0] <= y <= proj_years[-1]]
    if outside:
        raise InputError(
            f"indicators: the results hold year {outside[0]}, outside the years "
            f"{proj_years[0]}-{proj_years[-1]} of the inputs given; give the "
            "inputs of this projection"
        )
    steps = np.asarray(years, dtype=np.int64) - int(proj_years[0])
    out: Dict[str, npt.NDArray[Any]] = {}
    for name in ADULT_FIELDS + CHILD_FIELDS:
        if name in results.data_vars:
            dims = [d for d in output_field(name).dims if d != "one"] + ["year"]
            # Column-major, as project's own: the sums then run in the same order.
            out[name] = np.asfortranarray(results[name].transpose(*dims).values)
    return {
        name: np.full(len(years), np.nan) if values is None else values
        for name, values in targets_by_year(pars, steps, out).items()
    }


_COLUMNS = {
    "art_target_15plus": "adults' target at year end, both sexes: where `adults_on_art` of the "
    "year and the "
    "year before are numbers, their mean; where both are coverages, their mean times the "
    "adults living with HIV in the eligible CD4 stages (`idx_hm_elig`) and age groups "
    "(from `hIDX_15PLUS`), on ART or not, as they stand at the last sub-step of the year "
    "(estimated from the year-end results and the rates of the last sub-step: within "
    "0.02 % of the engine's own for the example with its 10 sub-steps a year, 0.12 % "
    "with 4). "
    "Compared with the adults on ART in those stages and groups. NaN before "
    "`ts_art_start`, in a year whose two inputs are of different kinds (the engine "
    "closes the gap over the sub-steps) or with no stage eligible",
    "art_target_0_14": "children's target where `hc_art_val` of the year and the year before are "
    "numbers: "
    "the mean of the two years' totals (all ages, or the three age groups summed); "
    "compared with the children on ART when the starts are made (year end plus the "
    "starts' deaths of the year). NaN for shares and up to `ts_art_start`",
}

TARGETS_MARKDOWN = "\n".join(
    [
        "## Treatment targets",
        "",
        "`tessavon.indicators(results, inputs)`, given the inputs of the projection, adds two "
        "columns: the treatment targets of each year as the engine reads them. "
        "`tessavon.project` warns (`tessavon.ResultWarning`, naming the input, the first year "
        "and sex and the figures) when the number on treatment falls short of one by more than "
        "1 %: the engine cuts a target it cannot reach without a word of its own. A coverage "
        "near 1 with few sub-steps a year is such a target: the allocation gives no cell more "
        "than it holds, and what it cuts is not passed on (the example at a coverage of 1 falls "
        "2.2 % short in 2011 with 4 sub-steps a year, 0.65 % with 10, 0.03 % with 200).",
        "",
        "| Column | Meaning |",
        "|---|---|",
    ]
    + [f"| `{name}` | {meaning}. |" for name, meaning in _COLUMNS.items()]
)
