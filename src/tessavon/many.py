"""Many projections: variants that share a base, and `project_many`.

`project_many` runs the variants in chunks, each a few batches (`run_model_batch_cpp`) of a
few runs per worker thread, so that each labelled result can be reduced as soon as its chunk
is done and only what is kept stays in memory; with a Dask `client` the chunks become tasks
on the cluster's workers.

`Variants` is a list of variants of one set of inputs: the base once, and for each variant
the inputs it changes. It pickles as exactly that, so sending 100 variants to another process
costs about one set of inputs, not 100.
"""

from __future__ import annotations

import hashlib
import math
import os
import re
import sys
import time
import warnings
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    Iterable,
    Iterator,
    List,
    Mapping,
    Optional,
    Sequence,
    Tuple,
    Union,
    overload,
)

import numpy as np
import numpy.typing as npt
import xarray as xr

from tessavon import _core
from tessavon._typing import ProjectionInputs
from tessavon.align import convert_input, labelled_values
from tessavon.exceptions import InputError, ResultWarning
from tessavon.fields import INPUTS, OUTPUTS, input_field, record_values
from tessavon.inputs import (
    InputWarning,
    check_inputs,
    parameters_from_arrays,
    prepare,
    resolve_years,
    validate_argument,
    warn_unknown,
)
from tessavon.result_checks import check_mode, find_impossible, report_impossible
from tessavon.results import results_to_dataset, saved_steps
from tessavon.targets import SHORTFALL, describe_unmet
from tessavon.years import projection_years, with_art_start

__all__ = ["Variants", "project_many"]

Variant = ProjectionInputs
Progress = Union[bool, Callable[[int, Optional[int]], Any]]

# Results of one chunk that wait to be labelled and reduced, at most (unless one run alone
# is larger): bounds the memory a reduced run needs (1 + CHUNKS_AHEAD chunks: one is
# labelled while the next ones run).
CHUNK_BYTES = 128 << 20
# Runs per worker thread in a chunk: enough that threads rarely wait at a chunk's end.
RUNS_PER_THREAD = 8
# Chunks handed to the worker threads beyond the one being labelled: enough that a thread
# finds work whenever it is done.
CHUNKS_AHEAD = 2
# More threads than this in one process are a slip (and would make a chunk of millions).
MAX_THREADS = 1024
# Dask tasks of plain variants waiting or running per worker: the client holds no more.
TASKS_PER_WORKER = 2

_OUTPUT_SIZE = {o.name: int(np.prod(o.shape)) for o in OUTPUTS}


