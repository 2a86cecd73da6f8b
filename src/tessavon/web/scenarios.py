"""Scenarios as the explorer sends them: changes to input fields, checked, applied and
projected with the package alone (no web framework here, so this is tested on its own)."""

from __future__ import annotations

import difflib
import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

import tessavon
from tessavon import fields

__all__ = [
    "UserError",
    "Scenario",
    "Limits",
    "parse_scenarios",
    "apply_changes",
    "project_scenarios",
    "summary",
    "scenario_script",
    "input_warnings",
    "FIGURES",
    "editable_fields",
]

# The six figures of the page: indicator column and title.
FIGURES = [
    ("plhiv", "People living with HIV"),
    ("new_infections", "New infections"),
    ("hiv_deaths", "HIV deaths"),
    ("prevalence_15_49", "Prevalence 15-49"),
    ("incidence_15_49", "Incidence 15-49"),
    ("art_coverage_15plus", "Treatment coverage 15+"),
]


class UserError(ValueError):
    """A request the explorer refuses, with the one line the user sees (HTTP `status`)."""

    def __init__(self, message: str, status: int = 400) -> None:
        super().__init__(" ".join(str(message).split()))
        self.status = status


@dataclass(frozen=True)
class Limits:
    """What one request may ask."""

    scenarios: int = 11  # a base and ten scenarios
    years: int = 201
    draws: int = 2000
    upload_bytes: int = 64 * 2**20
    unpacked_bytes: int = 1024 * 2**20  # input fields and coordinates, once decompressed
    data_rows: int = 10_000


@dataclass
class Scenario:
    """A named set of changes: field -> {year: value} (or {"value": value} without a year)."""

    name: str
    changes: Dict[str, Dict[str, Any]] = field(default_factory=dict)


# The field registry is read here only, so that a change to it is adapted in one place.
def _input_fields() -> Dict[str, Any]:
    return {f.name: f for f in fields.INPUTS}


def input_names() -> List[str]:
    """Every input field's name, in the registry's order."""
    return list(_input_fields())


def output_names() -> List[str]:
    """Every state field's name (what a results file holds)."""
    return [o.name for o in fields.OUTPUTS]


def editable_fields(inputs: xr.Dataset) -> List[Dict[str, Any]]:
    """The input fields of `inputs` that a scenario may change from a year on (those with
    a year dimension), with their words, for the page's menus."""
    out = []
    for name, f in _input_fields().items():
        if name in inputs.data_vars and "year" in inputs[name].dims:
            out.append(
                {
                    "name": name,
                    "long_name": getattr(f, "long_name", name),
                    "units": getattr(f, "units", ""),
                    "dims": [d for d in inputs[name].dims if d != "year"],
                    "valid": getattr(f, "valid", ""),
                }
            )
    return out


def _nearest(name: str, known: Sequence[str]) -> str:
    close = difflib.get_close_matches(name, known, n=1)
    return f" (did you mean {close[0]}?)" if close else ""


def parse_scenarios(body: Any, limits: Limits) -> List[Scenario]:
    """The scenarios of a request body's `scenarios`, their form checked (not their values,
    which `apply_changes` checks against the inputs)."""
    raw = body.get("scenarios") if isinstance(body, dict) else None
    if not isinstance(raw, list) or not raw:
        raise UserError('scenarios must be a list of at least one {"name": ..., "changes": {...}}')
    if len(raw) > limits.scenarios:
        raise UserError(
            f"{len(raw)} scenarios asked for; at most {limits.scenarios} (a base and "
            f"{limits.scenarios - 1} scenarios) are run at once",
            413,
        )
    out = []
    names = set()
    for i, item in enumerate(raw):
        if not isinstance(item, dict):
            raise UserError(f"scenario {i + 1} must be an object with a name and changes")
        name = item.get("name", f"Scenario {i}" if i else "Base")
        if not isinstance(name, str) or not name.strip() or len(name) > 80:
            raise UserError(f"scenario {i + 1}: the name must be text of 1 to 80 characters")
        name = name.strip()
        if name in names:
            raise UserError(f"two scenarios are named {name!r}; give each a name of its own")
        names.add(name)
        changes = item.get("changes", {})
        if not isinstance(changes, dict):
            raise UserError(f'{name}: changes must map input fields to {{"YEAR": value}}')
        for key, by_year in changes.items():
            if not isinstance(by_year, dict) or not by_year:
                raise UserError(
                    f"{name}: {key} must map years to values, as "
                    '{"2025": 0.9}, or be {"value": ...}'
                )
        out.append(Scenario(name, changes))
    return out


