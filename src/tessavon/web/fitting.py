"""Fits for the explorer: each runs in a process of its own, so that it can be cancelled at
any point (the search included) and never holds the server's interpreter; what comes back
is plain numbers. Scenarios over a fit's draws are projected in the server."""

from __future__ import annotations

import io
import multiprocessing
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

from tessavon.web.scenarios import Limits, Scenario, UserError, apply_changes

__all__ = ["read_data", "FitJob", "scenario_bands", "QUANTILES"]

QUANTILES = (0.025, 0.5, 0.975)
_COLUMNS = {"year", "prevalence", "n", "se", "sex", "age_min", "age_max"}


def read_data(raw: bytes, limits: Limits) -> pd.DataFrame:
    """The survey data of an uploaded CSV, in the form of docs/fitting.md (its values are
    checked by the fit itself)."""
    try:
        data = pd.read_csv(io.BytesIO(raw), nrows=limits.data_rows + 1)
    except (ValueError, UnicodeDecodeError, pd.errors.ParserError) as error:
        raise UserError(
            f"the data file is not a readable CSV table ({' '.join(str(error).split())})"
        ) from None
    if len(data) > limits.data_rows:
        raise UserError(f"the data file has more than {limits.data_rows} rows", 413)
    if data.empty:
        raise UserError(
            "the data file has no rows; give one row per survey with the columns "
            "year, prevalence and n (or se)"
        )
    missing = {"year", "prevalence"} - set(data.columns)
    if missing:
        raise UserError(
            f"the data file lacks the column{'s' if len(missing) > 1 else ''} "
            f"{', '.join(sorted(missing))}; its columns are year, prevalence and "
            "n or se (optionally sex, age_min, age_max)"
        )
    unknown = set(data.columns) - _COLUMNS
    if unknown:
        raise UserError(
            f"the data file has unknown columns {', '.join(sorted(map(str, unknown)))}; "
            f"the columns are {', '.join(sorted(_COLUMNS))}"
        )
    for column in ("year", "prevalence", "n", "se", "age_min"):
        if column in data and not pd.api.types.is_numeric_dtype(data[column]):
            raise UserError(f"the data file's column {column} holds values that are not numbers")
    return data


class _Gone(Exception):
    """The server no longer listens (the fit was cancelled): the child ends quietly."""


def _work(
    inputs: xr.Dataset, data: pd.DataFrame, draws: int, seed: int, n_threads: int, conn: Any
) -> None:
    """The fit, in the child process: messages ("progress", done, total), then ("done",
    payload) or ("error", message)."""
    try:
        _fit(inputs, data, draws, seed, n_threads, conn)
    except _Gone:
        pass
    finally:
        conn.close()


def _send(conn: Any, message: Any) -> None:
    try:
        conn.send(message)
    except (OSError, EOFError):  # a broken pipe: the server has stopped listening
        raise _Gone() from None