class Variants(Sequence[_core.Parameters]):
    """Variants of one set of inputs: a base and, for each variant, the inputs it changes.

    Parameters
    ----------
    base : xarray.Dataset, Parameters or mapping
        The inputs the variants share: a Dataset of the form `example_inputs()` returns (or a
        plain mapping, as `build_parameters` takes), aligned, copied and checked once; or
        built `Parameters`, taken as they are (with `years` when built by the record
        constructors).
    overrides : iterable of mappings
        One mapping per variant from input field name to its value in that variant: a number,
        an array in the record's index order with the projection years along `year`, or an
        `xarray.DataArray`, aligned by label. An empty mapping is the base itself.
    years : sequence of int, optional
        The projection years; default the Dataset's `year` coordinate, or the years
        `Parameters` were built for (others are refused). Required with a plain mapping and
        with `Parameters` built by the record constructors.
    validate : bool
        Check each variant's values as `build_parameters` does (only the fields it changes
        and the rules that read them: the base is checked once).
    check : bool, optional
        The former name of `validate`, deprecated.

    Notes
    -----
    Indexing gives the `Parameters` of a variant, built on demand over the shared base
    arrays; a slice gives `Variants` sharing the same base. A pickle holds the base once and
    the overrides: `split(n)` makes n parts to send to n processes. Unpickling converts and
    checks them again, as when they were first given. `years` and `overrides(i)` are
    read-only: the variants change only by building new ones.
    """

    def __init__(
        self,
        base: Union[xr.Dataset, _core.Parameters, Mapping[str, Any]],
        overrides: Iterable[Mapping[str, Any]] = (),
        *,
        years: Optional[Iterable[int]] = None,
        validate: bool = True,
        check: Optional[bool] = None,
    ) -> None:
        check = validate_argument("Variants", validate, check)
        self._check = check
        if isinstance(base, _core.Parameters):
            self._set_years(resolve_years(base, years, "the base Parameters"))
            self._base = _arrays_of(base)
            self.attrs: Dict[str, Any] = {}
            # Parameters are taken as they are: a pickle does not check them either.
            self._check_base = False
        elif isinstance(base, (xr.Dataset, Mapping)):
            self._set_years(projection_years(base, years))
            if check:
                warn_unknown(base.data_vars if isinstance(base, xr.Dataset) else base)
            base = with_art_start(base, self._years)
            self._base = self._base_arrays(base)
            self.attrs = dict(base.attrs) if isinstance(base, xr.Dataset) else {}
            self._check_base = check
            if check:
                check_inputs(self._base, self._years)
        else:
            raise TypeError(
                f"base must be an xarray.Dataset, Parameters or a mapping, got "
                f"{type(base).__name__}"
            )
        self._overrides = self._convert_all(overrides, check)

    def _set_years(self, years: Iterable[int]) -> None:
        years = np.array(years, dtype=np.int64)
        years.setflags(write=False)
        self._years = years

    @property
    def years(self) -> npt.NDArray[np.int64]:
        """The projection years of every variant (read-only)."""
        return self._years

    def _base_arrays(self, base: Union[xr.Dataset, Mapping[str, Any]]) -> Dict[str, Any]:
        keys = base.data_vars if isinstance(base, xr.Dataset) else base
        missing = [f.name for f in INPUTS if f.name not in keys and f.absent is None]
        if missing:
            raise InputError(
                f"{input_field(missing[0]).record}.{missing[0]} is missing from the base inputs"
            )
        values, positions = labelled_values(base)
        # As build_parameters takes them: fields older inputs lack take their neutral value.
        return {
            f.name: convert_input(f, values[f.name], self._years, positions)
            if f.name in keys
            else np.full(len(self._years), f.absent)
            if f.has_year
            else f.absent
            for f in INPUTS
        }

    def __getstate__(self) -> Dict[str, Any]:
        state = {
            "base": self._base,
            "years": self._years.tolist(),
            "attrs": self.attrs,
            "overrides": self._overrides,
            "check": self._check,
            "check_base": self._check_base,
        }
        state["digest"] = _digest(state)
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        # A pickle is only data: it is converted and checked again, as when it was built,
        # and one changed after it was written is refused.
        try:
            if "_base" in state:  # written before pickles carried their checks
                state = {
                    "base": state["_base"],
                    "years": state["years"],
                    "attrs": state["attrs"],
                    "overrides": state["_overrides"],
                    "check": True,
                    "check_base": True,
                }
            years, base, attrs = state["years"], state["base"], state["attrs"]
            overrides, check = state["overrides"], bool(state["check"])
            check_base = bool(state["check_base"])
            digest = state.get("digest")
            changed = digest is not None and digest != _digest(state)
        except (TypeError, KeyError, AttributeError, ValueError):
            raise InputError("invalid pickled Variants") from None
        if changed:
            raise InputError(
                "the pickled Variants were changed after they were written "
                "(their years, base or overrides); build them anew"
            )
        self._set_years(projection_years({}, years))
        if not isinstance(attrs, dict) or not isinstance(base, Mapping):
            raise InputError("invalid pickled Variants")
        if "base_year" in attrs and attrs["base_year"] != self._years[0]:
            raise InputError(
                f"the pickled Variants project {self._years[0]}-"
                f"{self._years[-1]}, but their base_year attribute is "
                f"{attrs['base_year']}"
            )
        self.attrs, self._check, self._check_base = dict(attrs), check, check_base
        self._base = self._base_arrays(base)
        if check_base:
            check_inputs(self._base, self._years)
        self._overrides = self._convert_all(overrides, check)

    def _convert_all(
        self, overrides: Iterable[Mapping[str, Any]], check: bool
    ) -> List[Dict[str, Any]]:
        """Every override converted (and checked), with one warning per rule that warns,
        naming the variants it warns about."""
        warned: List[Tuple[str, int, str]] = []
        converted: List[Dict[str, Any]] = []
        found: Dict[Tuple[str, int], List[Tuple[int, str]]] = {}
        for i, changes in enumerate(overrides):
            converted.append(self._convert(i, changes, check, warned))
            for name, rule, message in warned:
                found.setdefault((name, rule), []).append((i, message))
            warned.clear()
        for variants in found.values():
            first = ", ".join(f"overrides[{i}]" for i, _ in variants[:3])
            more = f" and {len(variants) - 3} more" if len(variants) > 3 else ""
            which = (
                f"{len(variants)} of {len(converted)} variants ({first}{more}); the first, "
                if len(variants) > 1
                else ""
            )
            warnings.warn(
                InputWarning(f"{which}overrides[{variants[0][0]}]: {variants[0][1]}"), stacklevel=3
            )
        return converted

    def _convert(
        self,
        i: int,
        changes: Mapping[str, Any],
        check: bool,
        warned: Optional[List[Tuple[str, int, str]]] = None,
    ) -> Dict[str, Any]:
        if not isinstance(changes, Mapping):
            raise TypeError(
                f"overrides[{i}] is a {type(changes).__name__}; it must map input "
                "field names to values"
            )
        out: Dict[str, Any] = {}
        for name, value in changes.items():
            if name not in self._base:
                raise InputError(
                    f"overrides[{i}] changes {name!r}, which is not an input "
                    "field (see tessavon.fields.INPUTS)"
                )
            try:
                out[name] = convert_input(input_field(name), value, self.years)
            except (TypeError, ValueError) as e:
                raise type(e)(f"overrides[{i}]: {e}") from None
        if check and out:
            try:
                check_inputs({**self._base, **out}, self.years, only=out, warned=warned)
            except ValueError as e:
                raise InputError(f"overrides[{i}]: {e}") from None
        return out

    def with_overrides(
        self,
        overrides: Iterable[Mapping[str, Any]],
        *,
        validate: Optional[bool] = None,
        check: Optional[bool] = None,
    ) -> Variants:
        """Variants of the same base with other overrides.

        Parameters
        ----------
        overrides : iterable of mappings
            As the constructor takes them; each is converted, and checked where `validate`
            is.
        validate : bool, optional
            Check the overrides' values; default as these variants do.
        check : bool, optional
            The former name of `validate`, deprecated.

        Returns
        -------
        Variants
            Sharing this base, which is not converted or checked again.
        """
        if check is not None:
            validate = validate_argument("Variants.with_overrides", True, check)
        check = self._check if validate is None else validate
        new = Variants._of(self._base, self._years, self.attrs, [])
        new._check, new._check_base = check, self._check_base
        new._overrides = new._convert_all(overrides, check)
        return new

    @classmethod
    def _of(
        cls,
        base: Dict[str, Any],
        years: npt.NDArray[Any],
        attrs: Dict[str, Any],
        overrides: List[Dict[str, Any]],
    ) -> Variants:
        new = cls.__new__(cls)
        new._base, new.attrs, new._overrides = base, attrs, overrides
        new._set_years(years)
        new._check = new._check_base = False
        return new

    def __len__(self) -> int:
        return len(self._overrides)

    @overload
    def __getitem__(self, index: int) -> _core.Parameters: ...

    @overload
    def __getitem__(self, index: slice) -> Variants: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[_core.Parameters, Variants]:
        if isinstance(index, slice):
            part = Variants._of(self._base, self._years, self.attrs, self._overrides[index])
            part._check, part._check_base = self._check, self._check_base
            return part
        return parameters_from_arrays({**self._base, **self._overrides[index]}, self._years)

    def __iter__(self) -> Iterator[_core.Parameters]:
        for changes in self._overrides:
            yield parameters_from_arrays({**self._base, **changes}, self._years)

    def __repr__(self) -> str:
        changed = sorted({name for o in self._overrides for name in o})
        return (
            f"<tessavon.Variants: {len(self)} variants over {self.years[0]}-"
            f"{self.years[-1]}, changing {', '.join(changed) or 'nothing'}>"
        )

    def overrides(self, index: int) -> Dict[str, Any]:
        """The inputs variant `index` changes, converted (arrays in record order).

        The arrays are read-only copies: the variant itself changes only by building new
        `Variants`.

        Parameters
        ----------
        index : int
            The variant's place, from 0.

        Returns
        -------
        dict of str to array or number
            The inputs it changes, by field name.
        """
        out: Dict[str, Any] = {}
        for name, value in self._overrides[index].items():
            if isinstance(value, np.ndarray):
                value = value.copy(order="K")
                value.setflags(write=False)
            out[name] = value
        return out

    def split(self, n: int) -> List[Variants]:
        """n parts of consecutive variants (as even as can be), sharing the base.

        Parameters
        ----------
        n : int
            The number of parts, for instance one per process.

        Returns
        -------
        list of Variants
            The parts, in order.
        """
        if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
            raise TypeError(f"n must be a whole number of parts, got {n!r} ({type(n).__name__})")
        most = max(len(self), MAX_THREADS)
        if not 1 <= n <= most:
            raise InputError(
                f"n is {n}; it must lie within 1 to {most} (the number of "
                f"variants, or {MAX_THREADS})"
            )
        bounds = np.linspace(0, len(self), n + 1).round().astype(int)
        return [self[int(a) : int(b)] for a, b in zip(bounds[:-1], bounds[1:])]


