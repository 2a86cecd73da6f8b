"""The explorer's web application (Starlette): the page, its JSON API and the sessions."""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import re
import secrets
import shutil
import sys
import tempfile
import threading
import time
import traceback
import warnings
from collections import OrderedDict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, AsyncIterator, Awaitable, Callable, Dict, List, Optional, Tuple

import anyio
import anyio.to_thread
import numpy as np
import xarray as xr
from python_multipart.multipart import MultipartParser, parse_options_header
from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles
from starlette.types import ASGIApp, Message, Receive, Scope, Send

import tessavon
from tessavon.web import scenarios as sc
from tessavon.web.fitting import FitJob, fitted_inputs, read_data, scenario_bands
from tessavon.web.scenarios import Limits, Scenario, UserError

__all__ = ["create_app", "Settings", "load_inputs"]

STATIC = Path(__file__).resolve().parent / "static"
COOKIE = "tessavon_session"
EXAMPLE = "example"
SERVED = "served"
JSON_BYTES = 1 * 2**20  # a request body of JSON
DATA_BYTES = 2 * 2**20  # a survey CSV
_ID = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
LOOPBACK = {"127.0.0.1", "localhost", "::1"}


@dataclass
class Settings:
    """How the server runs (`tessavon serve` sets these from its options)."""

    host: str = "127.0.0.1"
    limits: Limits = field(default_factory=Limits)
    session_seconds: float = 3600.0  # a session idle this long ends, its uploads removed
    max_sessions: int = 10_000
    uploads_per_session: int = 8
    fits_at_once: int = 2
    fits_queued: int = 16  # fits running or waiting, over every session
    fit_draws: int = 200
    threads: int = 0  # threads of a batch of draws (0: half the cores)
    projection_threads: int = 0  # projections at once (0: a default from the cores)
    served: Optional[Tuple[str, xr.Dataset]] = None  # (file name, inputs) given on the command line
    on_stop: Optional[Callable[[], None]] = None  # called once everything is removed


@dataclass
class Loaded:
    """Inputs a session may project: the Dataset, its summary and warnings."""

    id: str
    name: str
    inputs: xr.Dataset
    summary: Dict[str, Any]
    warnings: List[str]
    folder: Optional[str] = None  # the private folder of an upload

    def describe(self) -> Dict[str, Any]:
        return {
            "id": self.id,
            "name": self.name,
            "warnings": self.warnings,
            "summary": self.summary,
        }


@dataclass
class Session:
    id: str
    seen: float = field(default_factory=time.monotonic)
    folder: Optional[str] = None
    uploads: OrderedDict[str, Loaded] = field(default_factory=OrderedDict)
    fits: OrderedDict[str, FitJob] = field(default_factory=OrderedDict)
    runs: OrderedDict[str, Dict[str, Any]] = field(default_factory=OrderedDict)


# The netCDF and HDF5 libraries are not safe to call from two threads at once: every file
# the server reads or writes goes through this lock (uploads are read whole, then closed).
NETCDF = threading.Lock()


def load_inputs(path: str, name: str, limits: Limits) -> Tuple[xr.Dataset, List[str]]:
    """The input fields of the NetCDF file at `path`, read by the package's own reader and
    checked, with the input warnings; a `UserError` saying what is wrong otherwise."""
    from tessavon.inputs import open_inputs

    with NETCDF:
        _sizes_fit(path, name, limits)
        try:
            opened = open_inputs(path)
        except Exception as error:  # any reader failure is a malformed file for the user
            reason = getattr(error, "strerror", None) or " ".join(str(error).split())
            if "IO backends" in reason or "Unknown file format" in reason:
                reason = "its content is not NetCDF"
            raise UserError(
                f"{name}: not a readable NetCDF file ({reason or type(error).__name__})", 422
            ) from None
        with opened:
            known = sc.input_names()
            present = [n for n in known if n in opened.data_vars]
            outputs = set(sc.output_names())
            if not present and outputs & set(opened.data_vars):
                raise UserError(
                    f"{name}: a results file (as tessavon project --out writes), "
                    "not inputs; upload an inputs file of the form "
                    "tessavon.example_inputs() returns",
                    422,
                )
            if "year" not in opened.coords:
                raise UserError(
                    f"{name}: the inputs have no year coordinate; the file needs "
                    "a variable year along the dimension year holding its "
                    "calendar years (1970, 1971, ...)",
                    422,
                )
            if opened.sizes["year"] > limits.years:
                raise UserError(
                    f"{name}: {opened.sizes['year']} years; the explorer projects "
                    f"at most {limits.years}",
                    413,
                )
            # Checked on the file as opened, so that its other variables are warned about
            # by name; only the inputs are kept.
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", tessavon.InputWarning)
                warnings.simplefilter("always", tessavon.ResultWarning)
                try:
                    tessavon.project(opened, checks="raise", fields=["p_total_pop"])
                except (ValueError, TypeError) as error:
                    raise UserError(f"{name}: {' '.join(str(error).split())}", 422) from None
            keep = present + [n for n in ("art_start_year",) if n in opened.data_vars]
            inputs = opened[keep].load()
    return inputs, sc.input_warnings(caught)


