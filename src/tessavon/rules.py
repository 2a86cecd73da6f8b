"""The checks of the inputs, as small typed rules.

Each field of `tessavon.fields.INPUTS` lists its rules. A rule finds the first entry it
does not accept among the entries the model reads and describes it in one message; it either
refuses the inputs (`ValueError`) or warns (`tessavon.InputWarning`). `Rule.reads` names the
other fields it reads, so that a check of a few changed fields runs every rule that could
change its verdict. `Rule.reason` says why it exists; `docs/inputs.md` lists them all.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from dataclasses import field as dataclass_field
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    List,
    Mapping,
    Optional,
    Protocol,
    Sequence,
    Tuple,
)

import numpy as np
import numpy.typing as npt


class Checked(Protocol):
    """What a rule reads of the field it checks (a `tessavon.fields.Input`)."""

    @property
    def name(self) -> str: ...
    @property
    def record(self) -> str: ...
    @property
    def dims(self) -> Tuple[str, ...]: ...
    @property
    def scale(self) -> str: ...
    @property
    def valid(self) -> str: ...
    @property
    def where(self) -> Dict[str, Sequence[int]]: ...
    @property
    def base_year_checked(self) -> bool: ...
    @property
    def has_year(self) -> bool: ...


__all__ = [
    "Context",
    "Checked",
    "Rule",
    "NonNegative",
    "Finite",
    "Range",
    "Whole",
    "Flag",
    "Share",
    "ByFlag",
    "NotRead",
    "AtMost",
    "AtLeast",
    "PerSubStep",
    "TotalAtLeast",
    "FewSubSteps",
    "TreatmentStep",
    "SumAtMost",
    "MatchesSum",
    "BeforeStart",
    "PercentAsFraction",
    "MigrationShare",
    "NoStageEligible",
    "SHARE_TOLERANCE",
    "STABLE_HTS_PER_YEAR",
    "year_ranges",
]

SHARE_TOLERANCE = 1e-6
# Fewer explicit sub-steps than this make the adult model's Euler steps unstable at high rates.
STABLE_HTS_PER_YEAR = 4

Offsets = Dict[str, Sequence[int]]
# numpy's generic alias is no type at run time, which the stub check refuses.
if TYPE_CHECKING:
    Array = npt.NDArray[Any]
else:
    Array = np.ndarray


@dataclass(frozen=True)
class Context:
    """What the rules of one check read: every field's value and the projection years.

    `label(dim, i)` is the label of entry i of dimension `dim` (not of `year`).
    """

    arrays: Mapping[str, Any]
    years: Array
    label: Callable[[str, int], Any]
    # The entries and bounds found so far, by field: several rules read the same field.
    memo: Dict[Tuple[str, str], Any] = dataclass_field(
        default_factory=dict, compare=False, repr=False
    )

    def entries(self, f: Checked) -> Tuple[Array, Offsets, Array]:
        """The entries of `f` the model reads, their indices along the dimensions narrowed,
        and the years they cover."""
        key = ("entries", f.name)
        found: Optional[Tuple[Array, Offsets, Array]] = self.memo.get(key)
        if found is None:
            found = self.memo[key] = self._entries(f)
        return found

    def bounds(self, f: Checked) -> Tuple[float, float]:
        """The least and the largest entry of `f` the model reads (NaN where one is NaN;
        +inf and -inf for no entries)."""
        key = ("bounds", f.name)
        found: Optional[Tuple[float, float]] = self.memo.get(key)
        if found is None:
            found = self.memo[key] = _value_range(self.entries(f)[0])
        return found

    def value_range(self, name: str) -> Tuple[float, float]:
        """The least and the largest value of field `name`, as `bounds` but over every
        entry."""
        key = ("value_range", name)
        found: Optional[Tuple[float, float]] = self.memo.get(key)
        if found is None:
            found = self.memo[key] = _value_range(np.asarray(self.arrays[name]))
        return found

    def extent(self, name: str) -> Tuple[float, float]:
        """The former name of `value_range`, deprecated ("extent" is a dimension's size)."""
        warnings.warn(
            "Context.extent is deprecated; use Context.value_range",
            DeprecationWarning,
            stacklevel=2,
        )
        return self.value_range(name)

    def _entries(self, f: Checked) -> Tuple[Array, Offsets, Array]:
        data = np.asarray(self.arrays[f.name])
        offsets: Offsets = {}
        for dim, keep in f.where.items():
            axis = f.dims.index(dim)
            kept = list(keep)
            if kept and kept == list(range(kept[0], kept[-1] + 1)):  # a view, not a copy
                data = data[(slice(None),) * axis + (slice(kept[0], kept[-1] + 1),)]
            else:
                data = np.take(data, kept, axis=axis)
            offsets[dim] = kept
        years = self.years
        if f.has_year and not f.base_year_checked:
            # The base year of these is never read, so a data file may leave it empty.
            data, years = data[..., 1:], years[1:]
            offsets["year"] = range(1, len(self.years))
        return data, offsets, years

    def where(
        self, f: Checked, shape: Tuple[int, ...], flat: int, offsets: Optional[Offsets] = None
    ) -> str:
        """'[i, j] (dim=label, ...)' for entry `flat` of an array of `f` of `shape`."""
        if not shape:
            return ""
        index: List[int] = []
        named: List[str] = []
        for dim, position in zip(f.dims, np.unravel_index(flat, shape)):
            i = int(position)
            if offsets and dim in offsets:
                i = int(offsets[dim][i])
            index.append(i)
            named.append(
                f"year={int(self.years[i])}" if dim == "year" else f"{dim}={self.label(dim, i)}"
            )
        return "[" + ", ".join(map(str, index)) + "] (" + ", ".join(named) + ")"

    def first(self, f: Checked, data: Array, bad: Array, offsets: Optional[Offsets] = None) -> str:
        """'Record.name[i, j] (labels) is value' for the first flagged entry."""
        flat = int(np.argmax(bad)) if bad.ndim else 0
        value = data if data.ndim == 0 else data[np.unravel_index(flat, data.shape)]
        return (
            f"{f.record}.{f.name}{self.where(f, data.shape, flat, offsets)} is "
            f"{np.asarray(value).item()!r}"
        )


def _value_range(data: Array) -> Tuple[float, float]:
    """The least and the largest of `data` (NaN where one is NaN; +inf, -inf for none)."""
    if data.size == 0:
        return math.inf, -math.inf
    return float(_least(data, axis=None)), float(_largest(data, axis=None))


# The reductions themselves, without the methods' wrappers: a check takes a hundred.
_least, _largest = np.minimum.reduce, np.maximum.reduce


def _whole(data: Array) -> bool:
    """Whether the finite entries `data` are all whole numbers."""
    return data.dtype.kind in "biu" or bool((data == np.round(data)).all())


@dataclass(frozen=True)
class Rule:
    """A check of one field. Subclasses define `find` and say what they accept in `text`."""

    @property
    def warns(self) -> bool:
        """True: the rule warns (InputWarning); False: it refuses (ValueError)."""
        return False

    @property
    def reads(self) -> Tuple[str, ...]:
        """The other fields this rule reads."""
        return ()

    @property
    def reason(self) -> str:
        return ""

    def text(self, f: Checked) -> str:
        """What the rule accepts, in words."""
        raise NotImplementedError

    def valid(self, f: Checked) -> Optional[str]:
        """Its part of the field's valid range, in words (None: it adds none, as the
        plausibility rules, which refuse only values no country can have)."""
        return None

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        """The message for the first entry of `f` that breaks the rule, or None."""
        raise NotImplementedError


def _valid(f: Checked) -> str:
    return f"it must be {f.valid} ({f.scale})"


@dataclass(frozen=True)
class _Entrywise(Rule):
    """A rule that judges each entry read on its own."""

    def bad(self, data: Array) -> Array:
        raise NotImplementedError

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        """True where the entries `data`, from `lo` to `hi`, all pass, known without looking
        at each; False: look at each."""
        return False

    def message(self, f: Checked) -> str:
        return _valid(f)

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        data, offsets, _ = ctx.entries(f)
        if self.passes(*ctx.bounds(f), data):
            return None
        with np.errstate(invalid="ignore"):
            bad = self.bad(data)
        if not bad.any():
            return None
        return f"{ctx.first(f, data, bad, offsets)}; {self.message(f)}"


@dataclass(frozen=True)
class Finite(_Entrywise):
    """Finite (no NaN or infinity)."""

    def bad(self, data: Array) -> Array:
        return ~np.isfinite(data)

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        return -math.inf < lo and hi < math.inf

    def text(self, f: Checked) -> str:
        return "finite"

    def valid(self, f: Checked) -> Optional[str]:
        return "finite"

    @property
    def reason(self) -> str:
        return "the model would compute with a NaN or infinity without notice"


@dataclass(frozen=True)
class NonNegative(_Entrywise):
    """Finite and at least 0."""

    def bad(self, data: Array) -> Array:
        bad: Array = ~np.isfinite(data) | (data < 0)
        return bad

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        return lo >= 0 and hi < math.inf

    def text(self, f: Checked) -> str:
        return "finite, >= 0"

    def valid(self, f: Checked) -> Optional[str]:
        return ">= 0"

    @property
    def reason(self) -> str:
        return "a negative rate, count or multiplier has no meaning"


@dataclass(frozen=True)
class Range(_Entrywise):
    """Finite and within [lo, hi] (hi None: no upper bound)."""

    lo: float
    hi: Optional[float]

    def bad(self, data: Array) -> Array:
        bad: Array = ~np.isfinite(data) | (data < self.lo)
        return bad | (data > self.hi) if self.hi is not None else bad

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        return self.lo <= lo and hi < math.inf and (self.hi is None or hi <= self.hi)

    def text(self, f: Checked) -> str:
        if self.hi is None:
            return "finite, > 0" if 0 < self.lo < 1e-100 else f"finite, >= {self.lo:g}"
        return f"finite, {self.lo:g} to {self.hi:g}"

    def valid(self, f: Checked) -> Optional[str]:
        return self.text(f)[len("finite, ") :]

    @property
    def reason(self) -> str:
        return "outside it the value has no meaning (a probability above 1, a duration of 0)"


@dataclass(frozen=True)
class Whole(_Entrywise):
    """A whole number within [lo, hi] (hi None: no upper bound)."""

    lo: int
    hi: Optional[int]

    def bad(self, data: Array) -> Array:
        bad: Array = ~np.isfinite(data) | (data != np.round(data)) | (data < self.lo)
        return bad | (data > self.hi) if self.hi is not None else bad

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        return (
            self.lo <= lo and hi < math.inf and (self.hi is None or hi <= self.hi) and _whole(data)
        )

    def text(self, f: Checked) -> str:
        if self.hi is None or self.hi >= 2**31 - 1:
            return f"whole number >= {self.lo}"
        return f"whole number {self.lo} to {self.hi}"

    def valid(self, f: Checked) -> Optional[str]:
        return self.text(f)

    @property
    def reason(self) -> str:
        return "it counts or indexes; outside its range it would be read outside an array"


@dataclass(frozen=True)
class Flag(_Entrywise):
    """0 or 1."""

    def bad(self, data: Array) -> Array:
        bad: Array = (data != 0) & (data != 1)
        return bad

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        # Whole numbers from 0 to 1 are 0 or 1 (and so are entries all 0 or all 1).
        return lo == hi in (0, 1) or (lo >= 0 and hi <= 1 and _whole(data))

    def text(self, f: Checked) -> str:
        return "0 or 1"

    def valid(self, f: Checked) -> Optional[str]:
        return "0 or 1"

    @property
    def reason(self) -> str:
        return "the model tests it for non-zero: any other value would pass as 1"


@dataclass(frozen=True)
class NotRead(Rule):
    """Read by no stage: never checked."""

    def text(self, f: Checked) -> str:
        return "not checked"

    def valid(self, f: Checked) -> Optional[str]:
        return "any (not read)"

    @property
    def reason(self) -> str:
        return "no stage reads it"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        return None


@dataclass(frozen=True)
class Share(Rule):
    """Within [0, 1] and summing to 1 (to SHARE_TOLERANCE) over `dim`."""

    dim: str

    def text(self, f: Checked) -> str:
        return f"0 to 1, summing to 1 over {self.dim}"

    def valid(self, f: Checked) -> Optional[str]:
        return self.text(f)

    @property
    def reason(self) -> str:
        return "a distribution that does not sum to 1 creates or loses people"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        data, offsets, years = ctx.entries(f)
        lo, hi = ctx.bounds(f)
        if not 0 <= lo <= hi <= 1:
            with np.errstate(invalid="ignore"):
                bad = ~np.isfinite(data) | (data < 0) | (data > 1)
            if bad.any():
                return f"{ctx.first(f, data, bad, offsets)}; {_valid(f)}"
        total = data.sum(axis=f.dims.index(self.dim))
        off = np.abs(total - 1) > SHARE_TOLERANCE
        if not off.any():
            return None
        rest = tuple(d for d in f.dims if d != self.dim)
        idx = np.unravel_index(int(np.argmax(off)), off.shape) if total.ndim else ()
        named = [
            f"year={int(years[i])}" if d == "year" else f"{d}={ctx.label(d, int(i))}"
            for d, i in zip(rest, idx)
        ]
        where = (" at " + ", ".join(named)) if named else ""
        return (
            f"{f.record}.{f.name} sums to {float(total[idx])!r} over {self.dim}{where}; a "
            f"share must sum to 1 (to {SHARE_TOLERANCE:g}) over {self.dim}"
        )


@dataclass(frozen=True)
class ByFlag(Rule):
    """A count (>= 0) where `flag` of year y + `lag` is 0, else within [0, hi]: 1 for a
    fraction, 100 for a percent. Every year is checked (these are read with a lag)."""

    flag: str
    hi: float
    lag: int = 0

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.flag,)

    def text(self, f: Checked) -> str:
        what = "percent 0 to 100" if self.hi == 100 else "fraction 0 to 1"
        return f"finite, >= 0; a {what} where {self.flag} is 1"

    def valid(self, f: Checked) -> Optional[str]:
        what = "percent 0 to 100" if self.hi == 100 else "fraction 0 to 1"
        when = "the next year is flagged" if self.lag else "flagged"
        return f"count >= 0; {what} where {when}"

    @property
    def reason(self) -> str:
        return "a coverage is a part of those in need, at most all of them"

    def values(self, f: Checked, ctx: Context) -> Tuple[Array, Array]:
        """The values and, broadcast to them, whether each is flagged."""
        data = np.asarray(ctx.arrays[f.name])
        flag = np.asarray(ctx.arrays[self.flag]) != 0
        # The flag's dimensions are the value's without its leading ones: broadcast along them.
        while flag.ndim < data.ndim:
            flag = flag[None, ...]
        flag = np.broadcast_to(flag, data.shape)
        # With a lag the value of year y is read with the flag of year y + lag.
        n = data.shape[-1]
        return data[..., : n - self.lag], flag[..., self.lag :]

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        lo, hi = ctx.value_range(f.name)
        if lo >= 0 and hi <= self.hi:  # every value passes, flagged or not
            return None
        value, flagged = self.values(f, ctx)
        if not 0 <= lo <= hi < math.inf:  # a value may be negative or not finite
            with np.errstate(invalid="ignore"):
                bad = ~np.isfinite(value) | (value < 0)
            if bad.any():
                return f"{ctx.first(f, value, bad)}; it must be finite and >= 0 ({f.scale})"
        over = flagged & (value > self.hi)
        if over.any():
            what = (
                "percent (0 to 100)"
                if self.hi == 100
                else "fraction 0 to 1 (0.82 for 82 %), not a percent"
            )
            return f"{ctx.first(f, value, over)}; where {self.flag} is 1 it is a {what}"
        return None


