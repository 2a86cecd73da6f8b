"""The package on more than one interpreter: the version checks, and the same bits from each
interpreter's build."""

import ast
import glob
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tessavon
from conftest import ROOT
from tessavon import example

BUILT_FOR = "{}.{}".format(*sys.version_info[:2])

# Projects the example country from saved inputs (numpy's own functions may round differently
# from one release to the next, so the inputs are built once) and saves every field.
PROJECT = """
import sys
import numpy as np
from tessavon import example
import tessavon
with np.load(sys.argv[1]) as saved:
    inputs = {name: saved[name] for name in saved.files}
pars = example.example_parameters(inputs)
np.savez(sys.argv[2], **tessavon.run_model_cpp(pars, 61, list(range(0, 61, 5))))
"""


def pyenv_interpreters():
    """(version, path) of pyenv's supported CPython interpreters other than the running one,
    oldest first."""
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    except FileNotFoundError:
        return []
    found = {}
    for path in glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3.*")):
        version = re.search(r"python(3\.\d+)$", path)
        if version and version.group(1) != BUILT_FOR and as_tuple(version.group(1)) >= (3, 9):
            found.setdefault(version.group(1), path)
    return sorted(found.items(), key=lambda item: as_tuple(item[0]))


def as_tuple(version):
    return tuple(map(int, version.split(".")))


def mismatch(version):
    return (
        "Python version mismatch: module was compiled for Python "
        + BUILT_FOR
        + ", but the interpreter version is incompatible: "
        + version
        + "."
    )


def refusal(python, script, *args):
    """The ImportError message the script prints, and the interpreter's sys.version."""
    out = subprocess.run(
        [python, "-c", script, *args], capture_output=True, text=True, check=True
    ).stdout
    return [ast.literal_eval(line) for line in out.splitlines()]


def test_version_is_the_one_of_the_project():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert tessavon.__version__ == declared


def test_a_newer_interpreter_is_refused_by_the_extension():
    # Only the next release is sure to get as far as the extension's own check: later ones
    # and older ones can lack a C-API symbol the build needs. The package's check covers them.
    newer = [p for v, p in pyenv_interpreters() if as_tuple(v) > sys.version_info[:2]]
    if not newer:
        pytest.skip("no newer CPython found")
    script = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('tessavon._core', sys.argv[1])\n"
        "found = importlib.util.spec_from_loader('tessavon._core', loader)\n"
        "try:\n"
        "    loader.exec_module(importlib.util.module_from_spec(found))\n"
        "except ImportError as error:\n"
        "    print(repr(str(error)))\n"
        "print(repr(sys.version))\n"
    )
    message, version = refusal(newer[0], script, tessavon._core.__file__)
    if "undefined symbol" in message:
        # 3.13 dropped a private C-API function that builds for 3.12 use.
        pytest.skip(f"CPython {version.split()[0]} lacks a C-API symbol of this build: {message}")
    assert message == mismatch(version)


@pytest.mark.parametrize("which", ["older", "newer"])
def test_other_interpreters_are_refused_by_the_package(tmp_path, which):
    others = [
        (v, p)
        for v, p in pyenv_interpreters()
        if (as_tuple(v) < sys.version_info[:2]) == (which == "older")
    ]
    if not others:
        pytest.skip(f"no {which} CPython found")
    package = tmp_path / "tessavon"
    shutil.copytree(
        os.path.dirname(tessavon.__file__), package, ignore=shutil.ignore_patterns("__pycache__")
    )
    script = (
        "import sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "try:\n"
        "    import tessavon\n"
        "except ImportError as error:\n"
        "    print(repr(str(error)))\n"
        "print(repr(sys.version))\n"
    )
    message, version = refusal(
        others[0][1] if which == "older" else others[-1][1], script, str(tmp_path)
    )
    assert message == mismatch(version)


def test_other_interpreter_projects_the_same_bits(tmp_path):
    other = os.environ.get("TESSAVON_OTHER_PYTHON")
    if not other:
        pytest.skip("TESSAVON_OTHER_PYTHON names no other interpreter's environment")
    inputs, here, there = tmp_path / "inputs.npz", tmp_path / "here.npz", tmp_path / "there.npz"
    np.savez(inputs, **example.build_inputs())
    for python, path in [(sys.executable, here), (other, there)]:
        subprocess.run([python, "-c", PROJECT, str(inputs), str(path)], check=True)
    versions = subprocess.run(
        [other, "-c", "import sys; print(sys.version_info[:2])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert versions.strip() != str(sys.version_info[:2])
    with np.load(here) as a, np.load(there) as b:
        assert sorted(a.files) == sorted(b.files)
        for name in a.files:
            assert a[name].tobytes() == b[name].tobytes(), name
