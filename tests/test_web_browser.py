"""The explorer in a real browser (Playwright driving Debian's chromium) and under load.

Run by the nox session `web` (which sets TESSAVON_BROWSER_TESTS=1: then a missing Playwright
or chromium fails, and the screenshots go to TESSAVON_SCREENSHOTS, docs/web/ there); skipped
elsewhere where either is missing.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from http.client import HTTPConnection
from pathlib import Path
from typing import Any, Dict, Iterator, List

import numpy as np
import pandas as pd
import pytest

REQUIRED = os.environ.get("TESSAVON_BROWSER_TESTS") == "1"
if REQUIRED:
    from playwright import sync_api
else:
    for _module in ("starlette", "python_multipart", "uvicorn", "httpx"):
        pytest.importorskip(_module)
    sync_api = pytest.importorskip("playwright.sync_api")

import tessavon  # noqa: E402

CHROMIUM = (
    os.environ.get("TESSAVON_CHROMIUM")
    or shutil.which("chromium")
    or shutil.which("chromium-browser")
)
if not CHROMIUM:
    if REQUIRED:
        raise RuntimeError("no chromium: apt-get install chromium")
    pytest.skip("no chromium (apt-get install chromium)", allow_module_level=True)


@pytest.fixture(scope="module")
def shots(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """Where the screenshots go: TESSAVON_SCREENSHOTS, else a temporary folder."""
    folder = os.environ.get("TESSAVON_SCREENSHOTS")
    path = Path(folder) if folder else tmp_path_factory.mktemp("screenshots")
    path.mkdir(parents=True, exist_ok=True)
    return path


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture(scope="module")
def server() -> Iterator[str]:
    port = _free_port()
    process = subprocess.Popen(
        [sys.executable, "-m", "tessavon", "serve", "--port", str(port)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    url = f"http://127.0.0.1:{port}"
    try:
        for _ in range(200):
            try:
                with urllib.request.urlopen(url + "/api/health", timeout=1) as r:
                    if r.status == 200:
                        break
            except (urllib.error.URLError, ConnectionError):
                time.sleep(0.1)
        else:
            process.kill()
            pytest.fail("the server did not start: " + process.communicate()[1])
        yield url
    finally:
        process.terminate()
        try:
            _, err = process.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            _, err = process.communicate()
            pytest.fail("the server did not stop within 20 s of SIGTERM")
        assert "Traceback" not in err, err


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    with sync_api.sync_playwright() as p:
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        yield b
        b.close()


@pytest.fixture
def page(browser: Any, server: str) -> Iterator[Any]:
    context = browser.new_context(viewport={"width": 1280, "height": 900}, accept_downloads=True)
    pg = context.new_page()
    pg.errors: List[str] = []  # type: ignore[misc]
    pg.requests: List[str] = []  # type: ignore[misc]
    pg.on("console", lambda m: pg.errors.append(m.text) if m.type == "error" else None)
    pg.on("pageerror", lambda e: pg.errors.append(str(e)))
    pg.on("request", lambda r: pg.requests.append(r.url))
    pg.goto(server + "/")
    pg.wait_for_selector("body[data-ready]")
    yield pg
    context.close()


def _table(pg: Any) -> pd.DataFrame:
    cells = pg.eval_on_selector_all(
        "[data-testid=indicator-table] tbody td",
        "cells => cells.map(c => [c.parentElement.dataset.year, c.dataset.column, "
        "c.dataset.value])",
    )
    rows: Dict[int, Dict[str, float]] = {}
    for year, column, value in cells:
        rows.setdefault(int(year), {})[column] = float(value) if value != "" else np.nan
    return pd.DataFrame.from_dict(rows, orient="index")


def test_page_loads_clean_and_stays_on_the_machine(page: Any, server: str) -> None:
    assert page.get_by_test_id("country-summary").inner_text().count("1970")
    page.get_by_test_id("run").click()
    page.wait_for_selector("[data-testid=figure-plhiv] svg")
    for column in (
        "plhiv",
        "new_infections",
        "hiv_deaths",
        "prevalence_15_49",
        "incidence_15_49",
        "art_coverage_15plus",
    ):
        assert page.get_by_test_id(f"figure-{column}").is_visible()
    assert page.errors == []
    assert page.requests and all(
        u.startswith(server + "/") or u.startswith("data:") for u in page.requests
    ), page.requests


def test_edited_scenario_shows_the_package_table(page: Any, shots: Path) -> None:
    page.get_by_test_id("add-scenario").click()
    page.get_by_test_id("scenario-name-1").fill("Treatment 95 % by 2027")
    page.get_by_test_id("scenario-name-1").dispatch_event("change")
    page.get_by_test_id("change-kind-1-1").select_option("art_coverage")
    page.get_by_test_id("change-from-1-1").fill("2022")
    page.get_by_test_id("change-from-1-1").dispatch_event("change")
    page.get_by_test_id("change-by-1-1").fill("2027")
    page.get_by_test_id("change-by-1-1").dispatch_event("change")
    page.get_by_test_id("change-value-1-1").fill("0.95")
    page.get_by_test_id("change-value-1-1").dispatch_event("change")
    # One year of the table edited by hand.
    cell = page.locator("[data-testid=year-table-1-1] input[data-year='2030']")
    cell.fill("0.97")
    cell.dispatch_event("change")
    page.get_by_test_id("run").click()
    page.wait_for_selector("[data-testid=indicator-table][data-scenario='Treatment 95 % by 2027']")
    shown = _table(page)

    inputs = tessavon.example_inputs()
    start = float(inputs["adults_on_art"].sel(year=2022).mean())
    for year in range(2022, 2031):
        value = (
            0.97
            if year == 2030
            else (0.95 if year >= 2027 else start + (0.95 - start) * (year - 2022) / 5)
        )
        inputs["adults_on_art"].loc[{"year": year}] = value
        inputs["adults_on_art_is_percent"].loc[{"year": year}] = 1
    expected = tessavon.indicators(tessavon.project(inputs))
    pd.testing.assert_frame_equal(
        shown[expected.columns], expected, check_names=False, check_index_type=False, rtol=0, atol=0
    )
    averted = float(page.locator("[data-testid=differences] td").first.get_attribute("data-value"))
    base = tessavon.indicators(tessavon.project(tessavon.example_inputs()))
    assert averted == pytest.approx(float((base.new_infections - expected.new_infections).sum()))
    page.locator("#figures").screenshot(path=str(shots / "results.png"))
    page.get_by_test_id("scenario-1").screenshot(path=str(shots / "scenario.png"))

    # The downloads are what the package writes.
    with page.expect_download() as info:
        page.get_by_test_id("download-indicators").click()
    assert Path(info.value.path()).read_text() == expected.to_csv()
    with page.expect_download() as info:
        page.get_by_test_id("download-results").click()
    import xarray as xr

    written = str(Path(info.value.path()).parent / "package.nc")
    tessavon.project(inputs).to_netcdf(written)
    with xr.open_dataset(info.value.path()) as got, xr.open_dataset(written) as want:
        xr.testing.assert_identical(got.load(), want.load())
    with page.expect_download() as info:
        page.get_by_test_id("download-figure").click()
    assert Path(info.value.path()).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with page.expect_download() as info:
        page.get_by_test_id("download-script").click()
    script = Path(info.value.path())
    run = subprocess.run(
        [sys.executable, str(script)],
        cwd=script.parent,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert (script.parent / "indicators.csv").read_text() == expected.to_csv()
    assert page.errors == []


@pytest.mark.parametrize(
    "content, words",
    [
        (b"not a netcdf file at all", "not a readable NetCDF file"),
        (b"", "the file is empty"),
        (64 * 2**20 + 1, "the upload is larger than the limit of 64 MB"),
        ("results", "country.nc: a results file (as tessavon project --out writes), not inputs"),
    ],
    ids=["garbage", "empty", "too large", "results"],
)
def test_bad_upload_shows_its_message(
    page: Any, tmp_path: Path, shots: Path, content: Any, words: str
) -> None:
    path = tmp_path / "country.nc"
    if isinstance(content, int):
        with open(path, "wb") as handle:  # sparse: as large as the limit, and no more
            handle.truncate(content)
    elif content == "results":
        tessavon.project(tessavon.example_inputs()).to_netcdf(path)
    else:
        path.write_bytes(content)
    page.get_by_test_id("upload").set_input_files(str(path))
    error = page.get_by_test_id("error-message")
    error.wait_for(state="visible")
    assert words in error.inner_text()
    assert "Traceback" not in page.content()
    if content == "results":
        page.locator("#error").screenshot(path=str(shots / "bad_upload.png"))


def _fill(page: Any, handle: str, value: str) -> None:
    page.get_by_test_id(handle).fill(value)
    page.get_by_test_id(handle).dispatch_event("change")


@pytest.mark.parametrize(
    "kind, target, check",
    [
        (
            "art_count",
            "500000",
            lambda c: (
                c["adults_on_art"]["2030"] == 500000 and c["adults_on_art_is_percent"]["2030"] == 0
            ),
        ),
        (
            "child_share",
            "0.95",
            lambda c: c["hc_art_val"]["2028"][0] == 0.95 and c["hc_art_isperc"]["2028"] == 1,
        ),
        (
            "pmtct_percent",
            "98",
            lambda c: (
                sum(c["PMTCT"]["2030"]) == pytest.approx(98)
                and c["PMTCT_input_is_percent"]["2030"] == 1
            ),
        ),
        (
            "incidence_multiplier",
            "0.5",
            lambda c: (
                c["total_rate"]["2030"]
                == float(tessavon.example_inputs()["total_rate"].sel(year=2030)) * 0.5
            ),
        ),
        ("other", "0.7", lambda c: c["ctx_val"]["2030"] == 0.7 and "2024" not in c["ctx_val"]),
        (
            "transmission_rate",
            "0.4",
            lambda c: (
                c["transmission_rate"]["2028"] == 0.4
                and c["transmission_rate"]["2026"] == pytest.approx(0.4 / 3)
            ),
        ),
    ],
)
def test_each_kind_of_change_projects_as_the_package(
    page: Any, kind: str, target: str, check: Any
) -> None:
    page.get_by_test_id("add-scenario").click()
    page.get_by_test_id("change-kind-1-1").select_option(kind)
    if kind == "other":
        page.get_by_test_id("change-field-1-1").select_option("ctx_val")
    _fill(page, "change-from-1-1", "2025")
    if kind != "other":
        _fill(page, "change-by-1-1", "2028")
    _fill(page, "change-value-1-1", target)
    with page.expect_request("**/api/project") as sent:
        page.get_by_test_id("run").click()
    page.wait_for_selector("[data-testid=indicator-table][data-scenario='Scenario 1']")
    changes = sent.value.post_data_json["scenarios"][1]["changes"]
    assert check(changes), changes
    inputs = tessavon.example_inputs()
    for name, by_year in changes.items():
        for year, value in by_year.items():
            inputs[name].loc[{"year": int(year)}] = np.array(value)
    expected = tessavon.indicators(tessavon.project(inputs))
    pd.testing.assert_frame_equal(
        _table(page)[expected.columns],
        expected,
        check_names=False,
        check_index_type=False,
        rtol=0,
        atol=0,
    )
    assert page.errors == []


def test_impossible_coverage_shows_its_message(page: Any) -> None:
    page.get_by_test_id("add-scenario").click()
    for handle, value in (("change-from-1-1", "2025"), ("change-value-1-1", "3")):
        page.get_by_test_id(handle).fill(value)
        page.get_by_test_id(handle).dispatch_event("change")
    page.get_by_test_id("run").click()
    error = page.get_by_test_id("error-message")
    error.wait_for(state="visible")
    assert "Scenario 1: Art.adults_on_art" in error.inner_text()
    assert "is 3.0" in error.inner_text()
    # The server goes on: the base alone runs.
    page.get_by_test_id("remove-scenario-1").click()
    page.get_by_test_id("run").click()
    sync_api.expect(page.get_by_test_id("status")).to_contain_text("Done")
    assert error.is_hidden()


def test_uploaded_country_and_a_fit(page: Any, tmp_path: Path, shots: Path) -> None:
    inputs = tessavon.example_inputs()
    inputs["total_rate"] = inputs["total_rate"] * 0.9
    path = tmp_path / "my_country.nc"
    inputs.to_netcdf(path)
    page.get_by_test_id("upload").set_input_files(str(path))
    sync_api.expect(page.get_by_test_id("status")).to_contain_text("Loaded my_country.nc")
    assert "my_country.nc" in page.get_by_test_id("country-summary").inner_text()
    page.locator("#country").screenshot(path=str(shots / "country.png"))
    table = tessavon.indicators(tessavon.project(inputs))
    data = pd.DataFrame(
        {
            "year": [1995, 2005, 2015],
            "n": [4000, 4000, 4000],
            "prevalence": table.prevalence_15_49.loc[[1995, 2005, 2015]].values,
        }
    )
    csv = tmp_path / "surveys.csv"
    data.to_csv(csv, index=False)
    page.get_by_test_id("fit-file").set_input_files(str(csv))
    page.get_by_test_id("fit-draws").fill("100")
    page.get_by_test_id("fit-run").click()
    page.wait_for_selector("[data-testid=fit-summary]:not([hidden])", timeout=120_000)
    page.wait_for_selector("[data-testid=figure-plhiv] polygon", timeout=60_000)
    assert page.locator("[data-testid=figure-fit-1] circle").count() == 3
    page.locator("#fit-figures").screenshot(path=str(shots / "fit_data.png"))
    page.locator("#figures").screenshot(path=str(shots / "fit.png"))
    assert page.errors == []


def test_a_running_fit_is_cancelled_from_the_page(page: Any, tmp_path: Path) -> None:
    csv = tmp_path / "surveys.csv"
    csv.write_text("year,prevalence,n\n1990,0.08,3000\n2000,0.15,5000\n2010,0.11,4000\n")
    page.get_by_test_id("fit-file").set_input_files(str(csv))
    page.get_by_test_id("fit-draws").fill("2000")
    with page.expect_response("**/api/fit") as started:
        page.get_by_test_id("fit-run").click()
    key = started.value.json()["id"]
    with page.expect_response(f"**/api/fit/{key}") as cancelled:
        page.get_by_test_id("fit-cancel").click()
    assert cancelled.value.request.method == "DELETE" or cancelled.value.json()["status"] in (
        "cancelled",
        "running",
        "waiting",
    )
    sync_api.expect(page.get_by_test_id("fit-status")).to_have_text("Cancelled.")
    sync_api.expect(page.get_by_test_id("fit-run")).to_be_enabled()
    state = page.request.get(page.url + f"api/fit/{key}").json()
    assert state["status"] == "cancelled"
    assert page.errors == []


def test_sixteen_clients_at_once(server: str) -> None:
    """16 clients, each with its own session, projecting a base and two scenarios 8 times."""
    body = json.dumps(
        {
            "inputs": "example",
            "scenarios": [
                {"name": "Base", "changes": {}},
                {
                    "name": "ART 90",
                    "changes": {"adults_on_art": {str(y): 0.9 for y in range(2025, 2031)}},
                },
                {"name": "Incidence", "changes": {"total_rate": {"2030": 0.001}}},
            ],
        }
    ).encode()
    single = json.dumps(
        {
            "inputs": "example",
            "scenarios": [{"name": "ART 90", "changes": {"adults_on_art": {"2030": 0.9}}}],
        }
    ).encode()
    host, port = server.rsplit("/", 1)[-1].split(":")
    latencies: List[float] = []
    failures: List[str] = []
    lock = threading.Lock()

    def client(k: int) -> None:
        connection = HTTPConnection(host, int(port), timeout=60)
        cookie = None
        try:
            for i in range(8):
                payload = single if i % 2 else body
                headers = {"content-type": "application/json"}
                if cookie:
                    headers["cookie"] = cookie
                start = time.perf_counter()
                connection.request("POST", "/api/project", payload, headers)
                response = connection.getresponse()
                text = response.read()
                elapsed = time.perf_counter() - start
                cookie = cookie or (response.getheader("set-cookie") or "").split(";")[0]
                with lock:
                    if response.status != 200:
                        failures.append(f"{response.status} {text[:200]!r}")
                    elif i % 2:
                        latencies.append(elapsed)
        except Exception as error:
            with lock:
                failures.append(repr(error))
        finally:
            connection.close()

    # The same request alone first, for comparison.
    alone = []
    connection = HTTPConnection(host, int(port), timeout=60)
    for _ in range(20):
        start = time.perf_counter()
        connection.request("POST", "/api/project", single, {"content-type": "application/json"})
        response = connection.getresponse()
        response.read()
        alone.append(time.perf_counter() - start)
        assert response.status == 200
    connection.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(16)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    total = time.perf_counter() - start
    assert not failures, failures[:3]
    median = statistics.median(latencies)
    p95 = float(np.percentile(latencies, 95))
    print(
        f"\none-scenario request under 16 clients: median {1000 * median:.1f} ms, "
        f"p95 {1000 * p95:.1f} ms ({len(latencies)} requests; all {16 * 8} in "
        f"{total:.1f} s); alone: median {1000 * statistics.median(alone):.1f} ms"
    )
    with urllib.request.urlopen(server + "/api/health", timeout=5) as r:
        assert r.status == 200


def test_concurrent_uploads_and_downloads(server: str, tmp_path: Path) -> None:
    """8 clients at once each upload a country of their own, project it and download its
    results: each gets its own numbers, and the server survives the file libraries, which
    are not safe to enter from two threads (the test's own files are made and read
    outside the threads for that reason)."""
    from concurrent.futures import ThreadPoolExecutor

    import httpx
    import xarray as xr

    countries = []
    for k in range(8):
        inputs = tessavon.example_inputs()
        inputs["total_rate"] = inputs["total_rate"] * (0.8 + 0.05 * k)
        inputs.to_netcdf(tmp_path / f"c{k}.nc")
        countries.append(inputs)

    def client(k: int) -> Any:
        with httpx.Client(base_url=server, timeout=120) as c:
            content = (tmp_path / f"c{k}.nc").read_bytes()
            key = (
                c.post("/api/inputs", files={"file": (f"c{k}.nc", content)})
                .raise_for_status()
                .json()["id"]
            )
            run = (
                c.post("/api/project", json={"inputs": key, "scenarios": [{"name": "Base"}]})
                .raise_for_status()
                .json()
            )
            got = c.get(f"/api/runs/{run['run']}/results.nc").raise_for_status().content
            return key, run, got

    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(client, range(8)))
    assert len({key for key, _, _ in answers}) == 8
    for k, (_, run, got) in enumerate(answers):
        expected = tessavon.indicators(tessavon.project(countries[k]))
        assert run["scenarios"][0]["indicators"]["plhiv"] == expected.plhiv.tolist()
        (tmp_path / f"r{k}.nc").write_bytes(got)
        with xr.open_dataset(tmp_path / f"r{k}.nc") as results:
            pd.testing.assert_frame_equal(tessavon.indicators(results.load()), expected)