@dataclass(frozen=True)
class PercentAsFraction(Rule):
    """Warns where every flagged value of a percent lies within 0 to 1."""

    by: ByFlag

    @property
    def warns(self) -> bool:
        return True

    @property
    def reads(self) -> Tuple[str, ...]:
        return self.by.reads

    def text(self, f: Checked) -> str:
        return f"not every value flagged by {self.by.flag} within 0 to 1"

    @property
    def reason(self) -> str:
        return "percentages given as fractions: 0.45 means 0.45 %, not 45 %"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        value, flagged = self.by.values(f, ctx)
        if not flagged.any():
            return None
        shown = value[flagged]
        if not 0 < shown.max() <= 1:
            return None
        return (
            f"{f.record}.{f.name} is flagged as percent ({self.by.flag}) but all its "
            f"flagged values lie within 0 to 1 (largest {shown.max():g}); percentages "
            "run from 0 to 100, so 0.45 means 0.45 %, not 45 %"
        )


# ---------------------------------------------------------------------------------------
# Plausibility: values that are legal but cannot be what the modeller meant


@dataclass(frozen=True)
class AtMost(_Entrywise):
    """Refuses (or, with `warn`, warns about) entries above `hi`; `slip` says what the value
    likely is, `why` why the bound holds."""

    hi: float
    slip: str
    why: str
    warn: bool = False

    def bad(self, data: Array) -> Array:
        return data > self.hi

    def passes(self, lo: float, hi: float, data: Array) -> bool:
        return hi <= self.hi

    def message(self, f: Checked) -> str:
        return self.slip

    def text(self, f: Checked) -> str:
        return f"at most {self.hi:g}"

    @property
    def reason(self) -> str:
        return self.why

    @property
    def warns(self) -> bool:
        return self.warn