def _digest(state: Mapping[str, Any]) -> str:
    """A digest of the years, base and overrides of a pickled Variants."""
    h = hashlib.blake2b(digest_size=16)

    def add(value: Any) -> None:
        if not isinstance(value, np.ndarray):  # a number: the same on every platform
            h.update(repr(value).encode())
            return
        h.update(f"{value.dtype.str}{value.shape}".encode())
        h.update(np.asfortranarray(value).tobytes(order="F"))

    add(np.asarray(state["years"], dtype="<i8"))
    for name in sorted(state["base"]):
        h.update(name.encode())
        add(state["base"][name])
    for changes in state["overrides"]:
        h.update(b"|")
        for name in sorted(changes):
            h.update(name.encode())
            add(changes[name])
    h.update(repr((bool(state["check"]), bool(state["check_base"]))).encode())
    return h.hexdigest()


def _arrays_of(pars: _core.Parameters) -> Dict[str, Any]:
    """Every input of built Parameters, by field name, in arrays of its own.

    The records hand out read-only arrays, which new records cannot view: they are copied.
    """
    return {
        name: np.array(value, order="F", copy=True) if isinstance(value, np.ndarray) else value
        for name, value in record_values(pars).items()
    }


# ---------------------------------------------------------------------------------------
# project_many


