"""Scenarios over a fit's posterior: `Fit.scenarios` and its `Scenarios`, and two helpers
for treatment futures that hand over from the inputs without a dip.

Each scenario changes some inputs (as `Variants` takes them) and is projected at every
distinct posterior draw; the bands are quantiles over the resampled draws, a draw drawn k
times counting k times. Differences are taken draw by draw against the reference scenario,
so that what the draws share (the epidemic so far) cancels out of them.
"""

from __future__ import annotations

import time
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon.exceptions import InputError, InputWarning
from tessavon.many import project_many

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.figure import Figure

__all__ = ["Scenarios", "hold_treatment", "scale_up_treatment", "AVERTED"]

# numpy's generic alias is no type at run time, which the stub check refuses.
if TYPE_CHECKING:
    Floats = npt.NDArray[np.float64]
else:
    Floats = np.ndarray

# The columns of `differences` beyond the indicators' own: (name, indicator, cumulative).
AVERTED = (
    ("infections_averted", "new_infections", False),
    ("deaths_averted", "hiv_deaths", False),
    ("infections_averted_cumulative", "new_infections", True),
    ("deaths_averted_cumulative", "hiv_deaths", True),
)


class Scenarios:
    """Scenarios projected over the posterior draws of a fit (what `Fit.scenarios` returns).

    `Fit.scenarios` makes it; its constructor is not part of the interface.

    Attributes
    ----------
    indicators : pandas.DataFrame
        Indexed by `year`, columns (scenario, indicator, quantile): the quantiles over the
        draws of every indicator of `tessavon.indicators` in each scenario.
    differences : pandas.DataFrame
        Indexed by `year`, columns (scenario, indicator, quantile), for every scenario but
        the reference: the quantiles over the draws of the scenario minus the reference,
        each draw against itself; and `infections_averted`, `deaths_averted` (the reference
        minus the scenario, per year) and their sums from the first year shown
        (`infections_averted_cumulative`, `deaths_averted_cumulative`).
    reference : str
        The scenario the differences are taken against.
    names : list of str
        The scenarios, in order.
    n_draws, projections, seconds : int, int, float
        The draws (resampled, duplicates included), the projections made (distinct draws
        times scenarios) and the time they took.
    """

    def __init__(
        self,
        names: List[str],
        reference: str,
        years: npt.NDArray[np.int64],
        values: Dict[str, Floats],
        quantiles: Floats,
        projections: int,
        seconds: float,
    ) -> None:
        from tessavon.indicators import INDICATORS

        self.names, self.reference = names, reference
        self.projections, self.seconds = projections, seconds
        self._years, self._values = years, values
        self.n_draws = len(next(iter(values.values())))
        columns = [i.name for i in INDICATORS]
        self.indicators = _table({n: values[n] for n in names}, quantiles, columns, years)
        ref = values[reference]
        differences: Dict[str, Floats] = {}
        new_infections = columns.index("new_infections")
        deaths = columns.index("hiv_deaths")
        for name in names:
            if name == reference:
                continue
            diff = values[name] - ref
            averted = []
            for _, indicator, cumulative in AVERTED:
                per_year = -diff[:, :, new_infections if indicator == "new_infections" else deaths]
                averted.append(np.nancumsum(per_year, axis=1) if cumulative else per_year)
            differences[name] = np.concatenate([diff, np.stack(averted, axis=2)], axis=2)
        self.differences = _table(differences, quantiles, columns + [a[0] for a in AVERTED], years)

    def values(self, scenario: str, indicator: str) -> pd.DataFrame:
        """An indicator in one scenario, draw by draw.

        Parameters
        ----------
        scenario : str
            A scenario's name.
        indicator : str
            A column of `tessavon.indicators`.

        Returns
        -------
        pandas.DataFrame
            Indexed by `year`, a column per resampled draw (duplicates included).

        Raises
        ------
        KeyError
            No such scenario or indicator.
        """
        from tessavon.indicators import INDICATORS

        if scenario not in self._values:
            raise KeyError(f"no scenario {scenario!r}; the scenarios are {', '.join(self.names)}")
        names = [i.name for i in INDICATORS]
        if indicator not in names:
            raise KeyError(f"no indicator {indicator!r}; the indicators are {', '.join(names)}")
        return pd.DataFrame(
            self._values[scenario][:, :, names.index(indicator)].T,
            index=pd.Index(self._years, name="year"),
            columns=pd.RangeIndex(self.n_draws, name="draw"),
        )

    def plot(
        self,
        path: Optional[str] = None,
        indicators: Sequence[str] = (
            "new_infections",
            "hiv_deaths",
            "art_15plus",
            "prevalence_15_49",
        ),
    ) -> Figure:
        """Each scenario's median and 95 % band of a few indicators, a panel each, and the
        infections averted against the reference (needs matplotlib).

        Parameters
        ----------
        path : str, optional
            Where to write the figure (the format follows the suffix).
        indicators : sequence of str
            The indicators to show, a panel each.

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
        from tessavon.plot import plot_scenarios

        return plot_scenarios(self, path, indicators)

    def __repr__(self) -> str:
        return (
            f"<tessavon.Scenarios: {', '.join(self.names)} (reference {self.reference}), "
            f"{self.n_draws} draws>"
        )


def _table(
    values: Dict[str, Floats], quantiles: Floats, columns: List[str], years: npt.NDArray[np.int64]
) -> pd.DataFrame:
    """Quantiles over the draws of each scenario's values [draw, year, column], by year,
    with columns (scenario, indicator, quantile)."""
    parts = []
    for v in values.values():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN years (the first)
            found = np.nanquantile(v, quantiles, axis=0)  # (quantile, year, column)
        parts.append(found.transpose(1, 2, 0).reshape(len(years), -1))
    index = pd.MultiIndex.from_product(
        [list(values), columns, quantiles.tolist()], names=["scenario", "indicator", "quantile"]
    )
    data = np.concatenate(parts, axis=1) if parts else np.empty((len(years), 0))
    return pd.DataFrame(data, index=pd.Index(years, name="year"), columns=index)


def run_scenarios(
    result: Any,
    scenarios: Mapping[str, Mapping[str, Any]],
    reference: Optional[str],
    years: Optional[Sequence[int]],
    quantiles: Floats,
) -> Scenarios:
    """`Fit.scenarios` of the fit `result`: the checks, the projections and the tables."""
    from tessavon.indicators import NEEDED, indicators

    start = time.perf_counter()
    post = result._post
    if not isinstance(scenarios, Mapping) or not scenarios:
        raise InputError(
            "scenarios must be a non-empty mapping of scenario names to the "
            "inputs each changes, e.g. {'today': {}, 'more ART': {...}}"
        )
    names = list(scenarios)
    for name in names:
        if not isinstance(name, str) or not name:
            raise InputError(f"scenario name {name!r}: names must be non-empty strings")
        changes = scenarios[name]
        if not isinstance(changes, Mapping):
            raise InputError(
                f"scenario {name!r}: its changes must be a mapping of input "
                f"field names to values, got {type(changes).__name__}"
            )
        drawn = [k for k in changes if k in post.fitted_fields]
        if drawn:
            raise InputError(
                f"scenario {name!r} sets {drawn[0]}, which the fit draws; a "
                "scenario changes other inputs"
            )
    reference = names[0] if reference is None else reference
    if reference not in scenarios:
        raise InputError(
            f"reference is {reference!r}; it must be one of the scenarios: "
            f"{', '.join(map(repr, names))}"
        )
    shown = _shown_years(post.years, years)

    # Each scenario's changes are converted and checked once; the draws then vary only the
    # fitted inputs, whose values the fit has checked.
    checked: Dict[str, Dict[str, Any]] = {}
    for name in names:
        try:
            one = post.base.with_overrides([scenarios[name]], validate=True)
        except InputError as e:
            message = str(e)
            if message.startswith("overrides[0]: "):
                message = message[len("overrides[0]: ") :]
            raise InputError(f"scenario {name!r}: {message}") from None
        checked[name] = one.overrides(0)
        _warn_switch(
            name, checked[name], result.inputs, post.years, int(one[0].base.options.ts_art_start)
        )

    if len(result._chosen) == 0:
        raise InputError(
            "the fit has no posterior draws: fit with draws of at least 1 to "
            "project scenarios over them"
        )
    unique, inverse = np.unique(result._chosen, return_inverse=True)
    fitted = [post.changes(result._z[i]) for i in unique]
    columns = np.searchsorted(post.years, shown)

    def table(res: xr.Dataset) -> Floats:
        return np.asarray(indicators(res).to_numpy()[columns], dtype=np.float64)

    values: Dict[str, Floats] = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", InputWarning)  # the base warned when the fit began
        for name in names:
            variants = post.base.with_overrides(
                [{**f, **checked[name]} for f in fitted], validate=False
            )
            out = project_many(
                variants, fields=list(NEEDED), reduce=table, n_threads=post.n_threads, checks="warn"
            )
            post.projections += len(unique)
            values[name] = np.array(out)[inverse]
    return Scenarios(
        names,
        reference,
        shown,
        values,
        quantiles,
        len(unique) * len(names),
        time.perf_counter() - start,
    )


def _warn_switch(
    name: str,
    changes: Mapping[str, Any],
    inputs: xr.Dataset,
    years: npt.NDArray[np.int64],
    start: int,
) -> None:
    """An InputWarning where adult treatment turns from a coverage to a number: the engine
    has no rule for that hand-over and follows a stale target for a year and a half."""
    if "adults_on_art_is_percent" not in changes:
        return
    flags = np.asarray(changes["adults_on_art_is_percent"]) != 0
    base = inputs["adults_on_art_is_percent"].transpose("sex", "year").sel(year=years)
    switch = flags[:, :-1] & ~flags[:, 1:] & (np.arange(1, len(years)) >= start)[None, :]
    switch &= ~((base.values[:, :-1] != 0) & (base.values[:, 1:] == 0))  # the inputs' own
    if switch.any():
        s, t = (int(i[0]) for i in np.nonzero(switch))
        warnings.warn(
            InputWarning(
                f"scenario {name!r}: adults_on_art turns from a coverage in {years[t]} to a number "
                f"in {years[t + 1]} ({inputs['sex'].values[s]}); the engine has no rule for that "
                "hand-over and follows a stale target until the middle of the year after: hold "
                "the coverage (tessavon.hold_treatment) or give numbers from the "
                "start of treatment"
            ),
            stacklevel=4,
        )


def _shown_years(
    fit_years: npt.NDArray[np.int64], years: Optional[Sequence[int]]
) -> npt.NDArray[np.int64]:
    if years is None:
        return fit_years
    shown = np.asarray(list(years))
    if shown.ndim != 1 or len(shown) == 0 or shown.dtype.kind not in "iu":
        raise InputError(
            f"years is {years!r}; give whole calendar years among the fit's "
            f"{fit_years[0]} to {fit_years[-1]}"
        )
    outside = [int(y) for y in shown if y not in fit_years]
    if outside:
        raise InputError(
            f"years: {outside[0]} is not a year of the fit ({fit_years[0]} to {fit_years[-1]})"
        )
    return shown.astype(np.int64)


# ---------------------------------------------------------------------------------------
# Treatment futures


def _art(inputs: xr.Dataset) -> Tuple[xr.DataArray, xr.DataArray]:
    values = inputs["adults_on_art"].transpose("sex", "year")
    flags = inputs["adults_on_art_is_percent"].transpose("sex", "year")
    return values, flags


def _year_of(inputs: xr.Dataset, year: int, name: str) -> None:
    years = inputs["year"].values
    if int(year) not in years or int(year) == int(years[-1]):
        raise InputError(
            f"{name} is {year}; it must be a year of the inputs before their "
            f"last ({years[0]} to {years[-1] - 1})"
        )


def hold_treatment(inputs: xr.Dataset, year: int) -> Dict[str, xr.DataArray]:
    """Adult treatment held after `year` as it is given in `year`: the same number, or the
    same coverage, in every later year (a scenario's changes).

    A year's input keeps its kind (a number or a coverage), so the engine never hands over
    from one kind to the other and nothing dips; a number held after a coverage would
    (docs/fitting.md, "Scenarios").

    Parameters
    ----------
    inputs : xarray.Dataset
        The inputs (a fit's `inputs`, say).
    year : int
        The last year whose treatment input is kept as given.

    Returns
    -------
    dict
        `adults_on_art` and `adults_on_art_is_percent`, over the inputs' years.

    Raises
    ------
    InputError
        `year` is not a year of the inputs before their last.
    """
    _year_of(inputs, year, "year")
    values, flags = _art(inputs)
    after = inputs["year"] > year
    return {
        "adults_on_art": values.where(~after, values.sel(year=year)),
        "adults_on_art_is_percent": flags.where(~after, flags.sel(year=year)),
    }


def scale_up_treatment(
    inputs: xr.Dataset, year: int, coverage: float, reached: int, *, start: Optional[float] = None
) -> Dict[str, xr.DataArray]:
    """Adult treatment as given up to `year`, then a coverage moving linearly from `start`
    in `year` to `coverage` in `reached`, and held there (a scenario's changes).

    Where `year` is given as a number, the engine hands over to the coverage of the next
    year by closing the gap between the coverage it has reached and that one in equal
    sub-steps. The line must start no lower than that coverage: below it the engine starts
    nobody until the line catches up, and the number on treatment dips. So `start` is by
    default the coverage the inputs reach in `year`, of the adults eligible then (by sex,
    from one projection of `inputs`: a fit's `inputs` project its mode).

    Parameters
    ----------
    inputs : xarray.Dataset
        The inputs (a fit's `inputs`, say).
    year : int
        The last year whose treatment input is kept as given.
    coverage : float
        The coverage reached, a fraction from 0 to 1 of the eligible adults (0.9, not 90).
    reached : int
        The year it is reached, after `year`.
    start : float, optional
        The coverage in `year`; default its input where that is a coverage, else the
        coverage the inputs reach in `year`.

    Returns
    -------
    dict
        `adults_on_art` and `adults_on_art_is_percent`, over the inputs' years.

    Raises
    ------
    InputError
        `year` is not a year of the inputs before their last, `reached` is not after it,
        or `coverage` or `start` is not a fraction from 0 to 1.
    """
    _year_of(inputs, year, "year")
    if isinstance(reached, bool) or not (isinstance(reached, (int, np.integer)) and reached > year):
        raise InputError(f"reached is {reached!r}; it must be a year after {year}")
    values, flags = _art(inputs)
    for name, value in (("coverage", coverage), ("start", start)):
        if value is not None and not 0 <= value <= 1:
            raise InputError(
                f"{name} is {value!r}; it must be a fraction from 0 to 1 (0.9, not 90)"
            )
    given = flags.sel(year=year) != 0
    first: Any = start
    if start is None:
        first = values.sel(year=year)
        if not bool(given.all()):
            first = first.where(given, _coverage_reached(inputs, year))
    at = inputs["year"]
    share = ((at - year) / (reached - year)).clip(0.0, 1.0)
    line = first + (coverage - first) * share
    after = at > year
    return {
        "adults_on_art": values.where(~after, line).transpose("sex", "year"),
        "adults_on_art_is_percent": flags.where(~after, 1).transpose("sex", "year"),
    }


def _coverage_reached(inputs: xr.Dataset, year: int) -> xr.DataArray:
    """The adults on ART at the end of `year` over the eligible adults, by sex, as the
    engine reaches them projecting `inputs`."""
    from tessavon import _core
    from tessavon.inputs import build_parameters
    from tessavon.targets import adult_targets

    pars = build_parameters(inputs)
    step = int(year) - int(pars.years[0])
    out = _core.run_model_cpp(pars, step + 1, [step - 1, step])
    _, on_art, eligible = adult_targets(pars, np.array([step - 1, step]), out)
    with np.errstate(divide="ignore", invalid="ignore"):
        reached = np.where(eligible[:, 1] > 0, on_art[:, 1] / eligible[:, 1], 0.0)
    return xr.DataArray(
        np.nan_to_num(reached), dims=("sex",), coords={"sex": inputs["adults_on_art"]["sex"].values}
    )