@dataclass(frozen=True)
class AtLeast(Rule):
    """Warns about entries below `lo` among the indices `within` (dimension -> indices)."""

    lo: float
    within: Tuple[Tuple[str, Tuple[int, ...]], ...]
    slip: str
    why: str

    @property
    def warns(self) -> bool:
        return True

    def text(self, f: Checked) -> str:
        parts = [f"{dim} {keep[0]} to {keep[-1]}" for dim, keep in self.within]
        return f"at least {self.lo:g}" + (f" at {', '.join(parts)}" if parts else "")

    @property
    def reason(self) -> str:
        return self.why

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        data, offsets, _ = ctx.entries(f)
        offsets = dict(offsets)
        for dim, keep in self.within:
            axis = f.dims.index(dim)
            have = offsets.get(dim, range(data.shape[axis]))
            wanted = set(keep)
            at = [i for i, k in enumerate(have) if k in wanted]
            if at and at == list(range(at[0], at[-1] + 1)):  # a view, not a copy
                data = data[(slice(None),) * axis + (slice(at[0], at[-1] + 1),)]
            else:
                data = np.take(data, at, axis=axis)
            offsets[dim] = [have[i] for i in at]
        if data.size and data.min() >= self.lo:  # (NaN is never below lo)
            return None
        bad = data < self.lo
        if not bad.any():
            return None
        return f"{ctx.first(f, data, bad, offsets)}; {self.slip}"


