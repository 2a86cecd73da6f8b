"""The explorer's JSON API (`tessavon serve`), without a browser: sessions, uploads,
scenarios against the package's own numbers, refusals and fits."""

from __future__ import annotations

import math
import os
import time
from pathlib import Path
from typing import Any, Dict, Iterator

import numpy as np
import pandas as pd
import pytest

for _module in ("starlette", "python_multipart", "uvicorn", "httpx"):  # the web extra
    pytest.importorskip(_module)

from starlette.testclient import TestClient  # noqa: E402

import tessavon  # noqa: E402
from tessavon.web import Limits, Settings, create_app  # noqa: E402


@pytest.fixture(scope="module")
def app() -> Any:
    return create_app(Settings(limits=Limits(upload_bytes=8 * 2**20)))


@pytest.fixture
def client(app: Any) -> Iterator[TestClient]:
    with TestClient(app, base_url="http://127.0.0.1") as c:
        yield c


def _project(client: TestClient, scenarios: Any, inputs: str = "example", **extra: Any) -> Any:
    return client.post("/api/project", json={"inputs": inputs, "scenarios": scenarios, **extra})


def _same(got: Dict[str, Any], table: pd.DataFrame) -> None:
    assert list(got) == list(table.columns)
    for column, values in got.items():
        want = [None if math.isnan(v) else v for v in table[column].to_numpy()]
        assert values == want, column


def test_scenarios_equal_the_package(client: TestClient) -> None:
    changes = {
        "adults_on_art": {"2025": [0.9, 0.95], "2030": 0.97},
        "total_rate": {str(y): 0.002 for y in range(2026, 2031)},
        "hc_art_val": {"2030": [0.9, 0, 0, 0]},
    }
    r = _project(client, [{"name": "Base", "changes": {}}, {"name": "Both", "changes": changes}])
    assert r.status_code == 200, r.text
    body = r.json()
    inputs = tessavon.example_inputs()
    assert body["years"] == list(range(1970, 2031))
    _same(body["scenarios"][0]["indicators"], tessavon.indicators(tessavon.project(inputs)))
    inputs["adults_on_art"].loc[{"year": 2025}] = np.array([0.9, 0.95])
    inputs["adults_on_art"].loc[{"year": 2030}] = 0.97
    inputs["total_rate"].loc[{"year": slice(2026, 2030)}] = 0.002
    inputs["hc_art_val"].loc[{"year": 2030}] = np.array([0.9, 0, 0, 0])
    table = tessavon.indicators(tessavon.project(inputs))
    _same(body["scenarios"][1]["indicators"], table)
    base = tessavon.indicators(tessavon.project(tessavon.example_inputs()))
    assert body["scenarios"][1]["infections_averted"] == pytest.approx(
        float((base.new_infections - table.new_infections).sum())
    )
    assert body["scenarios"][0]["infections_averted"] == 0


def test_field_without_year_takes_a_value(client: TestClient) -> None:
    r = _project(
        client, [{"name": "s", "changes": {"initiation_mortality_weight": {"value": 0.2}}}]
    )
    assert r.status_code == 200, r.text
    inputs = tessavon.example_inputs()
    inputs["initiation_mortality_weight"][...] = 0.2
    _same(r.json()["scenarios"][0]["indicators"], tessavon.indicators(tessavon.project(inputs)))


@pytest.mark.parametrize(
    "scenarios, status, words",
    [
        (
            [{"name": "x", "changes": {"adults_on_art": {"2025": 3}}}],
            422,
            "x: Art.adults_on_art[0, 55] (sex=male, year=2025) is 3.0",
        ),
        (
            [{"name": "x", "changes": {"adults_on_ar": {"2025": 0.9}}}],
            400,
            "did you mean adults_on_art?",
        ),
        (
            [{"name": "x", "changes": {"total_rate": {"2090": 0.01}}}],
            400,
            "2090 is outside the inputs' years 1970-2030",
        ),
        ([{"name": "x", "changes": {"total_rate": {"next": 0.01}}}], 400, "is not a year"),
        ([{"name": "x", "changes": {"adults_on_art": {"2025": [1, 2, 3]}}}], 400, "shape [2]"),
        ([{"name": "x", "changes": {"adults_on_art": {"2025": "lots"}}}], 400, "takes numbers"),
        (
            [{"name": "x", "changes": {"adults_on_art_is_percent": {"2025": 0.5}}}],
            400,
            "whole numbers",
        ),
        (
            [{"name": "x", "changes": {"initiation_mortality_weight": {"2025": 0.5}}}],
            400,
            "no year dimension",
        ),
        ([{"name": "a"}, {"name": "a"}], 400, "two scenarios are named 'a'"),
        ([{"name": f"s{i}"} for i in range(12)], 413, "at most 11"),
        ([], 400, "at least one"),
    ],
)
def test_bad_scenarios_are_refused_in_words(
    client: TestClient, scenarios: Any, status: int, words: str
) -> None:
    r = _project(client, scenarios)
    assert r.status_code == status, r.text
    assert words in r.json()["error"]
    assert client.get("/api/health").status_code == 200