def project_many(
    variants: Iterable[Variant],
    *,
    save: Optional[Iterable[int]] = None,
    fields: Optional[Sequence[str]] = None,
    reduce: Optional[Callable[[xr.Dataset], Any]] = None,
    n_threads: int = 0,
    progress: Progress = False,
    years: Optional[Iterable[int]] = None,
    client: Any = None,
    checks: str = "warn",
) -> List[Any]:
    """Project many variants; results in order, each equal to `project` of that variant.

    Parameters
    ----------
    variants : Variants or iterable of xarray.Dataset / Parameters
        The inputs of every projection, as `project` takes them (a generator is fine: it is
        read a chunk at a time). All are projected over the same years.
    save : sequence of int, optional
        The years to keep (default: every year).
    fields : sequence of str, optional
        The state fields to keep (default: all 26). The others are never stored, so memory
        grows with the fields and years kept.
    reduce : callable, optional
        Called on each labelled result as soon as its chunk is done; only what it returns is
        kept. Without it the labelled results themselves are returned.
    n_threads : int
        Worker threads of each batch (0: one per core; with `client`, per task).
    progress : bool or callable
        True shows a progress bar (tqdm when installed, else a line on stderr); a callable
        gets (done, total) after each chunk, total None for an iterable of unknown length.
    years : sequence of int, optional
        The projection years; required for `Parameters`, default the year coordinate of
        each Dataset (and the years of `Variants`).
    client : dask.distributed.Client, optional
        Run the chunks as tasks on this Dask cluster. The base of `Variants` is sent to the
        workers once; each task carries the overrides of its chunk only.
    checks : {"warn", "raise", "ignore"}
        What impossible results do, as in `project`, checked before `reduce` sees them:
        one `tessavon.ResultWarning` per call (how many variants, and the first one), a
        `ValueError` with that message once the batch is done, or nothing. Unless
        "ignore", treatment targets missed by more than 1 % are reported as `project`
        reports them, one `ResultWarning` per input and call (how many variants, the first
        one), with "raise" too.

    Returns
    -------
    list
        The labelled results (`xarray.Dataset` with the kept fields), or what `reduce`
        returned for each, in the order of `variants`.

    Raises
    ------
    ValueError
        An unknown field name, a save year outside the projection or not a calendar year,
        variants over different years, or n_threads outside 0 to 1024.
    TypeError
        Variants that are not inputs, or n_threads not a whole number.

    Notes
    -----
    Ctrl-C raises KeyboardInterrupt at once, within a `reduce` as well; the batch in hand
    (a few runs per thread) is finished first, so that no thread of the call outlives it.
    """
    if isinstance(variants, (xr.Dataset, _core.Parameters)):
        raise TypeError(
            "variants must be an iterable of inputs; for one projection use tessavon.project"
        )
    n_threads = thread_count(n_threads)
    check_mode(checks)
    problems: List[Found] = []
    keep = None if fields is None else list(fields)
    if keep is not None:
        unknown = [(i, name) for i, name in enumerate(keep) if name not in _OUTPUT_SIZE]
        if unknown:
            i, name = unknown[0]
            raise InputError(
                f"fields[{i}] is {name!r}, which is not a state field; the state "
                f"fields are {', '.join(_OUTPUT_SIZE)}"
            )
    total = len(variants) if hasattr(variants, "__len__") else None  # type: ignore[arg-type]
    report = _reporter(progress, total)
    try:
        if isinstance(variants, Variants):
            proj_years = _same_years(variants.years, years, "the Variants")
            run = _Run(proj_years, save, keep, reduce, n_threads, checks)
            if client is not None:
                results = _on_dask(client, _variant_tasks(client, run, variants), report, problems)
            else:
                results = _locally(
                    run, _chunks_of_variants(variants, run.chunk_size()), report, problems
                )
        elif client is None:
            results = _locally(
                None,
                _chunks_of_plain(variants, years, save, keep, reduce, n_threads, checks),
                report,
                problems,
            )
        else:
            tasks = (
                (_dask_parameters, (pars, attrs, run))
                for run, pars, attrs in _chunks_of_plain(
                    variants, years, save, keep, reduce, n_threads, checks
                )
            )
            results = _on_dask(client, tasks, report, problems, TASKS_PER_WORKER)
    finally:
        report(None)
    report_impossible([(i, text) for i, check, text in problems if not check], len(results), checks)
    if checks != "ignore":
        _report_unmet(problems, len(results))
    return results


