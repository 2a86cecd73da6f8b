"""Deterministic projection of a national population and its HIV epidemic.

The record classes and entry functions of the compiled model (`tessavon._core`) are
re-exported here under the same names. Above them:

- `example_inputs()`: the built-in example country as a labelled `xarray.Dataset`;
- `build_parameters(inputs, years=None, validate=True)`: a `Parameters` record from such a
  Dataset (or a NetCDF file of the same form, or a plain mapping), aligned by year,
  copied and checked;
- `demographic_inputs(population, mortality, fertility, ...)`: the six demographic inputs
  from standard tables (population by age group, m(x), fertility rates, net migrants);
  `country_inputs(demography, epidemic=None)`: a full input Dataset around them;
- `natural_history()`: the default natural history of HIV, chosen to meet published cohort
  figures; `cohort_figures(inputs=None)`: those figures beside what a natural history
  implies for them, measured through projections of cohorts;
- `project(inputs)`: a whole projection as a labelled `xarray.Dataset`;
- `project_many(variants, ...)`: many projections in threaded batches (or on a Dask
  cluster), keeping chosen fields or reduced results; `Variants(base, overrides)`: variants
  of one set of inputs that pickle as the base once plus what each changes;
- `indicators(results)`: the standard indicators by year, a `pandas.DataFrame`, each defined
  once in `INDICATORS` (the function `tessavon.indicators` stands where the module of the
  same name would: ``from tessavon.indicators import ...`` reaches the module);
- `plot_indicators(df, path=None)`: a figure of them (needs matplotlib);
- `fit(inputs, data, incidence="spline", ...)`: an incidence curve fitted to prevalence data,
  a `Fit` with estimates, posterior draws and bands on every indicator (docs/fitting.md);
- `fields`: the documentation of every input and output field;
- `InputError` (a `ValueError`) for refused inputs, and the warnings `InputWarning`,
  `ResultWarning` and `FitWarning`, all in `tessavon.exceptions`.

The command line `tessavon project [INPUTS.nc] ...` (or `python -m tessavon`) does the same.
"""


def _check_interpreter() -> None:
    # An extension built for a newer CPython can fail on a missing C-API symbol before its own
    # version check runs, so the package makes that check first, from the file's name.
    import glob
    import os
    import re
    import sys

    built = set()
    for path in glob.glob(os.path.join(os.path.dirname(__file__), "_core.*")):
        tag = re.search(r"\.cpython-(\d)(\d+)", os.path.basename(path))
        if tag:
            built.add(f"{tag.group(1)}.{tag.group(2)}")
    running = "{}.{}".format(*sys.version_info[:2])
    if built and running not in built:
        raise ImportError(
            f"Python version mismatch: module was compiled for Python "
            f"{min(built)}, but the interpreter version is incompatible: "
            f"{sys.version}."
        )


_check_interpreter()

from typing import TYPE_CHECKING, List

from tessavon import _core, exceptions, fields  # noqa: F401
from tessavon._core import (
    Art,
    BaseModelParameters,
    BaseModelState,
    ChildModelParameters,
    ChildModelState,
    Children,
    Demography,
    Incidence,
    NaturalHistory,
    Options,
    Parameters,
    State,
    __version__,
    project_single_year_cpp,
    run_model_batch_cpp,
    run_model_cpp,
    set_initial_state_cpp,
)
from tessavon._reference import record_docstring as _record_docstring
from tessavon.curves import Curve, Prior, Spline, Transmission
from tessavon.datasets import inputs_to_dataset
from tessavon.demography import country_inputs, demographic_inputs
from tessavon.example import example_inputs
from tessavon.exceptions import (
    FitWarning,
    InputError,
    InputWarning,
    ResultWarning,
    SurvivalWarning,
)
from tessavon.fit import Fit, fit
from tessavon.indicators import INDICATORS, indicators
from tessavon.inputs import build_parameters
from tessavon.many import Variants, project_many
from tessavon.natural_history import cohort_figures, natural_history
from tessavon.plot import plot_indicators
from tessavon.results import project, results_to_dataset
from tessavon.scenarios import Scenarios, hold_treatment, scale_up_treatment
from tessavon.survival import SurvivalCorrection, survival_without_hiv

RECORD_CLASSES = (
    Demography,
    Incidence,
    NaturalHistory,
    Art,
    Children,
    Options,
    BaseModelParameters,
    ChildModelParameters,
    Parameters,
    BaseModelState,
    ChildModelState,
    State,
)

# Pickles name a class by its module: they keep saying tessavon.<Class>.
for _cls in RECORD_CLASSES:
    _cls.__module__ = __name__
    _cls.__doc__ = _record_docstring(_cls.__name__)
del _cls

__all__ = [
    "__version__",
    "Demography",
    "Incidence",
    "NaturalHistory",
    "Art",
    "Children",
    "Options",
    "BaseModelParameters",
    "ChildModelParameters",
    "Parameters",
    "BaseModelState",
    "ChildModelState",
    "State",
    "project_single_year_cpp",
    "set_initial_state_cpp",
    "run_model_cpp",
    "run_model_batch_cpp",
    "InputError",
    "InputWarning",
    "ResultWarning",
    "build_parameters",
    "country_inputs",
    "demographic_inputs",
    "example_inputs",
    "fields",
    "inputs_to_dataset",
    "natural_history",
    "cohort_figures",
    "project",
    "project_many",
    "Variants",
    "results_to_dataset",
    "indicators",
    "INDICATORS",
    "plot_indicators",
    "fit",
    "Fit",
    "FitWarning",
    "Curve",
    "Prior",
    "Spline",
    "Transmission",
    "exceptions",
    "Scenarios",
    "hold_treatment",
    "scale_up_treatment",
    "survival_without_hiv",
    "SurvivalCorrection",
    "SurvivalWarning",
]


def __dir__() -> List[str]:
    return sorted(__all__)


if TYPE_CHECKING:
    Parameter = Prior


def __getattr__(name: str) -> object:
    # The old name of `Prior`, kept for one release.
    if name == "Parameter":
        import warnings

        warnings.warn(
            "tessavon.Parameter is deprecated; use tessavon.Prior", DeprecationWarning, stacklevel=2
        )
        return Prior
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
