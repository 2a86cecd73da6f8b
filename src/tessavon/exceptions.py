"""The error and the warnings that tessavon raises about what it is given or returns.

- `InputError` (a `ValueError`): inputs refused: a value outside its valid range, labels
  that do not align, a table or an option that cannot be read. Catch it to tell a refused
  input from any other `ValueError`; code that catches `ValueError` catches it too.
- `InputWarning`: an input that is legal but likely a slip (for example of units).
- `ResultWarning`: a projection that returned a number the model cannot mean, or missed a
  treatment target.
- `FitWarning`: a fit whose estimates or bands should not be read as they stand.
- `SurvivalWarning`: a survival correction that could not take out every HIV death, or
  did not settle.

Each is also importable from the module that raises it (`tessavon.inputs.InputWarning`,
`tessavon.result_checks.ResultWarning`, `tessavon.fit.FitWarning`,
`tessavon.survival.SurvivalWarning`) and from `tessavon`. The
engine's own entry checks (`run_model_cpp` and the record constructors) raise
`ValueError`, `TypeError` and `RuntimeError`, as the README says.
"""

__all__ = ["InputError", "InputWarning", "ResultWarning", "FitWarning", "SurvivalWarning"]


class InputError(ValueError):
    """Inputs refused: the message names the field (or table or option), the entry and what
    it needs."""


class InputWarning(UserWarning):
    """A value is legal but likely a slip (for example of units)."""


class ResultWarning(UserWarning):
    """A projection returned a number the model cannot mean (negative people, a prevalence
    above 1, a NaN), or missed a treatment target by more than 1 %; the message names the
    field, the year, the cell (or sex) and the inputs most likely at fault."""


class FitWarning(UserWarning):
    """A fit whose estimates or bands should not be read as they stand: a parameter at a
    bound, a posterior as wide as its prior, few effective draws, a search that did not
    converge (the message names the parameter); a projected incidence far outside the data
    years' range, years before the data that rest on the prior, a data column not read."""


class SurvivalWarning(UserWarning):
    """The survival correction could not take out every HIV death (survival capped at 1:
    the message names the cells, the years and the deaths left counted twice), or did not
    settle within its rounds."""