def _sizes_fit(path: str, name: str, limits: Limits) -> None:
    """Refuses a file whose coordinates or input fields would not fit in memory once
    unpacked (a small compressed file may hold a huge array), before anything is read."""
    try:
        import netCDF4
    except ImportError:  # pragma: no cover - a dependency of the package
        return
    try:
        handle = netCDF4.Dataset(path, "r")
    except Exception:  # not for this check to say: the reader says what is wrong
        return
    try:
        known = set(sc.input_names()) | {"art_start_year"}
        read = 0
        for variable_name, variable in handle.variables.items():
            if variable_name in known or variable_name in handle.dimensions:
                read += int(np.prod(variable.shape, dtype=np.float64)) * 8
        if read > limits.unpacked_bytes:
            raise UserError(
                f"{name}: its input fields and coordinates hold "
                f"{read / 2**20:,.0f} MB once unpacked; the explorer reads at "
                f"most {limits.unpacked_bytes / 2**20:,.0f} MB",
                413,
            )
    finally:
        handle.close()


class _Guard:
    """Security headers on every response; when serving on loopback, requests must name a
    loopback host (a page of another site that resolves its name to 127.0.0.1 is refused)."""

    def __init__(self, app: ASGIApp, loopback: bool) -> None:
        self.app, self.loopback = app, loopback

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        if self.loopback:
            host = dict(scope["headers"]).get(b"host", b"").decode("latin-1")
            name = host.rsplit(":", 1)[0] if not host.startswith("[") else host[1:].split("]")[0]
            if name not in LOOPBACK:
                response = JSONResponse(
                    {
                        "error": f"this server answers only to 127.0.0.1 and "
                        f"localhost, not {host or 'no host'}"
                    },
                    421,
                )
                await response(scope, receive, send)
                return

        async def with_headers(message: Message) -> None:
            if message["type"] == "http.response.start":
                headers = list(message.get("headers", []))
                headers += [
                    (
                        b"content-security-policy",
                        b"default-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
                        b"frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
                    ),
                    (b"x-content-type-options", b"nosniff"),
                    (b"referrer-policy", b"no-referrer"),
                    (b"x-frame-options", b"DENY"),
                    (b"cache-control", b"no-store"),
                ]
                message["headers"] = headers
            await send(message)

        await self.app(scope, receive, with_headers)


def _error(message: str, status: int = 400) -> JSONResponse:
    return JSONResponse({"error": " ".join(message.split())}, status)


def _json(payload: Any, status: int = 200) -> Response:
    # NaN is null: JSON has no NaN, and a browser's parser refuses it.
    text = json.dumps(payload, allow_nan=False, separators=(",", ":"))
    return Response(text, status, media_type="application/json")