def test_non_finite_json_is_refused(client: TestClient) -> None:
    r = client.post(
        "/api/project",
        content=b'{"inputs": "example", "scenarios": [{"name": '
        b'"x", "changes": {"total_rate": {"2025": NaN}}}]}',
        headers={"content-type": "application/json"},
    )
    assert r.status_code == 400 and "NaN is not a number" in r.json()["error"]


def _upload(client: TestClient, path: Path, name: str = "country.nc") -> Any:
    with open(path, "rb") as handle:
        return client.post("/api/inputs", files={"file": (name, handle)})


def test_upload_projects_like_the_file(client: TestClient, tmp_path: Path) -> None:
    inputs = tessavon.example_inputs()
    inputs["total_rate"] = inputs["total_rate"] * 0.7
    inputs["spare"] = inputs["total_rate"]  # not an input field: a warning, by name
    path = tmp_path / "mine.nc"
    inputs.to_netcdf(path)
    r = _upload(client, path, "mine.nc")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["name"] == "mine.nc" and body["summary"]["first_year"] == 1970
    assert any("spare" in w for w in body["warnings"])
    assert client.get(f"/api/inputs/{body['id']}").json()["id"] == body["id"]
    got = _project(client, [{"name": "Base"}], inputs=body["id"]).json()
    _same(
        got["scenarios"][0]["indicators"],
        tessavon.indicators(tessavon.project(inputs.drop_vars("spare"))),
    )
    # Another session cannot see it, even with its id (a second client of the running app).
    other = TestClient(client.app, base_url="http://127.0.0.1")
    r = _project(other, [{"name": "Base"}], inputs=body["id"])
    assert r.status_code == 404 and "no inputs" in r.json()["error"]
    assert other.get(f"/api/inputs/{body['id']}").status_code == 404
    assert other.delete(f"/api/inputs/{body['id']}").status_code == 404
    for path in ("indicators.csv", "results.nc", "figure.png", "script.py"):
        assert other.get(f"/api/runs/{got['run']}/{path}").status_code == 404
    assert client.get(f"/api/runs/{got['run']}/indicators.csv").status_code == 200


def _bad_files(tmp_path: Path) -> Dict[str, Path]:
    files = {}
    files["garbage"] = tmp_path / "garbage.nc"
    files["garbage"].write_bytes(b"\x89HDF\r\n" + os.urandom(2000))
    inputs = tessavon.example_inputs()
    results = tessavon.project(inputs)
    files["results"] = tmp_path / "results.nc"
    results.to_netcdf(files["results"])
    nan = inputs.copy()
    nan["total_rate"] = nan["total_rate"].where(nan.year != 1990)
    files["nan"] = tmp_path / "nan.nc"
    nan.to_netcdf(files["nan"])
    files["no_years"] = tmp_path / "no_years.nc"
    inputs.drop_vars("year").to_netcdf(files["no_years"])
    files["empty"] = tmp_path / "empty.nc"
    files["empty"].write_bytes(b"")
    return files


@pytest.mark.parametrize(
    "kind, status, words",
    [
        ("garbage", 422, "garbage.nc: not a readable NetCDF file"),
        ("results", 422, "a results file (as tessavon project --out writes), not inputs"),
        ("nan", 422, "Incidence.total_rate[20] (year=1990) is nan"),
        ("no_years", 422, "the inputs have no year coordinate"),
        ("empty", 422, "the file is empty"),
    ],
)
def test_bad_uploads_are_refused_in_words(
    client: TestClient, tmp_path: Path, kind: str, status: int, words: str
) -> None:
    path = _bad_files(tmp_path)[kind]
    r = _upload(client, path, path.name)
    assert r.status_code == status, r.text
    assert words in r.json()["error"]
    assert "Traceback" not in r.text
    assert client.get("/api/health").status_code == 200