def _report_unmet(found: List[Found], total: int) -> None:
    """One ResultWarning per treatment input whose target some variants miss: how many, and
    the first of them, as `project` words it."""
    by_input: Dict[str, List[Tuple[int, str]]] = {}
    for i, check, text in found:
        if check:
            by_input.setdefault(check, []).append((i, text))
    for missed in by_input.values():
        first, text = missed[0]
        many = "variant misses" if len(missed) == 1 else "variants miss"
        warnings.warn(
            ResultWarning(
                f"{len(missed)} of {total} {many} a treatment target by more than "
                f"{100 * SHORTFALL:g} %; the first, variants[{first}]: {text}"
            ),
            stacklevel=3,
        )


Chunk = Tuple["_Run", List[_core.Parameters], List[Mapping[str, Any]]]
# What the checks of a result found: (its position, the check, the description); the check
# is "" for an impossible result, the input's name for a treatment target missed.
Found = Tuple[int, str, str]


def _chunks_of_variants(variants: Variants, size: int) -> Iterator[Tuple[None, Any, Any]]:
    for start in range(0, len(variants), size):
        chunk = variants[start : start + size]
        yield None, list(chunk), [variants.attrs] * len(chunk)


def _chunks_of_plain(
    variants: Iterable[Variant],
    years: Optional[Iterable[int]],
    save: Optional[Iterable[int]],
    fields: Optional[List[str]],
    reduce: Optional[Callable[[xr.Dataset], Any]],
    n_threads: int,
    checks: str = "warn",
) -> Iterator[Chunk]:
    run: Optional[_Run] = None
    seen = 0
    for part in _chunks_of(iter(variants), RUNS_PER_THREAD * _workers(n_threads)):
        pars, attrs, run = _prepare(part, seen, years, run, save, fields, reduce, n_threads, checks)
        seen += len(part)
        yield run, pars, attrs