class Explorer:
    """The application's state: the sessions, their uploads and fits."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.limits = settings.limits
        self.sessions: Dict[str, Session] = {}
        self.lock = threading.Lock()
        self.root: Optional[str] = None
        self.fit_slots = threading.Semaphore(settings.fits_at_once)
        self.projections: Optional[anyio.CapacityLimiter] = None
        self.shared: Dict[str, Loaded] = {}
        cores = os.cpu_count() or 2
        self.threads = settings.threads or max(1, cores // 2)

    # ---- life
    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncIterator[None]:
        self.root = tempfile.mkdtemp(prefix="tessavon-serve-")  # mode 0700
        self.projections = anyio.CapacityLimiter(
            self.settings.projection_threads or max(2, os.cpu_count() or 2)
        )
        self.shared[EXAMPLE] = await anyio.to_thread.run_sync(self._example)
        if self.settings.served is not None:
            name, inputs = self.settings.served
            self.shared[SERVED] = await anyio.to_thread.run_sync(self._served, name, inputs)
        reaper = asyncio.ensure_future(self._reap())
        try:
            yield
        finally:
            reaper.cancel()
            with self.lock:
                sessions = list(self.sessions.values())
                self.sessions.clear()
            for session in sessions:
                self._end(session)
            # A fit's thread may be starting its process: it ends it once started, and the
            # server waits for that rather than leave a process half started.
            for session in sessions:
                for job in session.fits.values():
                    await anyio.to_thread.run_sync(job.join, 10.0)
            shutil.rmtree(self.root, ignore_errors=True)
            if self.settings.on_stop is not None:
                self.settings.on_stop()

    def _example(self) -> Loaded:
        inputs = tessavon.example_inputs()
        return Loaded(EXAMPLE, "the example country", inputs, sc.summary(inputs), [])

    def _served(self, name: str, inputs: xr.Dataset) -> Loaded:
        return Loaded(SERVED, name, inputs, sc.summary(inputs), [])

    async def _reap(self) -> None:
        while True:
            await asyncio.sleep(min(60.0, self.settings.session_seconds / 4))
            self.reap()

    def reap(self) -> None:
        """Ends the sessions idle longer than the settings allow."""
        now = time.monotonic()
        with self.lock:
            old = [
                s
                for s in self.sessions.values()
                if now - s.seen > self.settings.session_seconds
                and not any(j.status in ("waiting", "running") for j in s.fits.values())
            ]
            for s in old:
                del self.sessions[s.id]
        for s in old:
            self._end(s)

    def _end(self, session: Session) -> None:
        for job in session.fits.values():
            job.cancel()
        if session.folder:
            shutil.rmtree(session.folder, ignore_errors=True)

    # ---- sessions
    def session(self, request: Request) -> Tuple[Session, bool]:
        """The request's session, and whether it is new (its cookie is then set)."""
        sid = request.cookies.get(COOKIE, "")
        now = time.monotonic()
        with self.lock:
            found = self.sessions.get(sid) if _ID.match(sid or "") else None
            if found is not None:
                found.seen = now
                return found, False
            if len(self.sessions) >= self.settings.max_sessions:
                raise UserError("the server has too many sessions open; try again later", 503)
            session = Session(secrets.token_urlsafe(32))
            self.sessions[session.id] = session
            return session, True

    def folder(self, session: Session) -> str:
        with self.lock:
            if session.folder is None:
                assert self.root is not None
                session.folder = tempfile.mkdtemp(prefix="session-", dir=self.root)
            return session.folder

    def inputs(self, session: Session, key: Any) -> Loaded:
        if not isinstance(key, str) or not key:
            raise UserError('inputs must be "example" or the id that POST /api/inputs returned')
        if key in self.shared:
            return self.shared[key]
        with self.lock:
            found = session.uploads.get(key)
        if found is None:
            raise UserError(
                f"no inputs {key!r} in this session (an upload belongs to the "
                "session that sent it, and is removed when that session ends)",
                404,
            )
        return found

    def job(self, session: Session, key: str) -> FitJob:
        with self.lock:
            found = session.fits.get(key)
        if found is None:
            raise UserError(f"no fit {key!r} in this session", 404)
        return found

    def run(self, session: Session, key: str) -> Dict[str, Any]:
        with self.lock:
            found = session.runs.get(key)
        if found is None:
            raise UserError(
                f"no run {key!r} in this session (runs are kept for downloads "
                "until 20 newer ones are made)",
                404,
            )
        return found

    async def off_loop(self, function: Callable[..., Any], *args: Any) -> Any:
        return await anyio.to_thread.run_sync(function, *args, limiter=self.projections)

    # ---- reading a request
    async def body(self, request: Request) -> Any:
        length = request.headers.get("content-length")
        if length is not None and length.isdigit() and int(length) > JSON_BYTES:
            raise UserError(f"the request is larger than {JSON_BYTES // 2**20} MB", 413)
        chunks = []
        size = 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > JSON_BYTES:
                raise UserError(f"the request is larger than {JSON_BYTES // 2**20} MB", 413)
            chunks.append(chunk)
        try:
            return json.loads(b"".join(chunks), parse_constant=_no_constant)
        except (ValueError, UnicodeDecodeError) as error:
            raise UserError(f"the request body is not JSON ({error})") from None
        except RecursionError:
            raise UserError("the request body is nested too deeply") from None

    async def multipart(
        self, request: Request, cap: int, sink: Callable[[str], Any]
    ) -> Tuple[Dict[str, str], Optional[str]]:
        """The small fields of a multipart upload, streaming the part `file` into what
        `sink(filename)` opens; refused as soon as the body passes `cap` bytes."""
        boundary = _upload_boundary(request, cap)
        small: Dict[str, str] = {}
        state: Dict[str, Any] = {
            "headers": {},
            "field": b"",
            "value": b"",
            "name": None,
            "target": None,
            "buffer": bytearray(),
            "filename": None,
            "file_bytes": 0,
        }

        parser = _form_parser(boundary, state, small, sink)
        size = 0
        async for chunk in request.stream():
            size += len(chunk)
            if size > cap + 64 * 1024:
                raise UserError(f"the upload is larger than the limit of {_megabytes(cap)}", 413)
            try:
                parser.write(chunk)
            except UserError:
                raise
            except Exception as error:  # a malformed body
                raise UserError(
                    f"the upload is not a well-formed multipart form ({error})"
                ) from None
        if state["file_bytes"] > cap:
            raise UserError(f"the upload is larger than the limit of {_megabytes(cap)}", 413)
        return small, state["filename"]


