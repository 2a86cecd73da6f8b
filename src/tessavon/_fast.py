"""The fast paths of the labelled layer, each behind one function.

Every function here gives what its plain counterpart gives (xarray's public constructors,
nothing kept between calls), only sooner: by xarray's private API (`_construct_direct`,
`_replace`, `fastpath=True`) where it is there, or by what an earlier call found. The plain
counterpart is the reference; `plain()` forces it, as an xarray without that API would, and
the tests run the package's main paths both ways.
"""

from __future__ import annotations

import contextlib
import copy
import functools
import weakref
from typing import (
    Any,
    Callable,
    Dict,
    Hashable,
    Iterator,
    Mapping,
    NamedTuple,
    Optional,
    Tuple,
    TypeVar,
)

import numpy as np
import xarray as xr
from xarray.indexes import PandasIndex

from tessavon._typing import Array
from tessavon.fields import DIMENSIONS, output_field

__all__ = ["aligned", "copy_dataset", "enabled", "plain", "positions_by_index", "results_dataset"]

T = TypeVar("T")

_ENABLED = True
# xarray's own constructor without its checks, absent from some future xarray.
_construct_direct: Optional[Callable[..., xr.Dataset]] = getattr(
    xr.Dataset, "_construct_direct", None
)


def enabled() -> bool:
    """Whether the fast paths are taken (they are unless within `plain()`)."""
    return _ENABLED


@contextlib.contextmanager
def plain() -> Iterator[None]:
    """Within this block every fast path takes its plain counterpart, and nothing found
    before is used: the package as it runs on an xarray without the private API. Not
    thread-safe: for tests."""
    global _ENABLED
    before, _ENABLED = _ENABLED, False
    try:
        yield
    finally:
        _ENABLED = before


# ---------------------------------------------------------------------------------------
# Alignment of inputs by label

# Plans of alignment found before, by all they depend on: a Dataset built again, or made
# from another with the same labels, is aligned without reading its labels again.
_PLANS: Dict[Hashable, Any] = {}
_PLANS_KEPT = 512


def aligned(
    key_of: Callable[..., Optional[Hashable]], make: Callable[..., Tuple[T, bool]], *args: Any
) -> Tuple[T, bool]:
    """The plan that `make(*args)` finds, and whether it was known: the one found before for
    the key `key_of(*args)` gives, else `make`'s, kept for that key where `make` says it
    holds for any variable of the same labels (a key of None: the labels cannot be told
    apart)."""
    key = key_of(*args) if _ENABLED else None
    if key is not None:
        known = _PLANS.get(key)
        if known is not None:
            return known, True
    plan, keep = make(*args)
    if key is not None and keep:
        if len(_PLANS) >= _PLANS_KEPT:
            _PLANS.clear()
        _PLANS[key] = plan
    return plan, False


# ---------------------------------------------------------------------------------------
# Labelled results

Plain = Callable[[Mapping[str, Array], Array, Optional[Mapping[str, Any]]], xr.Dataset]


def results_dataset(
    out: Mapping[str, Array],
    names: Tuple[str, ...],
    saved: Array,
    attrs: Optional[Mapping[str, Any]],
    plain: Plain,
) -> xr.Dataset:
    """`plain(out, saved, attrs)`: the results Dataset over the arrays of `out`, the saved
    years `saved` along their last axis; `names` are the fields of `out` in the order the
    Dataset holds them.

    What xarray's constructor would check (names, dimensions, sizes, indexes) holds by
    construction for the arrays `run_model_cpp` returns, so the Dataset is assembled
    directly, which is most of its cost. Each variable is a shallow copy with attrs of its
    own; the labels and their indexes are shared by the results of the same fields and
    years, read-only.
    """
    if not _ENABLED or _construct_direct is None:
        return plain(out, saved, attrs)
    layout = _layout(names, tuple(saved.tolist()), plain)
    if not all(
        type(out[name]) is np.ndarray and out[name].shape == shape
        for name, (_, shape, _) in layout.fields.items()
    ):
        return plain(out, saved, attrs)
    variables: Dict[Any, xr.Variable] = {
        name: xr.Variable(dims, out[name], attrs=dict(var_attrs), fastpath=True)
        for name, (dims, _, var_attrs) in layout.fields.items()
    }
    variables.update((name, var.copy(deep=False)) for name, var in layout.coords.items())
    return _construct_direct(
        variables, set(layout.coords), dict(layout.sizes), dict(attrs or {}), dict(layout.indexes)
    )