@dataclass(frozen=True)
class PerSubStep(Rule):
    """Refuses a yearly rate whose share of one adult sub-step (rate / `steps`, the field of
    the sub-steps a year) is above 1; with `inverse` the field is a mean duration and its rate is
    1 / duration. Below
    STABLE_HTS_PER_YEAR sub-steps, which are warned about on their own, the bound is that of
    STABLE_HTS_PER_YEAR sub-steps: what is refused is then a slip of the rate, not of the
    sub-steps."""

    slip: str
    steps: str
    inverse: bool = False

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.steps,)

    def text(self, f: Checked) -> str:
        n = STABLE_HTS_PER_YEAR
        if self.inverse:
            return (
                f"at least 1 / {self.steps} years (a rate of at most 1 per sub-step; "
                f"with fewer than {n} sub-steps, at least 1 / {n})"
            )
        return (
            f"at most {self.steps} a year (1 per sub-step; with fewer than {n} sub-steps, "
            f"at most {n})"
        )

    @property
    def reason(self) -> str:
        return (
            f"each sub-step applies rate / {self.steps} as a proportion: above 1 the "
            "stage it leaves goes below zero"
        )

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        hts = int(ctx.arrays[self.steps])
        if hts < 1:
            return None  # refused by its own rule
        data, offsets, _ = ctx.entries(f)
        with np.errstate(divide="ignore", invalid="ignore"):
            rate = 1 / data if self.inverse else data
            bad = rate / max(hts, STABLE_HTS_PER_YEAR) > 1
        if not bad.any():
            return None
        step = float(rate[np.unravel_index(int(np.argmax(bad)), rate.shape)]) / hts
        what = (
            f"a rate of {step * hts:g} a year, {step:g} per sub-step"
            if self.inverse
            else f"{step:g} per sub-step"
        )
        return (
            f"{ctx.first(f, data, bad, offsets)} ({what} at {self.steps} = {hts}); a "
            f"sub-step applies it as a proportion, so above 1 per sub-step the stage "
            f"goes below zero: {self.slip}"
        )