def test_oversized_upload_is_refused_while_streaming(client: TestClient) -> None:
    sent = {"bytes": 0}

    def body() -> Iterator[bytes]:  # no content-length: only the count while reading stops it
        yield b'--b\r\ncontent-disposition: form-data; name="file"; filename="big.nc"\r\n\r\n'
        for _ in range(64):
            sent["bytes"] += 2**20
            yield b"\0" * 2**20
        yield b"\r\n--b--\r\n"

    r = client.post(
        "/api/inputs", content=body(), headers={"content-type": "multipart/form-data; boundary=b"}
    )
    assert r.status_code == 413 and "larger than the limit of 8 MB" in r.json()["error"]
    big = b"\0" * (9 * 2**20)
    r = client.post("/api/inputs", files={"file": ("big.nc", big)})
    assert r.status_code == 413


def test_a_file_that_unpacks_too_large_is_refused_unread(tmp_path: Path) -> None:
    import netCDF4

    path = tmp_path / "bomb.nc"
    with netCDF4.Dataset(path, "w") as handle:  # 32 MB of zeros in a few kB
        handle.createDimension("year", 4 * 2**20)
        handle.createVariable("total_rate", "f8", ("year",), zlib=True)[:] = 0.0
    assert path.stat().st_size < 2**20
    app = create_app(Settings(limits=Limits(unpacked_bytes=16 * 2**20)))
    with TestClient(app, base_url="http://127.0.0.1") as c:
        r = _upload(c, path, "bomb.nc")
        assert r.status_code == 413, r.text
        assert "32 MB once unpacked; the explorer reads at most 16 MB" in r.json()["error"]


def test_uploads_are_private_and_removed(app: Any, tmp_path: Path) -> None:
    path = tmp_path / "c.nc"
    tessavon.example_inputs().to_netcdf(path)
    with TestClient(app, base_url="http://127.0.0.1") as c:
        key = _upload(c, path).json()["id"]
        explorer = app.state.explorer
        (session,) = [s for s in explorer.sessions.values() if key in s.uploads]
        folder = session.uploads[key].folder
        assert os.stat(explorer.root).st_mode & 0o777 == 0o700
        assert os.stat(session.folder).st_mode & 0o777 == 0o700
        assert os.stat(folder).st_mode & 0o777 == 0o700
        assert c.post("/api/session/end").status_code == 200
        assert not os.path.exists(folder)
        key = _upload(c, path).json()["id"]
        root = explorer.root
    assert not os.path.exists(root)  # the server stopped: every upload is gone


def test_idle_sessions_end(tmp_path: Path) -> None:
    app = create_app(Settings(session_seconds=5))
    path = tmp_path / "c.nc"
    tessavon.example_inputs().to_netcdf(path)
    with TestClient(app, base_url="http://127.0.0.1") as c:
        key = _upload(c, path).json()["id"]
        (session,) = app.state.explorer.sessions.values()
        folder = session.folder
        app.state.explorer.reap()
        assert os.path.exists(folder)
        session.seen -= 6  # idle longer than allowed
        app.state.explorer.reap()
        assert not os.path.exists(folder)
        assert _project(c, [{"name": "Base"}], inputs=key).status_code == 404