def _upload_boundary(request: Request, cap: int) -> bytes:
    """The boundary of a multipart upload, refused before its body is read if the request is
    of another type or says it is longer than `cap` allows."""
    content_type, options = parse_options_header(request.headers.get("content-type", ""))
    boundary = options.get(b"boundary")
    if content_type != b"multipart/form-data" or not boundary:
        raise UserError('send the file as multipart/form-data in the field "file"', 415)
    length = request.headers.get("content-length")
    if length is not None and length.isdigit() and int(length) > cap + 64 * 1024:
        raise UserError(f"the upload is larger than the limit of {_megabytes(cap)}", 413)
    return boundary


def _form_parser(
    boundary: bytes, state: Dict[str, Any], small: Dict[str, str], sink: Callable[[str], Any]
) -> MultipartParser:
    """A parser of the multipart body that keeps its small fields in `small`, streams the
    part `file` into what `sink(filename)` opens and counts its bytes in `state`."""

    def on_part_begin() -> None:
        state["headers"], state["name"], state["target"] = {}, None, None
        state["buffer"] = bytearray()

    def on_header_field(data: bytes, start: int, end: int) -> None:
        state["field"] += data[start:end]

    def on_header_value(data: bytes, start: int, end: int) -> None:
        state["value"] += data[start:end]

    def on_header_end() -> None:
        state["headers"][state["field"].lower()] = state["value"]
        state["field"], state["value"] = b"", b""

    def on_headers_finished() -> None:
        _, disposition = parse_options_header(state["headers"].get(b"content-disposition", b""))
        name = disposition.get(b"name", b"").decode("utf-8", "replace")
        state["name"] = name
        if name == "file":
            if state["filename"] is not None:
                raise UserError('send one file in the field "file"')
            raw = disposition.get(b"filename", b"upload").decode("utf-8", "replace")
            state["filename"] = raw
            state["target"] = sink(raw)

    def on_part_data(data: bytes, start: int, end: int) -> None:
        if state["target"] is not None:
            state["target"].write(data[start:end])
            state["file_bytes"] += end - start
        else:
            state["buffer"] += data[start:end]
            if len(state["buffer"]) > 64 * 1024:
                raise UserError(f"the field {state['name']} is too long")

    def on_part_end() -> None:
        if state["target"] is None and state["name"]:
            small[state["name"]] = bytes(state["buffer"]).decode("utf-8", "replace")

    return MultipartParser(
        boundary,
        {
            "on_part_begin": on_part_begin,
            "on_header_field": on_header_field,
            "on_header_value": on_header_value,
            "on_header_end": on_header_end,
            "on_headers_finished": on_headers_finished,
            "on_part_data": on_part_data,
            "on_part_end": on_part_end,
        },
    )