@dataclass(frozen=True)
class TotalAtLeast(Rule):
    """Warns where the sum over every entry is below `lo`."""

    lo: float
    slip: str

    @property
    def warns(self) -> bool:
        return True

    def text(self, f: Checked) -> str:
        return f"summing to at least {self.lo:,.0f}"

    @property
    def reason(self) -> str:
        return "a national population this small is likely given in thousands"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        total = float(np.sum(ctx.arrays[f.name]))
        if not np.isfinite(total) or total >= self.lo:
            return None
        return f"{f.record}.{f.name} sums to {total:,.6g}; {self.slip}"


@dataclass(frozen=True)
class FewSubSteps(Rule):
    """Warns about fewer than `lo` sub-steps a year."""

    lo: int = STABLE_HTS_PER_YEAR

    @property
    def warns(self) -> bool:
        return True

    def text(self, f: Checked) -> str:
        return f"at least {self.lo}"

    @property
    def reason(self) -> str:
        return "with fewer sub-steps the explicit adult sub-steps may become unstable"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        hts = int(ctx.arrays[f.name])
        if hts >= self.lo:
            return None
        return (
            f"{f.record}.{f.name} is {hts}; with fewer than {self.lo} sub-steps a year "
            "the explicit adult sub-steps may become unstable (10 is usual)"
        )