def _values(
    name: str, where: str, value: Any, shape: Tuple[int, ...], integer: bool
) -> npt.NDArray[np.float64]:
    try:
        array = np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise UserError(
            f"{where}: {name} takes numbers (a number, or nested lists of "
            f"shape {list(shape)}), got {_short(value)}"
        ) from None
    if array.shape != () and array.shape != shape:
        raise UserError(
            f"{where}: {name} takes a number or nested lists of shape "
            f"{list(shape)}, got shape {list(array.shape)}"
        )
    if not np.isfinite(array).all():
        raise UserError(f"{where}: {name} must be a finite number, got {_short(value)}")
    if integer and (array != np.round(array)).any():
        raise UserError(f"{where}: {name} takes whole numbers, got {_short(value)}")
    return np.broadcast_to(array, shape)


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def apply_changes(inputs: xr.Dataset, scenario: Scenario) -> xr.Dataset:
    """`inputs` with the scenario's values in the years it names (`inputs` is not changed).

    Each change replaces the values of one input field in a year (a number for every cell
    of the year, or nested lists in the field's dimension order without `year`); a field
    without a year dimension takes ``{"value": ...}``.
    """
    known = _input_fields()
    if not scenario.changes:
        return inputs
    replaced: Dict[str, npt.NDArray[Any]] = {}
    years = [int(y) for y in inputs["year"].values]
    for name, by_year in scenario.changes.items():
        where = scenario.name
        if name not in known:
            raise UserError(f"{where}: {name} is not an input field{_nearest(name, list(known))}")
        if name not in inputs.data_vars:
            raise UserError(f"{where}: the inputs have no {name}")
        current = inputs[name]
        data = np.array(current.values, copy=True)
        integer = np.issubdtype(data.dtype, np.integer)
        if "year" not in current.dims:
            if set(by_year) != {"value"}:
                raise UserError(
                    f'{where}: {name} has no year dimension; give it as {{"value": ...}}'
                )
            data[...] = _values(name, where, by_year["value"], data.shape, integer)
        else:
            axis = current.dims.index("year")
            moved = np.moveaxis(data, axis, -1)  # a view: writing it writes `data`
            for key, value in by_year.items():
                try:
                    year = int(key)
                    if str(year) != str(key).strip():
                        raise ValueError
                except (TypeError, ValueError):
                    raise UserError(
                        f'{where}: {name}: {key!r} is not a year; name years as "2025"'
                    ) from None
                if year not in years:
                    raise UserError(
                        f"{where}: {name}: {year} is outside the inputs' years "
                        f"{years[0]}-{years[-1]}"
                    )
                moved[..., years.index(year)] = _values(
                    f"{name} in {year}", where, value, moved.shape[:-1], integer
                )
        replaced[name] = data
    # Every variable is handed over (the copy wants them all); nothing is realigned.
    return inputs.copy(
        deep=False,
        data={
            name: replaced.get(str(name), variable.data)
            for name, variable in inputs.data_vars.items()
        },
    )


def input_warnings(caught: Sequence[warnings.WarningMessage]) -> List[str]:
    """The input and result warnings among `caught`, as one line each, once each."""
    lines: List[str] = []
    for w in caught:
        if issubclass(w.category, (tessavon.InputWarning, tessavon.ResultWarning)):
            line = " ".join(str(w.message).split())
            if line not in lines:
                lines.append(line)
    return lines


def _indicator_fields() -> Optional[List[str]]:
    """The state fields the indicators read (None: keep every field): the others are not
    labelled, a fifth of a request's time; what is returned is checked all the same."""
    import importlib

    needed = getattr(importlib.import_module("tessavon.indicators"), "NEEDED", None)
    return list(needed) if needed else None


def project_scenarios(
    inputs: xr.Dataset, scenarios: Sequence[Scenario]
) -> Tuple[List[int], List[pd.DataFrame], List[List[str]]]:
    """The years, the indicator table of each scenario (`tessavon.indicators` of
    `tessavon.project` of the changed inputs) and each scenario's warnings.

    Impossible results are refused (a `UserError` naming the scenario), as the command
    line refuses them.
    """
    tables = []
    notes = []
    kept = _indicator_fields()
    for scenario in scenarios:
        changed = apply_changes(inputs, scenario)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", tessavon.InputWarning)
            warnings.simplefilter("always", tessavon.ResultWarning)
            try:
                results = tessavon.project(changed, checks="raise", fields=kept)
            except (ValueError, TypeError) as error:
                raise UserError(f"{scenario.name}: {error}", 422) from None
            tables.append(tessavon.indicators(results))
        notes.append(input_warnings(caught))
    years = [int(y) for y in tables[0].index]
    return years, tables, notes


def project_results(inputs: xr.Dataset, scenario: Scenario) -> xr.Dataset:
    """The labelled results of one scenario (for the results file)."""
    changed = apply_changes(inputs, scenario)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tessavon.InputWarning)
        warnings.simplefilter("ignore", tessavon.ResultWarning)
        try:
            return tessavon.project(changed, checks="raise")
        except (ValueError, TypeError) as error:
            raise UserError(f"{scenario.name}: {error}", 422) from None


