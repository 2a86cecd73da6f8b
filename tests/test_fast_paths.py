"""The fast paths of the labelled layer against the plain path they stand for.

Each main path of the package runs twice, once as it runs here and once with every fast
path forced onto its plain counterpart (xarray's public constructors, nothing kept between
calls, as a future xarray without the private API would need); the two must agree bit for
bit: values, dtypes, names and their order, coordinates, attrs and the files written.
"""

import os
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import tessavon
from tessavon import _fast, cli, example

YEARS = list(range(1970, 2031))


def _relabelled(ds):
    """The example with its dimensions reversed and the sexes swapped: aligned by label."""
    return ds.transpose(*reversed(list(ds.dims))).sel(sex=["female", "male"])


def _variants(ds):
    return tessavon.Variants(ds, [{"total_rate": ds["total_rate"] * s} for s in (0.5, 1.5)])


# Each main path, from the example's inputs to what a user gets.
PATHS = {
    "example_inputs": lambda ds: tessavon.example_inputs(),
    "project": lambda ds: tessavon.project(ds),
    "project some fields and years": lambda ds: tessavon.project(
        ds, save=[2030, 1990, 2000], fields=["p_hiv_pop", "p_total_pop", "hc1_art_pop"]
    ),
    "project relabelled inputs": lambda ds: tessavon.project(_relabelled(ds)),
    "project Parameters": lambda ds: tessavon.project(tessavon.build_parameters(ds)),
    "indicators": lambda ds: tessavon.indicators(tessavon.project(ds)),
    "indicators with targets": lambda ds: tessavon.indicators(tessavon.project(ds), ds),
    "indicators of reordered ages": lambda ds: tessavon.indicators(
        tessavon.project(ds).sel(age=list(range(80, -1, -1)))
    ),
    "project_many": lambda ds: tessavon.project_many(
        _variants(ds), fields=["p_total_pop", "p_hiv_pop"]
    ),
    "project_many reduced": lambda ds: tessavon.project_many(
        [ds, _relabelled(ds)], reduce=tessavon.indicators
    ),
    "results_to_dataset": lambda ds: tessavon.results_to_dataset(
        tessavon.run_model_cpp(tessavon.build_parameters(ds), len(YEARS), [0, 60]),
        [1970, 2030],
        attrs={"title": "two years"},
    ),
    "inputs_to_dataset": lambda ds: tessavon.inputs_to_dataset(
        example.build_inputs(), YEARS, attrs=example.ATTRS
    ),
    "dict of DataArrays": lambda ds: tessavon.project(
        tessavon.build_parameters({name: ds[name] for name in ds.data_vars}, years=YEARS[:31])
    ),
}


def _assert_same(fast, plain):
    """Bit for bit, whatever the kind of result."""
    assert type(fast) is type(plain)
    if isinstance(fast, list):
        assert len(fast) == len(plain)
        for a, b in zip(fast, plain):
            _assert_same(a, b)
    elif isinstance(fast, pd.DataFrame):
        pd.testing.assert_frame_equal(fast, plain, check_exact=True)
        assert fast.index.name == plain.index.name
    else:
        xr.testing.assert_identical(fast, plain)
        assert list(fast.variables) == list(plain.variables)
        for name, var in fast.variables.items():
            assert var.dtype == plain.variables[name].dtype, name
            assert var.encoding == plain.variables[name].encoding, name
        _assert_same_file(fast.to_netcdf(), plain.to_netcdf())


def _assert_same_file(fast, plain):
    """The same file read back: HDF5 stamps each object with the second it was written, so
    the bytes of two writes differ whenever a second turns between them."""
    with tempfile.TemporaryDirectory() as folder:
        paths = [os.path.join(folder, name) for name in ("fast.nc", "plain.nc")]
        for path, data in zip(paths, (fast, plain)):
            with open(path, "wb") as f:
                f.write(bytes(data))
        with xr.open_dataset(paths[0]) as a, xr.open_dataset(paths[1]) as b:
            xr.testing.assert_identical(a.load(), b.load())
            assert list(a.variables) == list(b.variables)
            for name, var in a.variables.items():
                assert var.dtype == b.variables[name].dtype, name
                assert var.encoding.get("dtype") == b.variables[name].encoding.get("dtype"), name