def test_downloads_are_what_the_package_writes(
    client: TestClient, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    changes = {"PMTCT": {"2030": [0, 0, 0, 0, 50, 40, 5]}}
    run = _project(client, [{"name": "Base"}, {"name": "Mothers 95", "changes": changes}]).json()[
        "run"
    ]
    inputs = tessavon.example_inputs()
    inputs["PMTCT"].loc[{"year": 2030}] = np.array([0, 0, 0, 0, 50, 40, 5.0])
    results = tessavon.project(inputs)
    csv = client.get(f"/api/runs/{run}/indicators.csv?scenario=1")
    assert csv.status_code == 200 and csv.text == tessavon.indicators(results).to_csv()
    assert "Mothers_95_indicators.csv" in csv.headers["content-disposition"]
    nc = client.get(f"/api/runs/{run}/results.nc?scenario=1")
    (tmp_path / "got.nc").write_bytes(nc.content)
    results.to_netcdf(tmp_path / "want.nc")
    import xarray as xr

    with xr.open_dataset(tmp_path / "got.nc") as got, xr.open_dataset(tmp_path / "want.nc") as want:
        xr.testing.assert_identical(got.load(), want.load())
    png = client.get(f"/api/runs/{run}/figure.png")
    assert png.status_code == 200 and png.content[:4] == b"\x89PNG"
    script = client.get(f"/api/runs/{run}/script.py?scenario=1").text
    monkeypatch.chdir(tmp_path)
    exec(compile(script, "script.py", "exec"), {})
    assert (tmp_path / "indicators.csv").read_text() == csv.text
    assert client.get(f"/api/runs/{run}/indicators.csv?scenario=2").status_code == 400
    assert client.get("/api/runs/nope/indicators.csv").status_code == 404


def test_other_requests_answer_in_json(client: TestClient) -> None:
    assert client.get("/api/nothing").json()["error"].startswith("no such page")
    assert client.put("/api/project").status_code == 405
    r = client.post("/api/project", content=b"{", headers={"content-type": "application/json"})
    assert r.status_code == 400 and "not JSON" in r.json()["error"]
    r = client.post("/api/project", content=b"x" * (2 * 2**20))
    assert r.status_code == 413
    r = client.post("/api/project", content=b"[" * 100_000)
    assert r.status_code == 400 and "nested too deeply" in r.json()["error"]
    r = client.post("/api/inputs", content=b"abc", headers={"content-type": "text/plain"})
    assert r.status_code == 415
    page = TestClient(client.app, base_url="http://127.0.0.1").get("/")
    assert "default-src 'self'" in page.headers["content-security-policy"]
    assert "tessavon_session" in page.headers["set-cookie"]
    assert "httponly" in page.headers["set-cookie"].lower()


def test_only_loopback_names_are_answered(app: Any) -> None:
    with TestClient(app, base_url="http://evil.example") as c:
        r = c.get("/api/health")
        assert r.status_code == 421 and "only to 127.0.0.1" in r.json()["error"]
    with TestClient(app, base_url="http://localhost:8050") as c:
        assert c.get("/api/health").status_code == 200


def _surveys() -> bytes:
    return (
        b"year,prevalence,n\n1990,0.084,3000\n2000,0.156,5000\n2010,0.114,4000\n2021,0.101,5000\n"
    )


def _wait(client: TestClient, key: str) -> Any:
    for _ in range(600):
        r = client.get(f"/api/fit/{key}")
        if r.json()["status"] not in ("waiting", "running"):
            return r
        time.sleep(0.1)
    raise AssertionError("the fit did not finish")


def test_fit_then_scenarios_over_its_draws(
    client: TestClient, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    r = client.post(
        "/api/fit", files={"file": ("s.csv", _surveys())}, data={"inputs": "example", "draws": "50"}
    )
    assert r.status_code == 202, r.text
    done = _wait(client, r.json()["id"])
    assert done.status_code == 200 and done.json()["status"] == "done", done.text
    assert "prevalence_15_49" in done.json()["bands"]
    out = _project(
        client,
        [{"name": "Base"}, {"name": "ART", "changes": {"adults_on_art": {"2030": 0.99}}}],
        fit=r.json()["id"],
    )
    assert out.status_code == 200, out.text
    band = out.json()["scenarios"][1]["bands"]["plhiv"]
    assert len(band) == 3 and all(lo <= mid <= hi for lo, mid, hi in zip(*band) if lo is not None)
    # The scenario's files and script start from the fitted incidence too.
    run = out.json()["run"]
    csv = client.get(f"/api/runs/{run}/indicators.csv?scenario=1").text
    script = client.get(f"/api/runs/{run}/script.py?scenario=1").text
    assert "The incidence fitted in the explorer" in script
    monkeypatch.chdir(tmp_path)
    exec(compile(script, "script.py", "exec"), {})
    assert (tmp_path / "indicators.csv").read_text() == csv
    assert (
        out.json()["scenarios"][0]["indicators"]
        != _project(client, [{"name": "Base"}]).json()["scenarios"][0]["indicators"]
    )


@pytest.mark.parametrize(
    "csv, status, words",
    [
        (b"year,prevalence,n\n2000,1.5,100\n", 422, "prevalence"),
        (b"year,prevalence,n\n2000,abc,100\n", 400, "not numbers"),
        (b"when,what\n1,2\n", 400, "lacks the columns prevalence, year"),
        (b"", 400, "not a readable CSV"),
    ],
)
def test_fit_to_nonsense_data_says_so(
    client: TestClient, csv: bytes, status: int, words: str
) -> None:
    r = client.post("/api/fit", files={"file": ("s.csv", csv)}, data={"inputs": "example"})
    if r.status_code == 202:
        r = _wait(client, r.json()["id"])
    assert r.status_code == status, r.text
    assert words in r.json()["error"]
    assert client.get("/api/health").status_code == 200


def test_a_fit_can_be_cancelled(client: TestClient) -> None:
    r = client.post(
        "/api/fit",
        files={"file": ("s.csv", _surveys())},
        data={"inputs": "example", "draws": "2000"},
    )
    key = r.json()["id"]
    # Meanwhile another session is served, and cannot see the fit.
    other = TestClient(client.app, base_url="http://127.0.0.1")
    start = time.perf_counter()
    assert _project(other, [{"name": "Base"}]).status_code == 200
    assert time.perf_counter() - start < 5
    assert other.get(f"/api/fit/{key}").status_code == 404
    assert other.delete(f"/api/fit/{key}").status_code == 404
    assert client.get(f"/api/fit/{key}").json()["status"] in ("waiting", "running")
    assert client.delete(f"/api/fit/{key}").json()["status"] == "cancelled"
    assert client.get(f"/api/fit/{key}").json()["status"] == "cancelled"
    r = client.post(
        "/api/fit",
        files={"file": ("s.csv", _surveys())},
        data={"inputs": "example", "draws": "5000"},
    )
    assert (
        r.status_code == 413 and "draws must be a whole number from 1 to 2000" in r.json()["error"]
    )


def test_inputs_given_to_the_server_are_offered(tmp_path: Path) -> None:
    inputs = tessavon.example_inputs()
    inputs["total_rate"] = inputs["total_rate"] * 1.1
    app = create_app(Settings(served=("mine.nc", inputs)))
    with TestClient(app, base_url="http://127.0.0.1") as c:
        shared = c.get("/api/limits").json()["shared_inputs"]
        assert {"id": "served", "name": "mine.nc"} in shared
        got = _project(c, [{"name": "Base"}], inputs="served").json()
    _same(got["scenarios"][0]["indicators"], tessavon.indicators(tessavon.project(inputs)))


def test_serve_says_where_it_listens_and_stops_clean() -> None:
    import subprocess
    import sys
    import urllib.request

    process = subprocess.Popen(
        [sys.executable, "-m", "tessavon", "serve", "--port", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = process.stdout.readline()  # type: ignore[union-attr]
        assert line.startswith("tessavon: the scenario explorer is at http://127.0.0.1:")
        url = line.split(" at ")[1].split()[0]
        for _ in range(100):
            try:
                with urllib.request.urlopen(url + "api/health", timeout=2) as r:
                    assert r.status == 200
                    break
            except OSError:
                time.sleep(0.1)
        else:
            raise AssertionError("no answer from " + url)
    finally:
        process.terminate()
        out, err = process.communicate(timeout=30)
    assert "stopped; every upload was removed" in out
    assert "Traceback" not in err


@pytest.mark.parametrize(
    "args, words",
    [
        (["serve", "/no/such/file.nc"], "/no/such/file.nc: no such file"),
        (["serve", "--port", "70000"], "--port is 70000; it must be from 0 to 65535"),
        (["serve", "--max-upload-mb", "0"], "--max-upload-mb is 0; it must be above 0"),
        (
            ["serve", "--host", "no.such.host.invalid"],
            "--host no.such.host.invalid: not an address",
        ),
    ],
)
def test_serve_refuses_in_one_line(
    capsys: pytest.CaptureFixture[str], args: Any, words: str
) -> None:
    from tessavon.cli import main

    assert main(args) == 2
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1


def test_serve_refuses_a_port_in_use(capsys: pytest.CaptureFixture[str]) -> None:
    import socket

    from tessavon.cli import main

    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        assert main(["serve", "--port", str(port)]) == 2
    assert f"port {port} on 127.0.0.1 is in use" in capsys.readouterr().err


def test_serve_refuses_a_bad_inputs_file(
    tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    from tessavon.cli import main

    path = tmp_path / "results.nc"
    tessavon.project(tessavon.example_inputs()).to_netcdf(path)
    assert main(["serve", str(path)]) == 2
    assert (
        "a results file (as tessavon project --out writes), not inputs" in capsys.readouterr().err
    )
