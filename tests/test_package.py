"""The package as users meet it: the README's quick start, types for mypy, stubs; the
layout of its modules."""

import ast
import importlib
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
    usage = text[text.index("\n## Usage") :]
    usage = usage[: usage.index("\n## ", 1)]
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
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(script),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )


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
field: tessavon.fields.Input = tessavon.fields.INPUTS[0]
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
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "tessavon",
            "--ignore-unused-allowlist",
            "--allowlist",
            os.path.join(ROOT, "tests", "stubtest_allowlist.txt"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-2000:]


def test_everything_of_the_extension_is_importable_from_the_package():
    core = [name for name in dir(tessavon._core) if not name.startswith("_")]
    assert core and all(getattr(tessavon, name) is getattr(tessavon._core, name) for name in core)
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


def test_dir_shows_the_public_names():
    assert dir(tessavon) == sorted(tessavon.__all__)
    assert tessavon.INDICATORS is importlib.import_module("tessavon.indicators").INDICATORS


def _negative_rate(ds):
    ds["total_rate"] = ds["total_rate"] * 0 - 0.01


def _renamed_dimension(ds):
    ds["base_pop"] = ds["base_pop"].rename(sex="gender")


@pytest.mark.parametrize(
    "change, match",
    [
        (_negative_rate, r"Incidence\.total_rate\[1\] \(year=1971\) is -0.01"),  # a rule
        (_renamed_dimension, r"Demography\.base_pop has dimensions \(age, gender\)"),
    ],
)
def test_a_refused_input_is_an_input_error_and_still_a_value_error(change, match):
    ds = tessavon.example_inputs()
    change(ds)
    with pytest.raises(tessavon.InputError, match=match) as refused:
        tessavon.build_parameters(ds)
    assert isinstance(refused.value, ValueError)
    with pytest.raises(tessavon.InputError, match="checks is 'loud'"):
        tessavon.project(tessavon.example_inputs(), checks="loud")


@pytest.mark.parametrize(
    "module, old, new",
    [
        ("tessavon", "Parameter", "Prior"),
        ("tessavon.curves", "Parameter", "Prior"),
        ("tessavon.fit", "Incidence", "CurveChoice"),
    ],
)
def test_old_names_stay_for_a_release_with_a_warning(module, old, new):
    mod = importlib.import_module(module)
    with pytest.warns(DeprecationWarning, match=f"{module}.{old} is deprecated; use "):
        assert getattr(mod, old) is getattr(mod, new)
    with pytest.raises(AttributeError):
        mod.no_such_name  # noqa: B018


@pytest.mark.parametrize("name", ["InputError", "InputWarning", "ResultWarning", "FitWarning"])
def test_errors_and_warnings_live_in_one_module_and_where_they_were(name):
    # tessavon.fit is the function; the module is reached by its full name.
    cls = getattr(tessavon.exceptions, name)
    assert getattr(tessavon, name) is cls
    where = {"InputWarning": "inputs", "ResultWarning": "result_checks", "FitWarning": "fit"}
    if name in where:
        assert getattr(importlib.import_module(f"tessavon.{where[name]}"), name) is cls


def test_old_module_and_function_names_warn():
    import warnings

    from tessavon import example

    with pytest.warns(DeprecationWarning, match="tessavon.checks is deprecated"):
        from tessavon.checks import find_impossible
    assert find_impossible is importlib.import_module("tessavon.result_checks").find_impossible
    with pytest.warns(DeprecationWarning, match="example.build_parameters is deprecated"):
        assert example.build_parameters is example.example_parameters
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        importlib.import_module("tessavon.checks")  # importing alone is silent


# ---------------------------------------------------------------------------------------
# The modules' layout

PACKAGE = os.path.join(ROOT, "src", "tessavon")


def package_imports():
    """Each module of the package and the package modules it imports anywhere: at the top,
    within a function or for type checking alone."""
    modules = {name[:-3] for name in os.listdir(PACKAGE) if name.endswith(".py")}
    graph = {}
    for module in modules:
        with open(os.path.join(PACKAGE, module + ".py"), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.module == "tessavon":
                found.update(
                    a.name if a.name in modules else "__init__"
                    for a in node.names
                    if a.name != "_core"
                )
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("tessavon."):
                found.add(node.module.split(".")[1])
            elif isinstance(node, ast.Import):
                found.update(
                    "__init__" if a.name == "tessavon" else a.name.split(".")[1]
                    for a in node.names
                    if a.name.split(".")[0] == "tessavon"
                )
        graph[module] = (found & modules) - {module}
    return graph


def test_no_module_imports_itself_through_others():
    graph = package_imports()
    assert "results" in graph["many"] and "fields" in graph["align"]  # the graph is read
    # Every module's imports followed to their end: none comes back to the module.
    for start in graph:
        seen, todo = set(), list(graph[start] - {"__init__"} if start != "__init__" else [])
        while todo:
            module = todo.pop()
            assert module != start, f"{start} imports itself through {sorted(seen)}"
            if module not in seen:
                seen.add(module)
                todo.extend(graph[module])


PRIVATE_XARRAY = re.compile(
    r"\._construct_direct\b|\._replace\(|\bfastpath\s*=|"
    r"\bxarray\.core\b|\bxr\.core\b"
)


def test_xarrays_private_api_is_used_in_one_module_only():
    users = []
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py"):
            with open(os.path.join(PACKAGE, name), encoding="utf-8") as f:
                if PRIVATE_XARRAY.search(f.read()):
                    users.append(name)
    assert users == ["_fast.py"]