def _run(path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = PATHS[path](tessavon.example_inputs())
    return value, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("path", list(PATHS))
def test_each_main_path_is_the_same_through_the_plain_path(path):
    fast, fast_warnings = _run(path)
    # Twice: the second call takes what the first one found.
    again, _ = _run(path)
    with _fast.plain():
        assert not _fast.enabled()
        plain, plain_warnings = _run(path)
    assert _fast.enabled()
    _assert_same(fast, plain)
    _assert_same(again, plain)
    assert fast_warnings == plain_warnings


def test_the_fast_paths_are_taken_here_and_not_in_the_plain_path():
    # Otherwise the comparisons above would compare the plain path with itself.
    a, b = tessavon.project(tessavon.example_inputs()), tessavon.project(tessavon.example_inputs())
    assert a.xindexes["age"] is b.xindexes["age"]
    assert tessavon.example_inputs().xindexes["age"] is tessavon.example_inputs().xindexes["age"]
    with _fast.plain():
        c, d = (
            tessavon.project(tessavon.example_inputs()),
            tessavon.project(tessavon.example_inputs()),
        )
        assert c.xindexes["age"] is not d.xindexes["age"]
    # A result's own arrays are never shared.
    assert not np.shares_memory(a["p_total_pop"].values, b["p_total_pop"].values)


def test_shared_labels_are_read_only_and_results_own_their_attrs():
    a, b = tessavon.project(tessavon.example_inputs()), tessavon.project(tessavon.example_inputs())
    with pytest.raises(ValueError, match="read-only"):
        a["age"].values[0] = 5
    a["p_total_pop"].attrs["units"] = "thousands"
    a.attrs["title"] = "changed"
    assert b["p_total_pop"].attrs["units"] == "people"
    assert b.attrs["title"] == "tessavon example country"


def test_an_xarray_without_the_direct_constructor_takes_the_plain_path(monkeypatch):
    ds = tessavon.example_inputs()
    fast = tessavon.project(ds)
    monkeypatch.setattr(_fast, "_construct_direct", None)
    plain = tessavon.project(ds)
    _assert_same(fast, plain)
    assert plain.xindexes["age"] is not fast.xindexes["age"]


def test_results_arrays_other_than_the_engines_take_xarrays_checks():
    out = tessavon.run_model_cpp(
        example.example_parameters(), len(YEARS), [0, 60], fields=["p_total_pop"]
    )
    expected = tessavon.results_to_dataset(out, [1970, 2030])
    # Not an ndarray: labelled by xarray's own constructor, to the same Dataset.
    _assert_same(
        tessavon.results_to_dataset({"p_total_pop": out["p_total_pop"].tolist()}, [1970, 2030]),
        expected,
    )
    # A shape that does not fit the years is refused, never labelled as it comes.
    with pytest.raises(ValueError):
        tessavon.results_to_dataset({"p_total_pop": out["p_total_pop"][..., 0]}, [1970])


def test_alignment_plans_kept_are_bounded_and_keyed_by_labels(monkeypatch):
    monkeypatch.setattr(_fast, "_PLANS", {})
    monkeypatch.setattr(_fast, "_PLANS_KEPT", 3)
    ds = tessavon.example_inputs()
    reference = {end: tessavon.project(ds.sel(year=slice(1970, end))) for end in (1990, 2000)}
    for end in (1990, 2000, 2010, 1990, 2000):
        # Same shapes, other labels: a plan found for one set of labels is not another's.
        shuffled = ds.sel(year=list(range(end, 1969, -1)) + list(range(end + 1, 2031)))
        got = tessavon.project(shuffled, years=range(1970, end + 1))
        assert len(_fast._PLANS) <= 3
        if end in reference:
            _assert_same(got, reference[end])


def test_the_command_line_is_the_same_through_the_plain_path(tmp_path, monkeypatch, capsys):
    def run(name):
        folder = tmp_path / name
        folder.mkdir()
        monkeypatch.chdir(folder)  # the same file names in what it prints
        assert cli.main(["project", "--out", "r.nc", "--indicators", "t.csv"]) == 0
        out = capsys.readouterr().out
        return (folder / "t.csv").read_bytes(), (folder / "r.nc").read_bytes(), out

    fast = run("fast")
    with _fast.plain():
        plain = run("plain")
    assert (fast[0], fast[2]) == (plain[0], plain[2])
    _assert_same_file(fast[1], plain[1])