def _fit(
    inputs: xr.Dataset, data: pd.DataFrame, draws: int, seed: int, n_threads: int, conn: Any
) -> None:
    try:
        import tessavon

        def progress(done: int, total: Optional[int]) -> None:
            _send(conn, ("progress", done, total))

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            _send(conn, ("stage", "finding the best fit"))
            result = tessavon.fit(
                inputs, data, draws=draws, n_threads=n_threads, progress=progress, seed=seed
            )
            _send(conn, ("stage", "projecting the draws"))
            bands = result.indicators(QUANTILES)
            groups = result.prevalence(QUANTILES)
            points = result.data_intervals()
        curve = result.curve
        k = len(curve.parameters)
        years = inputs["year"].values.astype(np.int64)
        params = result.draws.to_numpy()[:, :k]
        distinct, inverse = np.unique(params, axis=0, return_inverse=True)
        rates = np.array([curve.rate(p, years) for p in distinct])
        notes = []
        for w in caught:
            if issubclass(
                w.category, (tessavon.FitWarning, tessavon.InputWarning, tessavon.ResultWarning)
            ):
                line = " ".join(str(w.message).split())
                if line not in notes:
                    notes.append(line)
        payload = {
            "summary": result.summary(),
            "rate": result.inputs["total_rate"].values.astype(np.float64),
            "rates": rates,
            "counts": np.bincount(np.ravel(inverse), minlength=len(distinct)),
            "bands": {
                name: bands[name].to_numpy().T
                for name in bands.columns.get_level_values(0).unique()
            },
            "groups": {
                name: groups[name].to_numpy().T
                for name in groups.columns.get_level_values(0).unique()
            },
            "warnings": notes,
            "ess": float(result.ess),
            "data": [
                {
                    "year": int(year),
                    "group": str(group),
                    "prevalence": float(p),
                    "lower": float(lo),
                    "upper": float(hi),
                }
                for year, group, p, lo, hi in zip(
                    points["year"].to_numpy(),
                    points["group"].to_numpy(),
                    points["prevalence"].to_numpy(),
                    points["lower"].to_numpy(),
                    points["upper"].to_numpy(),
                )
            ],
        }
        _send(conn, ("done", payload))
    except _Gone:
        raise
    except (ValueError, TypeError) as error:
        _send(conn, ("error", " ".join(str(error).split())))
    except Exception as error:  # reported as a line; the server is another process
        _send(
            conn,
            ("error", f"the fit failed ({type(error).__name__}: {' '.join(str(error).split())})"),
        )


@dataclass
class FitJob:
    """One fit running in a child process: its state, progress and result."""

    inputs_id: str
    status: str = "waiting"  # waiting, running, done, error, cancelled
    stage: str = "waiting for a free worker"
    done: int = 0
    total: Optional[int] = None
    error: Optional[str] = None
    result: Optional[Dict[str, Any]] = None
    started: float = field(default_factory=time.monotonic)
    finished: Optional[float] = None
    _process: Any = None
    _cancel: threading.Event = field(default_factory=threading.Event)
    _thread: Optional[threading.Thread] = None

    def start(
        self,
        inputs: xr.Dataset,
        data: pd.DataFrame,
        draws: int,
        seed: int,
        n_threads: int,
        slots: threading.Semaphore,
    ) -> None:
        """Runs the fit on a thread of its own."""
        self._thread = threading.Thread(
            target=self.run,
            daemon=True,
            name="fit",
            args=(inputs, data, draws, seed, n_threads, slots),
        )
        self._thread.start()

    def join(self, timeout: float) -> None:
        """Waits for the fit's thread (after `cancel`: until its process is gone)."""
        if self._thread is not None:
            self._thread.join(timeout)

    def run(
        self,
        inputs: xr.Dataset,
        data: pd.DataFrame,
        draws: int,
        seed: int,
        n_threads: int,
        slots: threading.Semaphore,
    ) -> None:
        """Runs the fit to its end (on a worker thread of the server), waiting for one of
        `slots` first."""
        try:
            self._run(inputs, data, draws, seed, n_threads, slots)
        except Exception as error:  # the job says so; the server goes on
            self.status = "error"
            self.error = f"the fit could not run ({type(error).__name__}: {error})"
            self.stop()
        finally:
            self.finished = time.monotonic()

    def _run(
        self,
        inputs: xr.Dataset,
        data: pd.DataFrame,
        draws: int,
        seed: int,
        n_threads: int,
        slots: threading.Semaphore,
    ) -> None:
        with slots:
            if self._cancel.is_set():
                return
            context = multiprocessing.get_context("spawn")
            parent, child = context.Pipe(duplex=False)
            self._process = context.Process(
                target=_work, daemon=True, args=(inputs, data, draws, seed, n_threads, child)
            )
            self.status, self.stage = "running", "starting"
            self._process.start()
            child.close()
            try:
                while not self._cancel.is_set():
                    if not parent.poll(0.1):
                        if not self._process.is_alive() and not parent.poll(0):
                            self.status, self.error = "error", "the fit stopped unexpectedly"
                            return
                        continue
                    try:
                        message = parent.recv()
                    except EOFError:
                        self.status, self.error = "error", "the fit stopped unexpectedly"
                        return
                    if message[0] == "progress":
                        self.done, self.total = int(message[1]), message[2]
                    elif message[0] == "stage":
                        self.stage, self.done, self.total = message[1], 0, None
                    elif message[0] == "done":
                        self.result, self.status, self.stage = message[1], "done", "done"
                        return
                    else:
                        self.status, self.error = "error", str(message[1])
                        return
            finally:
                self.stop()  # before the pipe closes, which the child would find broken
                parent.close()

    def cancel(self) -> None:
        """Stops the fit, its process included."""
        self._cancel.set()
        if self.status in ("waiting", "running"):
            self.status, self.stage = "cancelled", "cancelled"
        self.stop()

    def stop(self) -> None:
        """Ends the fit's process, if it still runs."""
        process = self._process
        if process is not None and process.is_alive():
            process.terminate()
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join(5)

    def state(self) -> Dict[str, Any]:
        """What `GET /api/fit/{id}` says of the fit."""
        out: Dict[str, Any] = {
            "status": self.status,
            "stage": self.stage,
            "done": self.done,
            "total": self.total,
            "seconds": round((self.finished or time.monotonic()) - self.started, 1),
        }
        if self.error is not None:
            out["error"] = self.error
        if self.result is not None:
            out["summary"] = self.result["summary"]
            out["warnings"] = self.result["warnings"]
            out["ess"] = self.result["ess"]
        return out