def column_lists(table: pd.DataFrame) -> Dict[str, List[Optional[float]]]:
    """Each column as a list by year, NaN as None (null in JSON)."""
    return {
        str(c): [None if not math.isfinite(v) else float(v) for v in table[c].to_numpy()]
        for c in table.columns
    }


def summary(inputs: xr.Dataset) -> Dict[str, Any]:
    """What the page shows of loaded inputs: years, population, incidence and the
    programme series, and the base values of the series a scenario changes."""
    years = [int(y) for y in inputs["year"].values]
    out: Dict[str, Any] = {"years": years, "first_year": years[0], "last_year": years[-1]}
    if "base_pop" in inputs:
        out["base_population"] = float(inputs["base_pop"].sum())
    if "total_rate" in inputs:
        rate = inputs["total_rate"].values
        out["incidence_peak"] = float(np.max(rate))
        out["incidence_peak_year"] = years[int(np.argmax(rate))]
    if "ts_art_start" in inputs:
        out["art_start_year"] = years[0] + int(inputs["ts_art_start"].values)
    series: Dict[str, Any] = {}
    for name in (
        "total_rate",
        "adults_on_art",
        "adults_on_art_is_percent",
        "hc_art_val",
        "hc_art_isperc",
        "PMTCT",
        "PMTCT_input_is_percent",
        "transmission_rate",
    ):
        if name in inputs.data_vars and "year" in inputs[name].dims:
            values = inputs[name].transpose(..., "year").values
            series[name] = np.where(np.isfinite(values), values, 0.0).tolist()
    out["series"] = series
    out["fields"] = editable_fields(inputs)
    return out


def scenario_script(scenario: Scenario, source: Optional[str]) -> str:
    """A Python script that reproduces the scenario with the package alone.

    `source` is the inputs file's name (None: the example country). The values are written
    with `repr`, which reads back to the same float, so the script's numbers are the page's.
    """
    lines = [
        "# Reproduces a scenario of the tessavon explorer with the package alone.",
        "import numpy as np",
        "import xarray as xr",
        "",
        "import tessavon",
        "",
    ]
    if source is None:
        lines.append("inputs = tessavon.example_inputs()")
    else:
        lines.append(f"inputs = xr.load_dataset({source!r})  # the inputs file you uploaded")
    lines.append(f"# Scenario: {' '.join(scenario.name.split())}")
    for name, by_year in scenario.changes.items():
        if set(by_year) == {"value"}:
            lines.append(f"inputs[{name!r}][...] = np.array({_literal(by_year['value'])})")
            continue
        for year, value in by_year.items():
            lines.append(
                f"inputs[{name!r}].loc[{{'year': {int(year)}}}] = np.array({_literal(value)})"
            )
    lines += [
        "",
        "results = tessavon.project(inputs, checks='raise')",
        "table = tessavon.indicators(results)",
        "table.to_csv('indicators.csv')",
        "results.to_netcdf('results.nc')",
        "print(table.loc[:, ['plhiv', 'new_infections', 'hiv_deaths', 'prevalence_15_49']].tail())",
        "",
    ]
    return "\n".join(lines)


def _literal(value: Any) -> str:
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_literal(v) for v in value) + "]"
    return repr(float(value))


def differences(tables: Sequence[pd.DataFrame]) -> List[Dict[str, float]]:
    """Infections and deaths averted by each scenario against the first (the base), summed
    over the years of the projection (the years before a change add nothing)."""
    base = tables[0]
    out = []
    for table in tables:
        averted_inf = float((base["new_infections"] - table["new_infections"]).sum())
        averted_deaths = float((base["hiv_deaths"] - table["hiv_deaths"]).sum())
        out.append({"infections_averted": averted_inf, "deaths_averted": averted_deaths})
    return out


def figure_png(
    years: Sequence[int],
    names: Sequence[str],
    tables: Sequence[pd.DataFrame],
    bands: Optional[Mapping[str, Tuple[Any, Any]]] = None,
) -> bytes:
    """The six figures of every scenario as one PNG (matplotlib, without pyplot)."""
    import io

    from matplotlib.figure import Figure

    fig = Figure(figsize=(12, 7), layout="constrained")
    axes = fig.subplots(2, 3)
    for ax, (column, title) in zip(axes.flat, FIGURES):
        if bands and column in bands:
            low, high = (
                np.array([np.nan if v is None else v for v in b], dtype=np.float64)
                for b in bands[column]
            )
            ax.fill_between(years, low, high, color="0.8", label="Fit 95 % band")
        for name, table in zip(names, tables):
            ax.plot(years, table[column].to_numpy(), label=name)
        ax.set_title(title)
        ax.grid(alpha=0.3)
    axes.flat[0].legend(fontsize="small")
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=80)
    return buffer.getvalue()
