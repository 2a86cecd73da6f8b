"""The standard indicators of a projection, by year."""
from __future__ import annotations

from typing import Callable, List, NamedTuple

import numpy as np
import pandas as pd
import xarray as xr

__all__ = ["INDICATORS", "Indicator", "indicators", "indicators_markdown"]


class Indicator(NamedTuple):
    name: str
    description: str
    formula: str  # over the output fields, as docs/indicators.md shows it
    compute: Callable[[xr.Dataset], xr.DataArray]


def _total(r: xr.Dataset, name: str, **ages: slice) -> xr.DataArray:
    x = r[name]
    if ages:
        x = x.sel(ages)
    return x.sum([d for d in x.dims if d != "year"])


ADULT = slice(15, 80)
CHILD = slice(0, 14)
REPRODUCTIVE = slice(15, 49)


def _prevalence_15_49(r: xr.Dataset) -> xr.DataArray:
    return _total(r, "p_hiv_pop", age=REPRODUCTIVE) / _total(r, "p_total_pop", age=REPRODUCTIVE)


def _incidence_15_49(r: xr.Dataset) -> xr.DataArray:
    infections = _total(r, "p_infections", age=REPRODUCTIVE)
    negative = (_total(r, "p_total_pop", age=REPRODUCTIVE)
                - _total(r, "p_hiv_pop", age=REPRODUCTIVE))
    # The HIV-negative people of the end of the previous year, where that year was saved.
    at_start = negative.assign_coords(year=negative["year"] + 1).reindex(year=r["year"])
    return infections / at_start


def _art_15plus(r: xr.Dataset) -> xr.DataArray:
    return _total(r, "h_art_adult")


def _art_coverage_15plus(r: xr.Dataset) -> xr.DataArray:
    on_art = _art_15plus(r)
    living = _total(r, "h_hiv_adult") + on_art
    return on_art / living.where(living > 0)


_S = "Σ"

INDICATORS: List[Indicator] = [
    Indicator("population", "total population at year end",
              f"{_S} p_total_pop", lambda r: _total(r, "p_total_pop")),
    Indicator("plhiv", "people living with HIV at year end",
              f"{_S} p_hiv_pop", lambda r: _total(r, "p_hiv_pop")),
    Indicator("plhiv_15plus", "people living with HIV aged 15 and over",
              f"{_S} p_hiv_pop[age 15-80]", lambda r: _total(r, "p_hiv_pop", age=ADULT)),
    Indicator("plhiv_0_14", "children living with HIV (0-14)",
              f"{_S} p_hiv_pop[age 0-14]", lambda r: _total(r, "p_hiv_pop", age=CHILD)),
    Indicator("prevalence_15_49", "HIV prevalence at ages 15-49, a fraction",
              f"{_S} p_hiv_pop[age 15-49] / {_S} p_total_pop[age 15-49]", _prevalence_15_49),
    Indicator("incidence_15_49",
              "new infections at ages 15-49 during the year per HIV-negative person aged "
              "15-49 at the start of the year (the end of the previous year); NaN in the "
              "first year, or where the previous year is not in the results",
              f"{_S} p_infections[age 15-49, y] / ({_S} p_total_pop[age 15-49, y-1] - "
              f"{_S} p_hiv_pop[age 15-49, y-1])", _incidence_15_49),
    Indicator("new_infections", "new HIV infections during the year",
              f"{_S} p_infections", lambda r: _total(r, "p_infections")),
    Indicator("new_infections_15plus", "new infections at ages 15 and over",
              f"{_S} p_infections[age 15-80]", lambda r: _total(r, "p_infections", age=ADULT)),
    Indicator("new_infections_0_14", "new infections of children 0-14",
              f"{_S} p_infections[age 0-14]", lambda r: _total(r, "p_infections", age=CHILD)),
    Indicator("hiv_deaths", "HIV deaths during the year",
              f"{_S} p_hiv_deaths", lambda r: _total(r, "p_hiv_deaths")),
    Indicator("hiv_deaths_15plus", "HIV deaths at ages 15 and over",
              f"{_S} p_hiv_deaths[age 15-80]", lambda r: _total(r, "p_hiv_deaths", age=ADULT)),
    Indicator("hiv_deaths_0_14", "HIV deaths of children 0-14",
              f"{_S} p_hiv_deaths[age 0-14]", lambda r: _total(r, "p_hiv_deaths", age=CHILD)),
    Indicator("art_15plus", "adults (15+) on ART at year end", f"{_S} h_art_adult",
              _art_15plus),
    Indicator("art_0_14", "children (0-14) on ART at year end",
              f"{_S} hc1_art_pop + {_S} hc2_art_pop",
              lambda r: _total(r, "hc1_art_pop") + _total(r, "hc2_art_pop")),
    Indicator("art_coverage_15plus",
              "share of adults living with HIV who are on ART, a fraction (NaN while no "
              "adult lives with HIV)",
              f"{_S} h_art_adult / ({_S} h_hiv_adult + {_S} h_art_adult)",
              _art_coverage_15plus),
    Indicator("births", "births during the year", "births", lambda r: r["births"]),
    Indicator("hiv_births", "births to women living with HIV during the year", "hiv_births",
              lambda r: r["hiv_births"]),
]


# The output fields the formulas read.
NEEDED = ("p_total_pop", "p_hiv_pop", "p_infections", "p_hiv_deaths", "h_hiv_adult",
          "h_art_adult", "hc1_art_pop", "hc2_art_pop", "births", "hiv_births")


def indicators(results: xr.Dataset) -> pd.DataFrame:
    """The standard indicators by year, from the Dataset that `project` returns.

    Columns are defined in docs/indicators.md by their formulas over the output fields;
    counts are numbers of people, prevalence, incidence and coverage fractions.
    """
    if not isinstance(results, xr.Dataset) or "year" not in results.coords:
        raise TypeError(f"indicators needs the labelled results of tessavon.project (an "
                        f"xarray.Dataset with a year coordinate), got {type(results).__name__}")
    missing = [name for name in NEEDED if name not in results.data_vars]
    if missing:
        raise ValueError(f"the results lack {', '.join(missing)}; the indicators need "
                         f"{', '.join(NEEDED)} (project with fields=None, or fields "
                         "including these)")
    columns = {i.name: i.compute(results).values for i in INDICATORS}
    frame = pd.DataFrame(columns, index=pd.Index(results["year"].values, name="year"))
    return frame


def indicators_markdown() -> str:
    """docs/indicators.md."""
    lines = [
        "# Indicators",
        "",
        "Generated by `python -m tessavon.docs` from `tessavon/indicators.py`; do not edit by "
        "hand.",
        "",
        "`tessavon.indicators(results)` returns these columns, indexed by `year`, from the "
        "Dataset of `tessavon.project`. Σ sums over every dimension of the field except "
        "`year`; `[age a-b]` keeps the single ages a to b (80 is the open group 80+); `y` is "
        "the year of the row, `y-1` the year before. The output fields are described in "
        "[outputs.md](outputs.md): populations are at year end, infections, deaths and "
        "births are counts during the year.",
        "",
        "| Column | Meaning | Formula |",
        "|---|---|---|",
    ]
    for i in INDICATORS:
        lines.append(f"| `{i.name}` | {i.description} | `{i.formula}` |")
    lines.append("")
    return "\n".join(lines)