@dataclass(frozen=True)
class TreatmentStep(Rule):
    """A treatment start the engine can run: any step from 0 (a start at or after the number
    of years treats no one in them), but with 3 or more sub-steps a year not before step 2,
    since the target of a year's early sub-steps interpolates from two years before.
    `steps` is the field of the sub-steps a year, `target` ("Record.field") the target."""

    steps: str
    target: str

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.steps,)

    def text(self, f: Checked) -> str:
        return f"at least 2 where {self.steps} is 3 or more"

    @property
    def reason(self) -> str:
        return (
            "treatment in a year reads the adult target two years before it; the engine "
            "refuses an earlier start in the middle of a batch"
        )

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        ts, years = int(ctx.arrays[f.name]), ctx.years
        hts, n = int(ctx.arrays[self.steps]), len(years)
        if not (hts >= 3 and ts < 2 <= n):
            return None
        first = max(ts, 1)
        earliest = years[2] if n > 2 else years[0] + 2
        return (
            f"{f.record}.{f.name} is {ts}; treatment in year {first} ({years[first]}) "
            f"reads {self.target} two years earlier, so with {hts} sub-steps a year "
            f"({self.steps} >= 3) treatment can start at step 2 ({earliest}) at the "
            "earliest"
        )


@dataclass(frozen=True)
class SumAtMost(Rule):
    """`other` plus the field at most 1, in the years `flag` is 1."""

    other: str
    flag: str

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.other, self.flag)

    def text(self, f: Checked) -> str:
        return f"with {self.other} at most 1 where {self.flag} is 1"

    def valid(self, f: Checked) -> Optional[str]:
        return f"with {self.other} at most 1"

    @property
    def reason(self) -> str:
        return "they are shares of the same mothers"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        given = np.asarray(ctx.arrays[self.flag]) != 0
        total = np.asarray(ctx.arrays[f.name]) + np.asarray(ctx.arrays[self.other])
        bad = given & (total > 1 + SHARE_TOLERANCE)
        if not bad.any():
            return None
        i = int(np.argmax(bad))
        other = f"{f.record}.{self.other}"
        return (
            f"{other}[{i}] + {f.record}.{f.name}[{i}] (year={int(ctx.years[i])}) is "
            f"{total[i]!r}; the shares of mothers must sum to at most 1"
        )


