"""Type aliases shared by the package's modules."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, Sequence, Union

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core

__all__ = ["Array", "Floats", "Inputs", "IntArray", "ProjectionInputs", "Years"]

# numpy's generic aliases are no types at run time, which the stub check refuses.
if TYPE_CHECKING:
    Array = npt.NDArray[Any]
    Floats = npt.NDArray[np.float64]
    IntArray = npt.NDArray[np.int32]
else:
    Array = Floats = IntArray = np.ndarray

# Inputs as build_parameters takes them: a labelled Dataset or plain arrays by field name.
Inputs = Union[xr.Dataset, Mapping[str, Any]]
# What project and project_many take: a labelled Dataset or built Parameters.
ProjectionInputs = Union[xr.Dataset, _core.Parameters]
Years = Union[Sequence[int], Array]
