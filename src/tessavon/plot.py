"""A figure of the main indicators (needs matplotlib: pip install "tessavon[plot]")."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Protocol, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from tessavon._files import Staged
from tessavon.curves import Curve
from tessavon.exceptions import InputError
from tessavon.indicators import Indicator, get_indicator

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["plot_fit", "plot_indicators", "plot_scenarios"]

# The figure's panels: a title, then the indicators on the left axis and on a twin axis
# (with the colour and line style of each). Counts are drawn in thousands.
Series = Tuple[str, str, str]
_PANELS: List[Tuple[str, List[Series], List[Series]]] = [
    ("HIV prevalence, ages 15-49", [("prevalence_15_49", "tab:red", "-")], []),
    (
        "HIV incidence",
        [("incidence_15_49", "tab:orange", "-")],
        [("new_infections_0_14", "tab:purple", "--")],
    ),
    (
        "Treatment",
        [("art_15plus", "tab:blue", "-"), ("art_0_14", "tab:green", "-")],
        [("art_coverage_15plus", "tab:gray", ":")],
    ),
]
_THOUSANDS = 1e3


def plot_indicators(
    df: pd.DataFrame, path: Optional[Union[str, os.PathLike[str]]] = None
) -> Figure:
    """Prevalence, incidence and treatment over time, from `indicators(results)`.

    Parameters
    ----------
    df : pandas.DataFrame
        The table `tessavon.indicators` returns: rows by year (the index, or a `year`
        column), the columns of `_PANELS` among its columns, each finite or NaN (a gap).
    path : str or path-like, optional
        Where to write the figure (the format follows the suffix, e.g. .png or .pdf); its
        directory is created if needed.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn without pyplot (no global state, no window).

    Raises
    ------
    TypeError
        `df` is not a DataFrame.
    ValueError
        The table has no row, lacks a column, holds an infinite value or a year twice; the
        suffix of `path` names a format matplotlib does not write. Nothing is written then.
    """
    years, columns = _columns(df)
    fig = _figure((15, 4.5), path, "plot_indicators")

    for ax, (title, left, right) in zip(fig.subplots(1, len(_PANELS)), _PANELS):
        ax.set_title(title)
        handles = _draw(ax, title, years, columns, left)
        if right:
            twin = ax.twinx()
            handles += _draw(twin, title, years, columns, right)
        if len(handles) > 1:
            ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8)
        ax.set_xlim(
            years[0] - 0.5 if len(years) == 1 else years[0],
            years[-1] + 0.5 if len(years) == 1 else years[-1],
        )
        ax.set_xlabel("year")
        ax.grid(alpha=0.3)

    _save(fig, path)
    return fig


def _figure(
    size: Tuple[float, float], path: Optional[Union[str, os.PathLike[str]]], who: str
) -> Figure:
    """A figure without pyplot; a `path` whose format matplotlib does not write is refused
    before anything is drawn or a directory made."""
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(f'{who} needs matplotlib: pip install "tessavon[plot]"') from error
    fig = Figure(figsize=size, constrained_layout=True)
    FigureCanvasAgg(fig)
    if path is not None:
        formats = fig.canvas.get_supported_filetypes()
        extension = os.path.splitext(os.fspath(path))[1][1:].lower()
        if extension and extension not in formats:
            raise InputError(
                f"{os.fspath(path)}: {who} writes "
                f"{', '.join(sorted(formats))} files; name the figure with one of "
                "these extensions"
            )
    return fig


def _save(fig: Figure, path: Optional[Union[str, os.PathLike[str]]]) -> None:
    # Whole or not at all: a failed or interrupted write leaves the former figure in place.
    if path is not None:
        staged = Staged(os.fspath(path))
        try:
            fig.savefig(staged.begin(), dpi=120)
            staged.commit()
        finally:
            staged.discard()


class _Fitted(Protocol):
    """What plot_fit reads of a `tessavon.Fit` (which draws itself with it)."""

    @property
    def curve(self) -> Curve: ...

    def prevalence(self) -> pd.DataFrame: ...

    def data_intervals(self) -> pd.DataFrame: ...

    def incidence(self) -> pd.DataFrame: ...


def plot_fit(
    result: _Fitted,
    path: Optional[Union[str, os.PathLike[str]]] = None,
    *,
    curve_input: str = "total_rate",
) -> Figure:
    """The fitted prevalence of each group of the data, its median and 95 % band over the
    draws, against the data points and their 95 % intervals; and the incidence
    (`total_rate`) with its band, marked where the data end. One figure; `Fit.plot` calls
    this.

    Parameters
    ----------
    result : Fit
        What `tessavon.fit` returned.
    path : str or path-like, optional
        Where to write the figure (the format follows the suffix).
    curve_input : str, default "total_rate"
        The input the curve is: "total_rate", or "transmission_rate" (the transmission
        form), which the right panel is titled by.

    Returns
    -------
    matplotlib.figure.Figure
    """
    fig = _figure((12, 4.5), path, "Fit.plot")
    left, right = fig.subplots(1, 2)
    bands = result.prevalence()
    points = result.data_intervals()
    years = bands.index.to_numpy()
    for k, group in enumerate(bands.columns.get_level_values("group").unique()):
        colour = f"C{k}"
        q = bands[group].to_numpy() * 100
        left.fill_between(years, q[:, 0], q[:, 2], color=colour, alpha=0.25, linewidth=0)
        left.plot(years, q[:, 1], color=colour, label=f"{group}: fitted (median, 95 % band)")
        rows = points[points["group"] == group]
        y = rows["prevalence"].to_numpy() * 100
        err = np.vstack([y - rows["lower"].to_numpy() * 100, rows["upper"].to_numpy() * 100 - y])
        left.errorbar(
            rows["year"],
            y,
            yerr=err,
            fmt="o",
            color=colour,
            markersize=4,
            capsize=2,
            label=f"{group}: data (95 % interval)",
        )
    left.set_title("HIV prevalence")
    left.set_ylabel("prevalence (%)")
    left.set_ylim(bottom=0)
    left.legend(fontsize=8, loc="upper left")
    rate = result.incidence().to_numpy() * 100
    right.fill_between(years, rate[:, 0], rate[:, 2], color="tab:orange", alpha=0.25, linewidth=0)
    right.plot(years, rate[:, 1], color="tab:orange", label="median, 95 % band")
    if curve_input == "transmission_rate":
        right.set_title(f"Transmission rate (transmission_rate): {result.curve.name}", fontsize=9)
        right.set_ylabel("per 100: infections per HIV-negative adult per prevalence")
    else:
        right.set_title(f"Adult incidence (total_rate): {result.curve.name}", fontsize=9)
        right.set_ylabel("new infections per 100 HIV-negative adults 15-49")
    until = result.curve.until
    if until is not None and until < years[-1]:
        # Where the data end and the curve's future begins.
        right.axvline(until, color="grey", linestyle=":", linewidth=1, label=result.curve.future())
    right.set_ylim(bottom=0)
    right.legend(fontsize=8, loc="upper right")
    for ax in (left, right):
        ax.set_xlabel("year")
        ax.set_xlim(years[0], years[-1])
        ax.grid(alpha=0.3)
    _save(fig, path)
    return fig


def _columns(
    df: pd.DataFrame,
) -> Tuple[npt.NDArray[np.float64], Dict[str, npt.NDArray[np.float64]]]:
    """The years in order and every column the panels draw, as they are drawn; refuses a
    table they cannot be drawn from."""
    if not isinstance(df, pd.DataFrame):
        raise TypeError(
            f"plot_indicators needs the table of tessavon.indicators (a "
            f"pandas.DataFrame), got {type(df).__name__}"
        )
    if len(df.index) == 0:
        raise InputError(
            "the table is empty (no year); plot_indicators needs at least one "
            "row of tessavon.indicators"
        )
    names = [name for _, left, right in _PANELS for name, _, _ in left + right]
    missing = [name for name in names if name not in df.columns]
    if missing:
        raise InputError(
            f"the table lacks {', '.join(missing)}; plot_indicators draws "
            f"{', '.join(names)} from the table of tessavon.indicators"
        )
    if df.index.name == "year":
        labels: Any = df.index
    elif "year" in df.columns:
        labels = df["year"]
    else:
        raise InputError(
            "the table has no year index or column; plot_indicators draws "
            "the table of tessavon.indicators, indexed by year"
        )
    years = _numbers(labels, "the year")
    if not np.isfinite(years).all():
        raise InputError("the table's years must be finite numbers")
    order = np.argsort(years, kind="stable")
    years = years[order]
    if len(years) > 1 and (np.diff(years) == 0).any():
        twice = years[1:][np.diff(years) == 0][0]
        raise InputError(f"the table holds year {twice:g} more than once")
    columns = {}
    for name in names:
        values = _numbers(df[name], f"column {name}")[order]
        infinite = np.isinf(values)
        if infinite.any():
            raise InputError(
                f"column {name} holds an infinite value (in {years[infinite][0]:g});"
                " plot_indicators draws finite values, and NaN as a gap"
            )
        columns[name] = values
    return years, columns


def _numbers(values: Any, what: str) -> npt.NDArray[np.float64]:
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise InputError(f"{what} of the table holds values that are not numbers") from None


def _draw(
    ax: Axes,
    title: str,
    years: npt.NDArray[np.float64],
    columns: Dict[str, npt.NDArray[np.float64]],
    series: Sequence[Series],
) -> List[Any]:
    """Draw `series` on `ax` and name the axis by their unit and their label (or the panel's
    title, for several); the lines drawn."""
    shown = [get_indicator(name) for name, _, _ in series]
    counts = all(not i.unit for i in shown)
    per = _THOUSANDS if counts else 1.0
    lines = []
    top = 0.0
    for indicator, (name, colour, style) in zip(shown, series):
        values = indicator.shown(columns[name]) / per
        lines += ax.plot(years, values, color=colour, linestyle=style, label=indicator.label)
        if np.isfinite(values).any():
            top = max(top, float(np.nanmax(values)))
    unit = _unit(shown, counts)
    ax.set_ylabel(f"{shown[0].label if len(shown) == 1 else title} ({unit})")
    # Headroom for the legend above the curves; a share needs no more than the whole.
    top = 1.3 * top if top > 0 else 1.0
    ax.set_ylim(0, min(top, 100.0) if unit == "%" else top)
    return lines


def _unit(shown: Sequence[Indicator], counts: bool) -> str:
    if counts:
        return "thousands"
    units = dict.fromkeys(i.unit for i in shown)
    if len(units) > 1:
        raise InputError(f"one axis cannot show {', '.join(units)} together")
    return next(iter(units))


class _Scenarios(Protocol):
    """What plot_scenarios reads of a `tessavon.Scenarios` (which draws itself with it)."""

    names: List[str]
    reference: str
    indicators: pd.DataFrame
    differences: pd.DataFrame


def plot_scenarios(
    result: _Scenarios,
    path: Optional[Union[str, os.PathLike[str]]] = None,
    indicators: Sequence[str] = ("new_infections", "hiv_deaths", "art_15plus", "prevalence_15_49"),
) -> Figure:
    """Each scenario's median and 95 % band of `indicators`, a panel each, and a last panel
    of the infections averted against the reference (with their bands); `Scenarios.plot`
    calls this.

    Parameters
    ----------
    result : Scenarios
        What `Fit.scenarios` returned (with the quantiles 0.025, 0.5 and 0.975).
    path : str or path-like, optional
        Where to write the figure (the format follows the suffix).
    indicators : sequence of str
        The indicators shown.

    Returns
    -------
    matplotlib.figure.Figure
    """
    for name in indicators:
        get_indicator(name)  # a KeyError naming the indicators
    quantiles = result.indicators.columns.get_level_values("quantile")
    if not {0.025, 0.5, 0.975} <= set(quantiles):
        raise InputError(
            "Scenarios.plot draws the median and the 95 % band: make the "
            "scenarios with quantiles 0.025, 0.5 and 0.975"
        )
    n = len(indicators) + (len(result.names) > 1)
    columns = min(n, 3)
    rows = -(-n // columns)
    fig = _figure((4.2 * columns, 3.4 * rows), path, "Scenarios.plot")
    axes = np.atleast_1d(fig.subplots(rows, columns)).ravel()
    years = result.indicators.index.to_numpy()

    def band(
        ax: Axes, table: pd.DataFrame, key: Tuple[str, str], colour: str, label: str, scale: float
    ) -> None:
        lo, mid, hi = (table[key + (q,)].to_numpy() * scale for q in (0.025, 0.5, 0.975))
        ax.fill_between(years, lo, hi, color=colour, alpha=0.2, linewidth=0)
        ax.plot(years, mid, color=colour, label=label)

    for ax, name in zip(axes, indicators):
        ind = get_indicator(name)
        for k, scenario in enumerate(result.names):
            band(ax, result.indicators, (scenario, name), f"C{k}", scenario, ind.scale)
        ax.set_title(ind.heading, fontsize=9)
    if len(result.names) > 1:
        ax = axes[len(indicators)]
        for k, scenario in enumerate(result.names):
            if scenario != result.reference:
                band(
                    ax, result.differences, (scenario, "infections_averted"), f"C{k}", scenario, 1.0
                )
        ax.axhline(0.0, color="black", linewidth=0.6)
        ax.set_title(f"Infections averted against {result.reference}", fontsize=9)
    for ax in axes[:n]:
        ax.set_xlabel("year")
        ax.set_xlim(years[0], years[-1])
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7)
    for ax in axes[n:]:
        ax.set_visible(False)
    _save(fig, path)
    return fig