def _locally(
    run: Optional[_Run],
    chunks: Iterable[Tuple[Optional[_Run], Any, Any]],
    report: Callable[[Optional[int]], None],
    problems: List[Found],
) -> List[Any]:
    """Runs the chunks on worker threads while this thread labels and reduces them in turn.
    Each worker runs a batch of a few runs at a time and takes the next as soon as it is
    done; the two chunks after the one being labelled are handed out already, so that no
    worker waits for the slowest run of a chunk or for the labelling. This thread sees
    Ctrl-C at once, in a `reduce` as anywhere; the batches in hand are a few runs per
    thread, and are waited for, so no thread outlives the call."""
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor

    results: List[Any] = []
    runner: Optional[ThreadPoolExecutor] = None
    # The chunks handed out: their run, attrs and batches, in order.
    pending: Deque[Tuple[_Run, Any, List[_core.Parameters], List[Any]]] = deque()

    def label_first() -> None:
        this, attrs, pars, batches = pending.popleft()
        _gather(results, problems, this.label(_outputs(batches), attrs, pars))
        report(len(results))

    try:
        for chunk_run, pars, attrs in chunks:
            this = chunk_run or run
            assert this is not None
            if runner is None:
                runner = ThreadPoolExecutor(
                    _workers(this.n_threads), thread_name_prefix="tessavon-batch"
                )
            # The Parameters stay until labelled: the treatment targets read them.
            pending.append((this, attrs, pars, this.submit(runner, pars)))
            del pars
            if len(pending) > CHUNKS_AHEAD:
                label_first()
        while pending:
            label_first()
    finally:
        pending.clear()
        if runner is not None:
            _shut_down(runner)
    return results


def _outputs(batches: List[Any]) -> List[Dict[str, npt.NDArray[np.float64]]]:
    """The outputs of a chunk's batches, in order; the batches let go of them."""
    outs: List[Dict[str, npt.NDArray[np.float64]]] = []
    while batches:
        outs.extend(batches.pop(0).result())
    return outs


def _gather(results: List[Any], problems: List[Found], part: Tuple[List[Any], List[Found]]) -> None:
    """Adds a chunk's results, and what its checks found at their positions in the call."""
    problems.extend((len(results) + i, check, text) for i, check, text in part[1])
    results.extend(part[0])


def _shut_down(executor: Any) -> None:
    """Cancels what has not started and waits for the rest; a second Ctrl-C meanwhile is
    raised once the thread has ended."""
    interrupted = False
    while True:
        try:
            executor.shutdown(wait=True, cancel_futures=True)
            break
        except KeyboardInterrupt:
            interrupted = True
    if interrupted:
        raise KeyboardInterrupt


def thread_count(n_threads: Any, name: str = "n_threads") -> int:
    """`n_threads` as a thread count (0: one per core), or a TypeError/ValueError naming it."""
    if isinstance(n_threads, (bool, np.bool_)) or not isinstance(n_threads, (int, np.integer)):
        raise TypeError(
            f"{name} must be a whole number of threads (0: one per core), got "
            f"{n_threads!r} ({type(n_threads).__name__})"
        )
    if not 0 <= n_threads <= MAX_THREADS:
        raise InputError(
            f"{name} is {n_threads}; it must lie within 0 to {MAX_THREADS} (0: one per core)"
        )
    return int(n_threads)