def _nulls(values: Any) -> Any:
    """Nested lists of an array, NaN as None."""
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 0:
        return float(array) if np.isfinite(array) else None
    return [_nulls(v) for v in array]


def _megabytes(n: int) -> str:
    return f"{n / 2**20:g} MB"


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number JSON can carry; give finite numbers")


Handler = Callable[[Explorer, Request, Session], Awaitable[Response]]


def _endpoint(explorer: Explorer, handler: Handler) -> Callable[[Request], Awaitable[Response]]:
    """The handler with its session (a cookie set where new) and its errors as one line of
    JSON: a refusal with its 4xx status, anything else a 500 that names it (the traceback
    goes to the server's log, not to the user)."""

    async def endpoint(request: Request) -> Response:
        session: Optional[Session] = None
        new = False
        try:
            session, new = explorer.session(request)
            response = await handler(explorer, request, session)
        except UserError as error:
            response = _error(str(error), error.status)
        except Exception as error:
            print(f"tessavon serve: {request.method} {request.url.path} failed:", file=sys.stderr)
            traceback.print_exc(file=sys.stderr)
            response = _error(
                f"the server could not do this ({type(error).__name__}: "
                f"{' '.join(str(error).split())[:300]})",
                500,
            )
        if session is not None and new:
            response.set_cookie(COOKIE, session.id, httponly=True, samesite="strict", path="/")
        return response

    return endpoint


# ---------------------------------------------------------------------------------------
# The endpoints


async def page(explorer: Explorer, request: Request, session: Session) -> Response:
    return FileResponse(STATIC / "index.html", media_type="text/html")


async def health(explorer: Explorer, request: Request, session: Session) -> Response:
    return _json({"status": "ok", "version": tessavon.__version__})


async def limits(explorer: Explorer, request: Request, session: Session) -> Response:
    lim = explorer.limits
    shared = [{"id": k, "name": v.name} for k, v in explorer.shared.items()]
    return _json(
        {
            "scenarios": lim.scenarios,
            "years": lim.years,
            "draws": lim.draws,
            "upload_bytes": lim.upload_bytes,
            "data_rows": lim.data_rows,
            "fit_draws": explorer.settings.fit_draws,
            "shared_inputs": shared,
        }
    )


async def upload_inputs(explorer: Explorer, request: Request, session: Session) -> Response:
    folder = tempfile.mkdtemp(prefix="upload-", dir=explorer.folder(session))
    files: List[Any] = []

    def sink(filename: str) -> Any:
        # Closed by the caller once the upload is in: the parser writes into it piece by piece.
        handle = open(os.path.join(folder, "inputs.nc"), "xb")  # noqa: SIM115
        files.append(handle)
        return handle

    try:
        try:
            _, filename = await explorer.multipart(request, explorer.limits.upload_bytes, sink)
        finally:
            for handle in files:
                handle.close()
        if filename is None:
            raise UserError('no file in the upload; send the inputs file in the field "file"')
        name = _safe_name(filename) or "the upload"
        path = os.path.join(folder, "inputs.nc")
        if os.path.getsize(path) == 0:
            raise UserError(f"{name}: the file is empty", 422)
        inputs, notes = await explorer.off_loop(load_inputs, path, name, explorer.limits)
        summary = await explorer.off_loop(sc.summary, inputs)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    loaded = Loaded(secrets.token_urlsafe(16), name, inputs, summary, notes, folder)
    with explorer.lock:
        session.uploads[loaded.id] = loaded
        dropped = []
        while len(session.uploads) > explorer.settings.uploads_per_session:
            dropped.append(session.uploads.popitem(last=False)[1])
    for old in dropped:
        if old.folder:
            shutil.rmtree(old.folder, ignore_errors=True)
    return _json(loaded.describe())