class _Layout(NamedTuple):
    """What the results of one set of fields and saved years share."""

    # By field: dimensions, shape and attrs.
    fields: Dict[str, Tuple[Tuple[Hashable, ...], Tuple[int, ...], Dict[Any, Any]]]
    coords: Dict[Hashable, xr.Variable]
    indexes: Dict[Hashable, Any]
    sizes: Dict[Hashable, int]


@functools.lru_cache(maxsize=64)
def _layout(names: Tuple[str, ...], saved: Tuple[int, ...], plain: Plain) -> _Layout:
    # The plain Dataset of zeros of the results' shapes (that take no memory) is the
    # template; its labels are shared by every result of the layout, so they are read-only:
    # a write into one result's labels would relabel all the others.
    shapes = {name: _shape_of(name, len(saved)) for name in names}
    template = plain(
        {name: np.broadcast_to(np.float64(0), shape) for name, shape in shapes.items()},
        np.asarray(saved, dtype=np.int64),
        None,
    )
    for name in template.coords:
        template.variables[name].values.setflags(write=False)
    for index in template.xindexes.values():
        np.asarray(index.to_pandas_index()).setflags(write=False)
    fields = {
        name: (
            template.variables[name].dims,
            template.variables[name].shape,
            dict(template.variables[name].attrs),
        )
        for name in names
    }
    coords = {name: template.variables[name] for name in template.coords}
    return _Layout(fields, coords, dict(template.xindexes), dict(template.sizes))


def _shape_of(name: str, saved: int) -> Tuple[int, ...]:
    return tuple(DIMENSIONS[d].size or 0 for d in output_field(name).dims if d != "one") + (saved,)


# ---------------------------------------------------------------------------------------
# Copies of a Dataset


def copy_dataset(master: xr.Dataset) -> xr.Dataset:
    """`master.copy(deep=True)`, but sharing its read-only indexes and their labels.

    xarray's own deep copy rebuilds every index, as costly as all the rest.
    """
    if not _ENABLED or not hasattr(master, "_replace"):
        return master.copy(deep=True)
    indexed = master.xindexes
    variables = {
        name: var.copy(deep=False)
        if name in indexed
        else xr.Variable(
            var.dims,
            var.values.copy(order="K"),
            attrs=_own(var.attrs),
            encoding=_own(var.encoding),
            fastpath=True,
        )
        for name, var in master.variables.items()
    }
    try:
        out: xr.Dataset = master._replace(variables, attrs=_own(master.attrs))
    except (AttributeError, TypeError):  # pragma: no cover - a future xarray
        return master.copy(deep=True)
    return out


def _own(mapping: Mapping[Any, Any]) -> Dict[Any, Any]:
    """A copy of `mapping` that shares no mutable value with it."""
    if all(isinstance(v, (str, int, float, bool)) for v in mapping.values()):
        return dict(mapping)
    return copy.deepcopy(dict(mapping))


# ---------------------------------------------------------------------------------------
# Labels of results

# Indexes found to hold the model's labels in its order, by dimension, remembered while
# their labels cannot change (read-only): results of many projections share them.
_MODEL_ORDER: weakref.WeakKeyDictionary[PandasIndex, str] = weakref.WeakKeyDictionary()


def positions_by_index(
    index: Any,
    dim: str,
    model: Dict[Hashable, int],
    find: Callable[..., Dict[Hashable, int]],
    *args: Any,
) -> Dict[Hashable, int]:
    """`find(*args)`: the position of each label of the model's axis `dim` along the
    results' axis whose index is `index`; `model` itself where they lie in the model's
    order, as found before for this index."""
    if _ENABLED and index is not None and _MODEL_ORDER.get(index) == dim:
        return model
    found = find(*args)
    if _ENABLED and found is model and isinstance(index, PandasIndex):
        values = index.index.values
        if isinstance(values, np.ndarray) and not values.flags.writeable:
            _MODEL_ORDER[index] = dim
    return found
