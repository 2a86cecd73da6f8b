"""The package on more than one interpreter: its version, and the same bits from each build."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import tessavon

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Projects the example country from saved inputs (numpy's own functions may round differently
# from one release to the next, so the inputs are built once) and saves every field.
PROJECT = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[3])
import example_country
import tessavon
with np.load(sys.argv[1]) as saved:
    inputs = {name: saved[name] for name in saved.files}
pars = example_country.build_parameters(inputs)
np.savez(sys.argv[2], **tessavon.run_model_cpp(pars, 61, list(range(0, 61, 5))))
"""


def test_version_is_the_one_of_the_project():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert tessavon.__version__ == declared


def test_other_interpreter_projects_the_same_bits(tmp_path):
    other = os.environ.get("TESSAVON_OTHER_PYTHON")
    if not other:
        pytest.skip("TESSAVON_OTHER_PYTHON names no other interpreter's environment")
    inputs, here, there = tmp_path / "inputs.npz", tmp_path / "here.npz", tmp_path / "there.npz"
    examples = os.path.join(ROOT, "examples")
    sys.path.insert(0, examples)
    try:
        import example_country
    finally:
        sys.path.remove(examples)
    np.savez(inputs, **example_country.build_inputs())
    for python, path in [(sys.executable, here), (other, there)]:
        subprocess.run([python, "-c", PROJECT, str(inputs), str(path), examples], check=True)
    versions = subprocess.run([other, "-c", "import sys; print(sys.version_info[:2])"],
                              capture_output=True, text=True, check=True).stdout
    assert versions.strip() != str(sys.version_info[:2])
    with np.load(here) as a, np.load(there) as b:
        assert sorted(a.files) == sorted(b.files)
        for name in a.files:
            assert a[name].tobytes() == b[name].tobytes(), name