def _safe_name(filename: str) -> str:
    base = filename.replace("\\", "/").rsplit("/", 1)[-1]
    return re.sub(r"[^A-Za-z0-9._ -]", "_", base)[:100].strip()


async def get_inputs(explorer: Explorer, request: Request, session: Session) -> Response:
    return _json(explorer.inputs(session, request.path_params["id"]).describe())


async def delete_inputs(explorer: Explorer, request: Request, session: Session) -> Response:
    key = request.path_params["id"]
    with explorer.lock:
        loaded = session.uploads.pop(key, None)
    if loaded is None:
        raise UserError(f"no inputs {key!r} in this session", 404)
    if loaded.folder:
        shutil.rmtree(loaded.folder, ignore_errors=True)
    return _json({"deleted": key})


def _projection(
    explorer: Explorer, loaded: Loaded, scenarios: List[Scenario], job: Optional[FitJob]
) -> Dict[str, Any]:
    inputs = loaded.inputs if job is None else fitted_inputs(loaded.inputs, job)
    years, tables, notes = sc.project_scenarios(inputs, scenarios)
    diff = sc.differences(tables)
    out: Dict[str, Any] = {"years": years, "scenarios": []}
    bands = scenario_bands(inputs, job, scenarios, explorer.threads) if job is not None else None
    for i, (scenario, table) in enumerate(zip(scenarios, tables)):
        item: Dict[str, Any] = {
            "name": scenario.name,
            "indicators": sc.column_lists(table),
            "warnings": notes[i],
            **diff[i],
        }
        if bands is not None:
            item["bands"] = bands[i]
        out["scenarios"].append(item)
    return out


def _fit_of(
    explorer: Explorer, session: Session, body: Dict[str, Any], loaded: Loaded
) -> Optional[FitJob]:
    key = body.get("fit")
    if key is None:
        return None
    if not isinstance(key, str):
        raise UserError("fit must be the id that POST /api/fit returned")
    job = explorer.job(session, key)
    if job.status != "done":
        raise UserError(f"the fit {key} is {job.status}, not done", 409)
    if job.inputs_id != loaded.id:
        raise UserError(f"the fit {key} was made on other inputs ({job.inputs_id})")
    return job


async def project(explorer: Explorer, request: Request, session: Session) -> Response:
    body = await explorer.body(request)
    if not isinstance(body, dict):
        raise UserError("the request body must be a JSON object with inputs and scenarios")
    loaded = explorer.inputs(session, body.get("inputs", EXAMPLE))
    scenarios = sc.parse_scenarios(body, explorer.limits)
    job = _fit_of(explorer, session, body, loaded)
    out = await explorer.off_loop(_projection, explorer, loaded, scenarios, job)
    run = secrets.token_urlsafe(12)
    with explorer.lock:
        session.runs[run] = {
            "inputs": loaded.id,
            "scenarios": scenarios,
            "fit": None if job is None else body["fit"],
        }
        while len(session.runs) > 20:
            session.runs.popitem(last=False)
    out["run"] = run
    return _json(out)


def _scenario_of(request: Request, run: Dict[str, Any]) -> Tuple[int, Scenario]:
    raw = request.query_params.get("scenario", "0")
    if not raw.isdigit() or int(raw) >= len(run["scenarios"]):
        raise UserError(f"scenario must be a number from 0 to {len(run['scenarios']) - 1}")
    return int(raw), run["scenarios"][int(raw)]


def _file_name(text: str, suffix: str) -> str:
    stem = re.sub(r"[^A-Za-z0-9_-]+", "_", text).strip("_")[:60] or "scenario"
    return f"{stem}{suffix}"


def _attachment(content: bytes, media: str, name: str) -> Response:
    return Response(
        content, media_type=media, headers={"content-disposition": f'attachment; filename="{name}"'}
    )


def _run_inputs(
    explorer: Explorer, session: Session, run: Dict[str, Any]
) -> Tuple[Loaded, Optional[FitJob], xr.Dataset]:
    loaded = explorer.inputs(session, run["inputs"])
    job = explorer.job(session, run["fit"]) if run["fit"] else None
    inputs = loaded.inputs if job is None else fitted_inputs(loaded.inputs, job)
    return loaded, job, inputs