class _Run:
    """What every chunk of one project_many shares: years, steps, fields, reduce, checks."""

    def __init__(
        self,
        proj_years: npt.NDArray[Any],
        save: Optional[Iterable[int]],
        fields: Optional[List[str]],
        reduce: Optional[Callable[[xr.Dataset], Any]],
        n_threads: int,
        checks: str = "warn",
    ) -> None:
        self.proj_years = proj_years
        self.saved, self.steps = saved_steps(proj_years, save)
        self.fields = fields
        self.reduce = reduce
        self.n_threads = n_threads
        self.checks = checks
        # Variants handed to run so far: a refused one is named by its place in the whole
        # sequence, not in its chunk.
        self.started = 0

    def submit(self, runner: Any, pars: List[_core.Parameters]) -> List[Any]:
        """The futures of a chunk's batches on `runner`: one per worker thread, each with a
        single thread of its own."""
        first = self.started
        self.started += len(pars)
        size = max(1, math.ceil(len(pars) / _workers(self.n_threads)))
        return [
            runner.submit(self.batch, pars[a : a + size], first + a, 1)
            for a in range(0, len(pars), size)
        ]

    def chunk_size(self) -> int:
        workers = _workers(self.n_threads)
        if self.reduce is None:
            return RUNS_PER_THREAD * workers
        names = self.fields if self.fields is not None else list(_OUTPUT_SIZE)
        run_bytes = 8 * len(self.steps) * sum(_OUTPUT_SIZE[n] for n in set(names))
        fit = CHUNK_BYTES // max(run_bytes, 1)
        return max(workers, min(RUNS_PER_THREAD * workers, fit))

    def chunk(
        self, pars: List[_core.Parameters], attrs: List[Mapping[str, Any]]
    ) -> Tuple[List[Any], List[Found]]:
        return self.label(self.run(pars), attrs, pars)

    def run(self, pars: List[_core.Parameters]) -> List[Dict[str, npt.NDArray[Any]]]:
        first = self.started
        self.started += len(pars)
        return self.batch(pars, first, self.n_threads)

    def batch(
        self, pars: List[_core.Parameters], first: int, n_threads: int
    ) -> List[Dict[str, npt.NDArray[np.float64]]]:
        """The outputs of `pars`, the variants from `first` on, on `n_threads` threads."""
        try:
            return _core.run_model_batch_cpp(
                pars, len(self.proj_years), self.steps, n_threads, fields=self.fields
            )
        except ValueError as e:
            message = re.sub(
                r"^params_list\[(\d+)\]", lambda m: f"variants[{first + int(m.group(1))}]", str(e)
            )
            raise InputError(message) from None

    def label(
        self,
        outs: List[Dict[str, npt.NDArray[Any]]],
        attrs: List[Mapping[str, Any]],
        pars: List[_core.Parameters],
    ) -> Tuple[List[Any], List[Found]]:
        """The labelled (or reduced) results, and by position the impossible ones (check
        "") and the treatment targets missed (check: the input's name)."""
        results = []
        problems: List[Found] = []
        steps = np.asarray(self.steps, dtype=np.int64)
        # Each dictionary is dropped as soon as it is labelled and reduced.
        outs.reverse()
        for i, a in enumerate(attrs):
            out = outs.pop()
            if self.checks != "ignore":
                problem = find_impossible(out, self.saved)
                if problem is not None:
                    problems.append((i, "", problem))
                for text in describe_unmet(pars[i], steps, self.saved, out):
                    problems.append((i, text.split(":", 1)[0], text))
            ds = results_to_dataset(out, self.saved, a)
            del out
            results.append(ds if self.reduce is None else self.reduce(ds))
            del ds
            # Hands the interpreter lock to a worker thread that waits for it to start or
            # end a batch, rather than leave it waiting for the lock's switch interval.
            time.sleep(0)
        return results, problems


def _workers(n_threads: int) -> int:
    return n_threads if n_threads > 0 else (os.cpu_count() or 1)


def _chunks_of(items: Iterable[Any], size: int) -> Iterator[List[Any]]:
    chunk: List[Any] = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def _same_years(
    have: npt.NDArray[Any], years: Optional[Iterable[int]], what: str
) -> npt.NDArray[Any]:
    if years is None:
        return have
    want = projection_years({}, years)
    if not np.array_equal(want, have):
        raise InputError(
            f"years= asks for {want[0]}-{want[-1]}, but {what} project {have[0]}-{have[-1]}"
        )
    return have


def _prepare(
    part: List[Variant],
    first: int,
    years: Optional[Iterable[int]],
    run: Optional[_Run],
    save: Optional[Iterable[int]],
    fields: Optional[List[str]],
    reduce: Optional[Callable[[xr.Dataset], Any]],
    n_threads: int,
    checks: str = "warn",
) -> Tuple[List[_core.Parameters], List[Mapping[str, Any]], _Run]:
    """The Parameters and attrs of a chunk of plain variants; the run, from the first."""
    pars: List[_core.Parameters] = []
    attrs: List[Mapping[str, Any]] = []
    for item in part:
        if not isinstance(item, (xr.Dataset, _core.Parameters)):
            raise TypeError(
                f"variants[{first + len(pars)}] is a {type(item).__name__}; it "
                "must be an xarray.Dataset or tessavon.Parameters"
            )
        try:
            p, item_years, a = prepare(item, years)
        except (TypeError, ValueError) as e:
            if isinstance(item, _core.Parameters):  # years= against the Parameters' own
                raise
            # Refused inputs, named by their place in the whole sequence.
            raise type(e)(f"variants[{first + len(pars)}]: {e}") from None
        if run is None:
            run = _Run(item_years, save, fields, reduce, n_threads, checks)
        elif not np.array_equal(item_years, run.proj_years):
            raise InputError(
                f"variants[{first + len(pars)}] projects {item_years[0]}-"
                f"{item_years[-1]}, the first variant {run.proj_years[0]}-"
                f"{run.proj_years[-1]}; give years= to project all over the "
                "same years"
            )
        pars.append(p)
        attrs.append(a)
    assert run is not None
    return pars, attrs, run


