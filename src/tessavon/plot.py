"""A figure of the main indicators (needs matplotlib: pip install "tessavon[plot]")."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Optional, Union

import numpy as np
import pandas as pd

if TYPE_CHECKING:  # pragma: no cover
    from matplotlib.figure import Figure

__all__ = ["plot_indicators"]


def plot_indicators(df: pd.DataFrame,
                    path: Optional[Union[str, "os.PathLike[str]"]] = None) -> "Figure":
    """Prevalence, incidence and treatment over time, from `indicators(results)`.

    Parameters
    ----------
    df : pandas.DataFrame
        The table `tessavon.indicators` returns.
    path : str or path-like, optional
        Where to write the figure (the format follows the suffix, e.g. .png or .pdf); its
        directory is created if needed.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, drawn without pyplot (no global state, no window).
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError('plot_indicators needs matplotlib: pip install "tessavon[plot]"') \
            from error

    years = df.index.to_numpy()
    fig = Figure(figsize=(15, 4.5), constrained_layout=True)
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, 3)

    ax = axes[0]
    ax.plot(years, 100 * df["prevalence_15_49"], color="tab:red")
    ax.set_title("HIV prevalence, ages 15-49")
    ax.set_ylabel("% of people aged 15-49")
    ax.set_ylim(bottom=0)

    ax = axes[1]
    incidence = 100 * df["incidence_15_49"].to_numpy(dtype=float)
    children = df["new_infections_0_14"].to_numpy(dtype=float) / 1e3
    ax.plot(years, incidence, color="tab:orange", label="incidence, adults 15-49")
    ax.set_ylabel("infections per 100 HIV-negative people")
    ax.set_title("HIV incidence")
    twin = ax.twinx()
    twin.plot(years, children, color="tab:purple", linestyle="--",
              label="new infections, children 0-14")
    twin.set_ylabel("new infections of children (thousands)")
    # Headroom for the legend above both curves.
    top = np.nanmax(incidence) if np.isfinite(incidence).any() else 0.0
    ax.set_ylim(0, 1.3 * top if top > 0 else 1)
    twin.set_ylim(0, 1.3 * children.max() if children.max() > 0 else 1)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8)

    ax = axes[2]
    ax.plot(years, df["art_15plus"] / 1e3, color="tab:blue", label="adults on ART")
    ax.plot(years, df["art_0_14"] / 1e3, color="tab:green", label="children on ART")
    ax.set_ylabel("people on ART (thousands)")
    ax.set_title("Treatment")
    ax.set_ylim(bottom=0)
    twin = ax.twinx()
    twin.plot(years, 100 * df["art_coverage_15plus"], color="tab:gray", linestyle=":",
              label="adult coverage")
    twin.set_ylabel("% of adults living with HIV on ART")
    twin.set_ylim(0, 100)
    handles = ax.get_legend_handles_labels()[0] + twin.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="upper left", fontsize=8)

    for ax in axes:
        ax.set_xlim(years[0], years[-1])
        ax.set_xlabel("year")
        ax.grid(alpha=0.3)

    if path is not None:
        directory = os.path.dirname(os.fspath(path))
        if directory:
            os.makedirs(directory, exist_ok=True)
        fig.savefig(path, dpi=120)
    return fig