async def download_indicators(explorer: Explorer, request: Request, session: Session) -> Response:
    run = explorer.run(session, request.path_params["run"])
    _, scenario = _scenario_of(request, run)
    _, _, inputs = _run_inputs(explorer, session, run)

    def table() -> str:
        text: str = tessavon.indicators(sc.project_results(inputs, scenario)).to_csv()
        return text

    text = await explorer.off_loop(table)
    return _attachment(text.encode(), "text/csv", _file_name(scenario.name, "_indicators.csv"))


async def download_results(explorer: Explorer, request: Request, session: Session) -> Response:
    run = explorer.run(session, request.path_params["run"])
    _, scenario = _scenario_of(request, run)
    _, _, inputs = _run_inputs(explorer, session, run)
    folder = explorer.folder(session)

    def write() -> bytes:
        results = sc.project_results(inputs, scenario)
        handle, path = tempfile.mkstemp(suffix=".nc", dir=folder)
        os.close(handle)
        try:
            with NETCDF:
                results.to_netcdf(path)
            return Path(path).read_bytes()
        finally:
            os.unlink(path)

    content = await explorer.off_loop(write)
    return _attachment(content, "application/x-netcdf", _file_name(scenario.name, "_results.nc"))


async def download_figure(explorer: Explorer, request: Request, session: Session) -> Response:
    run = explorer.run(session, request.path_params["run"])
    _, job, inputs = _run_inputs(explorer, session, run)
    scenarios: List[Scenario] = run["scenarios"]

    def draw() -> bytes:
        years, tables, _ = sc.project_scenarios(inputs, scenarios)
        bands = None
        if job is not None:
            first = scenario_bands(inputs, job, scenarios[:1], explorer.threads)[0]
            bands = {k: (v[0], v[2]) for k, v in first.items()}
        with _MATPLOTLIB:
            return sc.figure_png(years, [s.name for s in scenarios], tables, bands)

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UserError("the figure needs matplotlib: pip install 'tessavon[web]'", 501) from None
    content = await explorer.off_loop(draw)
    return _attachment(content, "image/png", "scenarios.png")


_MATPLOTLIB = threading.Lock()


async def download_script(explorer: Explorer, request: Request, session: Session) -> Response:
    run = explorer.run(session, request.path_params["run"])
    _, scenario = _scenario_of(request, run)
    loaded, job, _ = _run_inputs(explorer, session, run)
    source = None if loaded.id == EXAMPLE else loaded.name
    script = sc.scenario_script(scenario, source)
    if job is not None:
        rate = ", ".join(repr(float(v)) for v in job.result["rate"])  # type: ignore[index]
        script = script.replace(
            "# Scenario:",
            "# The incidence fitted in the explorer (at the posterior mode):\n"
            f"inputs['total_rate'][...] = np.array([{rate}])\n# Scenario:",
            1,
        )
    return _attachment(script.encode(), "text/x-python", _file_name(scenario.name, ".py"))


async def start_fit(explorer: Explorer, request: Request, session: Session) -> Response:
    sink = _Chunks()
    small, filename = await explorer.multipart(request, DATA_BYTES, lambda _: sink)
    if filename is None:
        raise UserError('no data file; send the survey CSV in the field "file"')
    loaded = explorer.inputs(session, small.get("inputs", EXAMPLE))
    draws = _whole(
        small.get("draws"), explorer.settings.fit_draws, "draws", 1, explorer.limits.draws
    )
    seed = _whole(small.get("seed"), 1, "seed", 0, 2**32 - 1)
    data = read_data(b"".join(sink.chunks), explorer.limits)
    with explorer.lock:
        running = [j for j in session.fits.values() if j.status in ("waiting", "running")]
        queued = sum(
            j.status in ("waiting", "running")
            for other in explorer.sessions.values()
            for j in other.fits.values()
        )
    if running:
        raise UserError("a fit of this session is still running; cancel it or wait for it", 409)
    if queued >= explorer.settings.fits_queued:
        raise UserError(
            f"{queued} fits are running or waiting on this server; try again when one is done", 503
        )
    job = FitJob(loaded.id)
    key = secrets.token_urlsafe(12)
    with explorer.lock:
        session.fits[key] = job
        while len(session.fits) > 5:
            session.fits.popitem(last=False)[1].cancel()
    job.start(loaded.inputs, data, draws, seed, explorer.threads, explorer.fit_slots)
    return _json({"id": key, **job.state()}, 202)


