"""Deterministic projection of a national population and its HIV epidemic.

The record classes and entry functions of the compiled model (`tessavon._core`) are
re-exported here under the same names. Above them:

- `example_inputs()`: the built-in example country as a labelled `xarray.Dataset`;
- `build_parameters(inputs, years=None, check=True)`: a `Parameters` record from such a
  Dataset (or a NetCDF file of the same form, or a plain mapping), aligned by year,
  copied and checked;
- `project(inputs)`: a whole projection as a labelled `xarray.Dataset`;
- `indicators(results)`: the standard indicators by year, a `pandas.DataFrame`;
- `plot_indicators(df, path=None)`: a figure of them (needs matplotlib);
- `fields`: the documentation of every input and output field.

The command line `tessavon project [INPUTS.nc] ...` (or `python -m tessavon`) does the same.
"""
from tessavon import _core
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
    project_single_year_cpp,
    run_model_batch_cpp,
    run_model_cpp,
    set_initial_state_cpp,
)
from tessavon import fields
from tessavon._reference import record_docstring as _record_docstring
from tessavon.example import example_inputs
from tessavon.indicators import indicators
from tessavon.inputs import InputWarning, build_parameters, inputs_to_dataset
from tessavon.plot import plot_indicators
from tessavon.results import project, results_to_dataset

RECORD_CLASSES = (Demography, Incidence, NaturalHistory, Art, Children, Options,
                  BaseModelParameters, ChildModelParameters, Parameters, BaseModelState,
                  ChildModelState, State)

# Pickles name a class by its module: they keep saying tessavon.<Class>.
for _cls in RECORD_CLASSES:
    _cls.__module__ = __name__
    _cls.__doc__ = _record_docstring(_cls.__name__)
del _cls

__all__ = [
    "Demography", "Incidence", "NaturalHistory", "Art", "Children", "Options",
    "BaseModelParameters", "ChildModelParameters", "Parameters", "BaseModelState",
    "ChildModelState", "State",
    "project_single_year_cpp", "set_initial_state_cpp", "run_model_cpp", "run_model_batch_cpp",
    "InputWarning", "build_parameters", "example_inputs", "fields", "inputs_to_dataset",
    "project", "results_to_dataset", "indicators", "plot_indicators",
]