def fitted_inputs(inputs: xr.Dataset, job: FitJob) -> xr.Dataset:
    """The inputs with the incidence of the fit's mode."""
    assert job.result is not None
    out = inputs.copy(deep=False)
    out["total_rate"] = inputs["total_rate"].copy(data=job.result["rate"])
    return out


def scenario_bands(
    inputs: xr.Dataset, job: FitJob, scenarios: Sequence[Scenario], n_threads: int
) -> List[Dict[str, List[List[Optional[float]]]]]:
    """For each scenario, the 2.5 %, 50 % and 97.5 % quantiles over the fit's draws of the
    figures' indicators by year: each draw's incidence, with the scenario's changes."""
    import tessavon
    from tessavon.web.scenarios import FIGURES

    assert job.result is not None
    rates: npt.NDArray[np.float64] = job.result["rates"]
    counts: npt.NDArray[np.int64] = job.result["counts"]
    years = [int(y) for y in inputs["year"].values]
    wanted = [c for c, _ in FIGURES]
    out = []
    for scenario in scenarios:
        changed = apply_changes(inputs, scenario)
        own = scenario.changes.get("total_rate", {})
        overrides = []
        for rate in rates:
            rate = np.array(rate, dtype=np.float64)
            for year, value in own.items():
                rate[years.index(int(year))] = float(value)
            overrides.append({"total_rate": rate})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                variants = tessavon.Variants(changed, overrides)
                tables = tessavon.project_many(
                    variants,
                    reduce=lambda r: tessavon.indicators(r)[wanted].to_numpy(),
                    n_threads=n_threads,
                    checks="raise",
                )
            except (ValueError, TypeError) as error:
                raise UserError(f"{scenario.name} over the fit's draws: {error}", 422) from None
        stacked = np.repeat(np.array(tables), counts, axis=0)  # draws, years, columns
        if not len(stacked):
            stacked = np.full((1, len(years), len(wanted)), np.nan)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the first year has no value
            q = np.nanquantile(stacked, QUANTILES, axis=0)
        bands: Dict[str, List[List[Optional[float]]]] = {}
        for k, column in enumerate(wanted):
            bands[column] = [
                [None if not np.isfinite(v) else float(v) for v in q[j, :, k]]
                for j in range(len(QUANTILES))
            ]
        out.append(bands)
    return out