class _Chunks:
    """A small upload kept in memory."""

    def __init__(self) -> None:
        self.chunks: List[bytes] = []

    def write(self, data: bytes) -> None:
        self.chunks.append(bytes(data))


def _whole(raw: Optional[str], default: int, name: str, low: int, high: int) -> int:
    if raw is None or raw == "":
        return default
    if not raw.strip().isdigit() or not low <= int(raw) <= high:
        raise UserError(
            f"{name} must be a whole number from {low} to {high}, got {raw!r}",
            413 if raw.strip().isdigit() and int(raw) > high else 400,
        )
    return int(raw)


async def fit_state(explorer: Explorer, request: Request, session: Session) -> Response:
    job = explorer.job(session, request.path_params["id"])
    state = {"id": request.path_params["id"], **job.state()}
    if job.status == "error":
        return _json(state, 422)
    if job.status == "done" and job.result is not None:
        state["bands"] = {k: _nulls(v) for k, v in job.result["bands"].items()}
        state["groups"] = {k: _nulls(v) for k, v in job.result["groups"].items()}
        state["data"] = job.result["data"]
        state["years"] = [
            int(y) for y in explorer.inputs(session, job.inputs_id).inputs["year"].values
        ]
    return _json(state)


async def cancel_fit(explorer: Explorer, request: Request, session: Session) -> Response:
    job = explorer.job(session, request.path_params["id"])
    job.cancel()
    return _json({"id": request.path_params["id"], **job.state()})


async def end_session(explorer: Explorer, request: Request, session: Session) -> Response:
    with explorer.lock:
        explorer.sessions.pop(session.id, None)
    explorer._end(session)
    response = _json({"ended": True})
    response.delete_cookie(COOKIE, path="/")
    return response


def create_app(settings: Optional[Settings] = None) -> Starlette:
    """The explorer as an ASGI application (`tessavon serve` runs it with uvicorn)."""
    settings = settings or Settings()
    explorer = Explorer(settings)

    def route(path: str, handler: Handler, methods: List[str]) -> Route:
        return Route(path, _endpoint(explorer, handler), methods=methods)

    routes = [
        route("/", page, ["GET"]),
        route("/api/health", health, ["GET"]),
        route("/api/limits", limits, ["GET"]),
        route("/api/inputs", upload_inputs, ["POST"]),
        route("/api/inputs/{id}", get_inputs, ["GET"]),
        route("/api/inputs/{id}", delete_inputs, ["DELETE"]),
        route("/api/project", project, ["POST"]),
        route("/api/runs/{run}/indicators.csv", download_indicators, ["GET"]),
        route("/api/runs/{run}/results.nc", download_results, ["GET"]),
        route("/api/runs/{run}/figure.png", download_figure, ["GET"]),
        route("/api/runs/{run}/script.py", download_script, ["GET"]),
        route("/api/fit", start_fit, ["POST"]),
        route("/api/fit/{id}", fit_state, ["GET"]),
        route("/api/fit/{id}", cancel_fit, ["DELETE"]),
        route("/api/session/end", end_session, ["POST"]),
        Mount("/static", app=StaticFiles(directory=STATIC), name="static"),
    ]

    async def not_found(request: Request, exc: Exception) -> Response:
        status = getattr(exc, "status_code", 404)
        detail = getattr(exc, "detail", "") or "not found"
        if status == 405:
            detail = f"{request.method} is not allowed on {request.url.path}"
        elif status == 404:
            detail = f"no such page or endpoint: {request.url.path}"
        return _error(str(detail), status)

    app = Starlette(
        routes=routes, lifespan=explorer.lifespan, exception_handlers={HTTPException: not_found}
    )
    app.state.explorer = explorer
    loopback = settings.host in LOOPBACK or settings.host.startswith("127.")
    app.add_middleware(_Guard, loopback=loopback)
    return app