# ---------------------------------------------------------------------------------------
# Progress


def _reporter(progress: Progress, total: Optional[int]) -> Callable[[Optional[int]], None]:
    """A function of the number done (None: finished) that shows the progress."""
    if callable(progress):

        def call(done: Optional[int]) -> None:
            if done is not None:
                progress(done, total)

        return call
    if not progress:
        return lambda done: None
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:

        def line(done: Optional[int]) -> None:
            if done is None:
                sys.stderr.write("\n")
            else:
                sys.stderr.write(
                    f"\r{done}" + (f"/{total}" if total is not None else "") + " projections"
                )
            sys.stderr.flush()

        return line
    bar = tqdm(total=total, unit="projection")

    def show(done: Optional[int]) -> None:
        if done is None:
            bar.close()
        else:
            bar.update(done - bar.n)

    return show


# ---------------------------------------------------------------------------------------
# Dask


def _dask_variants(
    base: Dict[str, Any],
    years: npt.NDArray[Any],
    attrs: Dict[str, Any],
    overrides: List[Dict[str, Any]],
    run: _Run,
) -> Tuple[List[Any], List[Found]]:
    """A task: the variants of a chunk, rebuilt on the worker over the shared base."""
    chunk = Variants._of(base, years, attrs, overrides)
    return run.chunk(list(chunk), [attrs] * len(chunk))


def _dask_parameters(
    pars: List[_core.Parameters], attrs: List[Mapping[str, Any]], run: _Run
) -> Tuple[List[Any], List[Found]]:
    return run.chunk(pars, attrs)


def _variant_tasks(
    client: Any, run: _Run, variants: Variants
) -> Iterator[Tuple[Callable[..., Any], Tuple[Any, ...]]]:
    n_workers = max(1, len(client.scheduler_info()["workers"]))
    size = max(1, min(run.chunk_size(), math.ceil(len(variants) / (4 * n_workers))))
    # In a list: a dict alone would be scattered value by value. A key of its own: equal
    # data from an earlier call may be on its way out under the hashed key.
    [base] = client.scatter([variants._base], broadcast=True, hash=False)
    for start in range(0, len(variants), size):
        yield (
            _dask_variants,
            (base, variants.years, variants.attrs, variants._overrides[start : start + size], run),
        )


def _on_dask(
    client: Any,
    tasks: Iterable[Tuple[Callable[..., Any], Tuple[Any, ...]]],
    report: Callable[[Optional[int]], None],
    problems: List[Found],
    per_worker: Optional[int] = None,
) -> List[Any]:
    """Submits the tasks, each (function, arguments), and gathers their parts in order. With
    `per_worker`, at most that many tasks per worker are out at a time: `tasks` is read as
    they finish, so a generator of variants is never held whole on the client."""
    from dask.distributed import as_completed as completing

    as_completed: Any = completing
    limit = None
    if per_worker is not None:
        limit = per_worker * max(1, len(client.scheduler_info()["workers"]))
    pending = iter(tasks)
    order: Dict[Any, int] = {}
    parts: List[Any] = []
    futures = as_completed()
    done = 0

    def submit_more() -> None:
        while limit is None or futures.count() < limit:
            task = next(pending, None)
            if task is None:
                return
            future = client.submit(task[0], *task[1], pure=False)
            order[future.key] = len(parts)
            parts.append(None)
            futures.add(future)

    try:
        submit_more()
        for future in futures:
            part = future.result()
            parts[order.pop(future.key)] = part
            del future
            done += len(part[0])
            report(done)
            submit_more()
    except BaseException:
        client.cancel(list(futures.futures))
        raise
    results: List[Any] = []
    for part in parts:
        _gather(results, problems, part)
    return results
