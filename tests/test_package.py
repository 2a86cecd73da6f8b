"""The package as users meet it: the README's quick start, types for mypy, stubs."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tessavon
from conftest import ROOT


def readme_usage_blocks():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    usage = text[text.index("\n## Usage"):]
    usage = usage[:usage.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", usage, flags=re.S)


def test_readme_usage_runs_as_it_stands(tmp_path, monkeypatch):
    blocks = readme_usage_blocks()
    assert len(blocks) >= 2
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)


def run_mypy(tmp_path, source):
    script = tmp_path / "user_script.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), str(script)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)


USER_SCRIPT = """\
import numpy as np
import numpy.typing as npt
import pandas as pd
import xarray as xr

import tessavon

ds: xr.Dataset = tessavon.example_inputs()
pars: tessavon.Parameters = tessavon.build_parameters(ds, years=range(1970, 2031))
out = tessavon.run_model_cpp(pars, 61, [0, 60])
pop: npt.NDArray[np.float64] = out["p_total_pop"]
dt: float = pars.base.options.dt
field: tessavon.fields.Field = tessavon.fields.INPUTS[0]
results: xr.Dataset = tessavon.project(ds, save=[2000, 2030])
table: pd.DataFrame = tessavon.indicators(results)
"""


def test_mypy_finds_the_types(tmp_path):
    pytest.importorskip("mypy")
    good = run_mypy(tmp_path, USER_SCRIPT)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = run_mypy(tmp_path, USER_SCRIPT + "wrong: int = tessavon.run_model_cpp(pars, '61', [0])\n")
    assert bad.returncode == 1
    assert 'Argument 2 to "run_model_cpp" has incompatible type "str"' in bad.stdout
    assert "Incompatible types in assignment" in bad.stdout


def test_stubtest_is_clean_apart_from_the_allowlist(tmp_path):
    pytest.importorskip("mypy")
    result = subprocess.run(
        # Some entries are needed on one interpreter only (typing's aliases on 3.9).
        [sys.executable, "-m", "mypy.stubtest", "tessavon", "--ignore-unused-allowlist",
         "--allowlist", os.path.join(ROOT, "tests", "stubtest_allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


def test_everything_of_the_extension_is_importable_from_the_package():
    core = [name for name in dir(tessavon._core) if not name.startswith("_")]
    assert core and all(getattr(tessavon, name) is getattr(tessavon._core, name)
                        for name in core)
    assert set(tessavon.__all__) >= set(core)


def test_readme_images_and_metadata_point_inside_the_clone():
    # A clone is read offline and on hosts of its own: the figure must come with it, and the
    # metadata names no address of a host the project does not have.
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        images = re.findall(r"!\[[^\]]*\]\(([^)\s]+)\)", readme.read())
    assert images
    for target in images:
        assert "://" not in target, target
        assert os.path.isfile(os.path.join(ROOT, target)), target
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as metadata:
        assert "://" not in "".join(line for line in metadata if not line.lstrip().startswith("#"))