@dataclass(frozen=True)
class MatchesSum(Rule):
    """Warns where the field differs from the sum of `of` over its first dimension by more
    than `tolerance` (relative), in the projected years `unless` is 0."""

    of: str
    unless: str
    tolerance: float = 0.01

    @property
    def warns(self) -> bool:
        return True

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.of, self.unless)

    def text(self, f: Checked) -> str:
        return (
            f"within {100 * self.tolerance:g} % of the sum of {self.of}, where {self.unless} is 0"
        )

    @property
    def reason(self) -> str:
        return (
            "births to women living with HIV follow the total fertility rate, all births "
            "the age-specific rates: edited alone, one moves without the other"
        )

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        value = np.asarray(ctx.arrays[f.name], dtype=float)
        total = np.asarray(ctx.arrays[self.of], dtype=float).sum(axis=0)
        used = np.asarray(ctx.arrays[self.unless]) == 0
        used[0] = False  # the base year is not projected
        with np.errstate(divide="ignore", invalid="ignore"):
            bad = used & (np.abs(value - total) > self.tolerance * np.abs(total))
        if not bad.any():
            return None
        i = int(np.argmax(bad))
        return (
            f"Children.{f.name} of {int(ctx.years[i])} is {value[i]:.6g}, but "
            f"{self.of} sums to {total[i]:.6g} that year (more than "
            f"{100 * self.tolerance:g} % apart): births to women living with HIV follow "
            f"{f.name}, all births {self.of}; change both together"
        )


@dataclass(frozen=True)
class BeforeStart(Rule):
    """Warns where a treatment target is above zero in a year before the treatment start
    (`start`, the field of the first treatment step; `start_year`, the Dataset variable that
    may give it as a calendar year)."""

    start: str
    start_year: str

    @property
    def warns(self) -> bool:
        return True

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.start,)

    def text(self, f: Checked) -> str:
        return f"0 in the years before the treatment start ({self.start})"

    @property
    def reason(self) -> str:
        return "targets before the start are never reached: the start is likely stale"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        ts, years = int(ctx.arrays[self.start]), ctx.years
        data = np.asarray(ctx.arrays[f.name])
        early = data[..., : max(0, min(ts, len(years)))]
        with np.errstate(invalid="ignore"):
            given = (early > 0).reshape(-1, early.shape[-1]).any(axis=0)
        if not given.any():
            return None
        first = int(years[int(np.argmax(given))])
        start = (
            f"in {int(years[ts])} ({self.start} = {ts})"
            if ts < len(years)
            else f"only after {int(years[-1])} ({self.start} = {ts})"
        )
        return (
            f"{f.record}.{f.name} is above zero from {first}, but treatment starts "
            f"{start}; set {self.start} to {first - int(years[0])} (or the Dataset "
            f"variable {self.start_year} to {first}) for treatment from {first}"
        )


def year_ranges(years: Sequence[int]) -> str:
    """'1990-1992, 1995' for the years given in order."""
    spans: List[List[int]] = []
    for y in years:
        if spans and y == spans[-1][1] + 1:
            spans[-1][1] = y
        else:
            spans.append([y, y])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


@dataclass(frozen=True)
class MigrationShare(Rule):
    """Warns where the net migrants of a projected year, summed over ages and sexes, exceed
    `share` of the base population (`of`) in size."""

    of: str
    share: float

    @property
    def warns(self) -> bool:
        return True

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.of,)

    def text(self, f: Checked) -> str:
        return f"a year's total within {100 * self.share:g} % of the {self.of} total"

    @property
    def reason(self) -> str:
        return (
            f"a year's net migration above {100 * self.share:g} % of the population is "
            "likely migrants in persons against a population in thousands"
        )

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        data = np.asarray(ctx.arrays[f.name], dtype=float)
        population = float(np.sum(ctx.arrays[self.of]))
        if data.ndim != 3 or data.shape[-1] < 2 or not population > 0:
            return None
        net = data[..., 1:].reshape(-1, data.shape[-1] - 1).sum(axis=0)
        with np.errstate(invalid="ignore"):
            bad = np.abs(net) > self.share * population
        if not bad.any():
            return None
        i = int(np.argmax(bad))
        years = [int(y) for y in ctx.years[1:][bad]]
        return (
            f"{f.record}.{f.name} of {years[0]} sums to {net[i]:,.0f}, "
            f"{100 * abs(net[i]) / population:.3g} % of the base population "
            f"({self.of}: {population:,.0f}), in {len(years)} year"
            f"{'s' if len(years) > 1 else ''} ({year_ranges(years)}): is the "
            f"population in thousands and the migration in persons? Every count is in "
            f"people (demographic_inputs(population_scale=1000))"
        )


@dataclass(frozen=True)
class NoStageEligible(Rule):
    """Warns where a treatment target is above zero in a year from the treatment start
    (`start`, the field of the first treatment step) whose eligibility threshold (`elig`)
    admits no stage (`stages` or more)."""

    elig: str
    start: str
    stages: int

    @property
    def warns(self) -> bool:
        return True

    @property
    def reads(self) -> Tuple[str, ...]:
        return (self.elig, self.start)

    def text(self, f: Checked) -> str:
        return f"0 in the years whose {self.elig} is {self.stages} or more"

    @property
    def reason(self) -> str:
        return "with no CD4 stage eligible nobody starts treatment: the target cannot be met"

    def find(self, f: Checked, ctx: Context) -> Optional[str]:
        ts, years = int(ctx.arrays[self.start]), ctx.years
        data = np.asarray(ctx.arrays[f.name])
        elig = np.asarray(ctx.arrays[self.elig])
        with np.errstate(invalid="ignore"):
            given = (data > 0).reshape(-1, data.shape[-1]).any(axis=0)
        read = np.arange(len(years)) >= max(ts, 1)
        bad = given & read & (elig >= self.stages)
        if not bad.any():
            return None
        named = year_ranges([int(y) for y in years[bad]])
        return (
            f"{f.record}.{f.name} is above zero in {named}, but {f.record}.{self.elig} admits "
            f"no CD4 stage in those years ({self.stages} or more): nobody starts "
            f"treatment and the target is not met; lower {self.elig} (0: everybody "
            f"living with HIV is eligible)"
        )


if TYPE_CHECKING:
    Field = Checked


def __getattr__(name: str) -> Any:
    # The old name of `Checked`, kept for one release.
    if name == "Field":
        warnings.warn(
            "tessavon.rules.Field is deprecated; use tessavon.rules.Checked",
            DeprecationWarning,
            stacklevel=2,
        )
        return Checked
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
