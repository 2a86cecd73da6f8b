"""Labelled inputs: the field table, its documents, build_parameters and its checks."""

import os
import pickle
import warnings

import numpy as np
import pytest
import xarray as xr

import tessavon
from conftest import ROOT, assert_same_run
from tessavon import example, fields
from tessavon._reference import documents

YEARS = list(range(1970, 2031))
N = len(YEARS)


@pytest.fixture(scope="module")
def dataset():
    return tessavon.example_inputs()


@pytest.fixture(scope="module")
def reference():
    """The example projected through the record constructors alone."""
    return tessavon.run_model_cpp(example.example_parameters(), N, list(range(N)))


def run(pars, n=N):
    return tessavon.run_model_cpp(pars, n, list(range(n)))


# ---------------------------------------------------------------------------------------
# The table and what is made from it


def test_committed_documents_are_up_to_date():
    for name, text in documents().items():
        path = os.path.join(ROOT, "docs", name)
        with open(path, encoding="utf-8") as committed:
            assert committed.read() == text, (
                f"docs/{name} is stale: run `python -m tessavon.docs docs`"
            )


def test_every_field_is_documented_once():
    names = [f.name for f in fields.INPUTS]
    assert len(names) == len(set(names)) == len(fields._INPUT_ROWS)
    assert [o.name for o in fields.OUTPUTS] == list(
        tessavon.run_model_cpp(example.example_parameters(), 1, []).keys()
    )
    inputs_md = documents()["inputs.md"]
    outputs_md = documents()["outputs.md"]
    assert all(f"| `{n}` |" in inputs_md for n in names)
    assert all(f"| `{o.name}` |" in outputs_md for o in fields.OUTPUTS)
    for f in fields.INPUTS:
        assert f.long_name and f.units and f.scale and f.valid and f.read and f.meaning, f.name
        assert all(d in fields.DIMENSIONS for d in f.dims), f.name


@pytest.mark.parametrize("cls", tessavon.RECORD_CLASSES, ids=lambda c: c.__name__)
def test_record_docstrings_name_their_fields(cls):
    doc = cls.__doc__
    names = fields.RECORDS.get(cls.__name__) or fields.STATE_RECORDS.get(cls.__name__, [])
    for name in names:
        assert f"\n{name} : " in doc
    assert cls.__module__ == "tessavon"


def test_record_classes_still_pickle_as_tessavon_classes():
    pars = example.example_parameters()
    data = pickle.dumps(pars.base.options)
    assert b"tessavon\x94\x8c\x07Options" in data
    assert pickle.loads(data).hts_per_year == 10


_KINDS = {"view", "owned", "int", "float", "record"}


def _cpp_fields(cls):
    value = getattr(cls, "fields", None)
    if value is None:
        pytest.skip(
            f"tessavon.{cls.__name__} has no `fields` class attribute in this build "
            "(it comes with the one-table change of the bindings)"
        )
    return value


@pytest.mark.parametrize("record", list(fields.RECORDS) + list(fields.STATE_RECORDS))
def test_table_agrees_with_the_bindings(record):
    cpp = _cpp_fields(getattr(tessavon, record))
    if record in fields.RECORDS:
        mine = [(f.name, f.kind, f.dtype, f.dims) for f in fields.INPUTS if f.record == record]
    else:
        mine = [(o.name, "view", "float64", o.dims) for o in fields.OUTPUTS if o.record == record]
    theirs = [(name, kind, dtype, tuple(dims)) for name, kind, dtype, dims, _ in cpp]
    assert all(kind in _KINDS for _, kind, _, _ in theirs)
    assert theirs == mine
    # The Dataset form asks for exact extents; the bindings' shapes are the least ones read.
    for name, _, _, dims, shape in cpp:
        for dim, least in zip(dims, shape):
            if least is not None and fields.DIMENSIONS[dim].size is not None:
                assert least <= fields.DIMENSIONS[dim].size, (name, dim)


# ---------------------------------------------------------------------------------------
# The Dataset path projects what the record constructors project


def test_example_dataset_form(dataset):
    assert set(dataset.data_vars) == {f.name for f in fields.INPUTS}
    assert dataset["year"].values.tolist() == YEARS
    assert dataset["age"].values.tolist() == list(range(81))
    assert dataset["sex"].values.tolist() == ["male", "female"]
    for f in fields.INPUTS:
        var = dataset[f.name]
        assert var.dims == f.dims, f.name
        assert var.dtype == np.dtype(f.dtype), f.name
        assert var.attrs["long_name"] == f.long_name and var.attrs["units"] == f.units
    assert dataset.attrs["Conventions"].startswith("CF-")


def _change_values(ds):
    ds["total_rate"].values[:] = 5.0


def _change_attrs(ds):
    ds.attrs["title"] = "changed"
    ds["base_pop"].attrs["units"] = "changed"
    ds["age"].attrs["long_name"] = "changed"


def _change_in_place(ds):
    ds["base_pop"] *= 2
    ds["art_dur"] = ["a", "b", "c"]
    del ds["dropout"]


@pytest.mark.parametrize(
    "change",
    [_change_values, _change_attrs, _change_in_place],
    ids=["values", "attrs", "variables"],
)
def test_example_inputs_are_a_copy_of_their_own(change, reference):
    built = tessavon.inputs_to_dataset(example.build_inputs(), YEARS, attrs=example.ATTRS)
    change(tessavon.example_inputs())
    after = tessavon.example_inputs()
    xr.testing.assert_identical(after, built)
    for name in after.data_vars:
        assert after[name].values.tobytes() == built[name].values.tobytes(), name
    assert_same_run(run(tessavon.build_parameters(after)), reference)


def test_example_inputs_share_only_read_only_labels():
    first = tessavon.example_inputs()
    for dim in ("age", "sex", "year"):
        with pytest.raises(ValueError, match="read-only"):
            first[dim].values[0] = first[dim].values[1]
    relabelled = first.assign_coords(age=first["age"].values + 1)
    assert relabelled["age"].values[0] == 1
    assert tessavon.example_inputs()["age"].values[0] == 0


def test_dataset_projects_like_the_record_constructors(dataset, reference):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pars = tessavon.build_parameters(dataset)
    assert_same_run(run(pars), reference)


def test_mapping_projects_like_the_dataset(reference):
    pars = tessavon.build_parameters(example.build_inputs(), years=YEARS)
    assert_same_run(run(pars), reference)


def test_netcdf_round_trip_is_bitwise(dataset, reference, tmp_path):
    path = tmp_path / "inputs.nc"
    dataset.to_netcdf(path)
    with xr.open_dataset(path) as reread:
        pars = tessavon.build_parameters(reread)
        assert reread.attrs["title"] == dataset.attrs["title"]
        assert reread["PMTCT"].attrs["units"] == "people or percent"
    assert_same_run(run(pars), reference)


def test_a_longer_series_is_read_from_the_projection_years(dataset, reference):
    early = np.arange(1965, 2031)
    longer = np.concatenate([np.full(5, 0.5), dataset["total_rate"].values])
    ds = dataset.drop_vars("total_rate").reindex(year=early)  # 1965-1969: NaN elsewhere
    ds["total_rate"] = ("year", longer)
    assert np.isnan(ds["base_pop"].values).sum() == 0
    assert_same_run(run(tessavon.build_parameters(ds, years=YEARS)), reference)
    # The same series in a mapping, as a labelled DataArray.
    inputs = example.build_inputs()
    inputs["total_rate"] = xr.DataArray(longer, dims="year", coords={"year": early})
    assert_same_run(run(tessavon.build_parameters(inputs, years=YEARS)), reference)


def test_a_shorter_projection_reads_only_its_years(dataset):
    years = list(range(1970, 2011))
    ds = dataset.copy(deep=True)
    ds["total_rate"].loc[{"year": 2020}] = np.nan  # outside the projection: not checked
    short = run(tessavon.build_parameters(ds, years=years), len(years))
    full = run(tessavon.build_parameters(dataset), N)
    for key in short:
        np.testing.assert_array_equal(short[key], full[key][..., : len(years)], err_msg=key)


def test_built_parameters_own_copies_of_the_inputs(dataset, reference):
    inputs = example.build_inputs()
    pars = tessavon.build_parameters(inputs, years=YEARS)
    ds = dataset.copy(deep=True)
    from_ds = tessavon.build_parameters(ds)
    for array in inputs.values():
        if isinstance(array, np.ndarray):
            array[...] = 0
    ds["total_rate"].values[:] = 0.5
    ds["base_pop"].values[:] = 0
    assert_same_run(run(pars), reference)
    assert_same_run(run(from_ds), reference)


def test_safe_conversions_are_accepted(reference):
    inputs = example.build_inputs()
    inputs["base_pop"] = np.ascontiguousarray(inputs["base_pop"])  # C order
    inputs["total_rate"] = inputs["total_rate"].tolist()  # a list
    readonly = np.array(inputs["net_migration"])
    readonly.flags.writeable = False
    inputs["net_migration"] = readonly
    inputs["mat_prev_input"] = inputs["mat_prev_input"].astype(np.int64)
    inputs["hc_art_elig_age"] = inputs["hc_art_elig_age"].astype(np.float64)  # whole numbers
    inputs["hts_per_year"] = np.int64(10)
    assert_same_run(run(tessavon.build_parameters(inputs, years=YEARS)), reference)


def test_variables_in_another_dimension_order_or_label_order(dataset, reference):
    ds = dataset.copy()
    ds["net_migration"] = ds["net_migration"].transpose("year", "sex", "age")
    ds = ds.isel(sex=[1, 0])  # female first: aligned by label
    assert_same_run(run(tessavon.build_parameters(ds)), reference)


@pytest.mark.parametrize(
    "positions",
    [
        {"year": slice(None, None, -1)},  # last year first
        {"year": np.r_[1:N, 0], "sex": [1, 0]},  # the base year last
        {"age": np.random.default_rng(3).permutation(81), "cd4": [6, 0, 1, 2, 3, 4, 5]},
    ],
    ids=["years backwards", "base year last", "ages shuffled"],
)
def test_labels_in_any_order_are_aligned_on_every_path(dataset, reference, positions):
    ds = dataset.isel(positions)
    assert_same_run(run(tessavon.build_parameters(ds, years=YEARS)), reference)
    assert_same_run(run(tessavon.Variants(ds, [{}], years=YEARS)[0]), reference)


@pytest.mark.parametrize(
    "labels", [["female", "male"], np.array(["female", "male"])], ids=["objects", "unicode"]
)
def test_each_dataset_is_aligned_by_its_own_labels(dataset, reference, labels):
    # The same data under other labels, and other data under the same labels, in turns.
    relabelled = dataset.assign_coords(sex=labels)
    swapped = dataset.isel(sex=[1, 0]).assign_coords(sex=["male", "female"])
    for _ in range(2):
        assert_same_run(run(tessavon.build_parameters(dataset)), reference)
        got = run(tessavon.build_parameters(relabelled))
        assert_same_run(got, run(tessavon.build_parameters(swapped)))
        assert not np.array_equal(got["p_total_pop"], reference["p_total_pop"])


# ---------------------------------------------------------------------------------------
# Refused inputs


def _set(name, value, **at):
    def change(ds):
        ds = ds.copy(deep=True)
        if at:
            ds[name].loc[at] = value
        else:
            ds[name].values[...] = value
        return ds

    return change


def _scale(name, factor):
    def change(ds):
        ds = ds.copy(deep=True)
        ds[name] = ds[name] * factor
        return ds

    return change


def _pmtct_as_fractions(ds):
    ds = ds.copy(deep=True)
    percent = ds["PMTCT_input_is_percent"] == 1
    ds["PMTCT"] = xr.where(percent, ds["PMTCT"] / 100, ds["PMTCT"])
    return ds


def _float_with(name, value, **at):
    # An integer input as a NetCDF file gives it with a _FillValue: floats, a NaN.
    def change(ds):
        ds = ds.copy(deep=True)
        ds[name] = ds[name].astype(np.float64)
        ds[name].loc[at] = value
        return ds

    return change


def _ages_to_100(ds):
    return ds.reindex(age=np.arange(101), fill_value=10.0)


def _drop(name):
    return lambda ds: ds.drop_vars(name)


def _extra_dim(ds):
    ds = ds.copy()
    ds["total_rate"] = ds["total_rate"].expand_dims(sex=ds["sex"])
    return ds


BAD_INPUTS = [
    # (case, change of the example Dataset, error or warning, message pattern, check): check
    # "value" for the value checks, which validate=False skips; "shape" for those it keeps;
    # "warned" for likely slips.
    (
        "NaN incidence",
        _set("total_rate", np.nan, year=1985),
        ValueError,
        r"^Incidence\.total_rate\[15\] \(year=1985\) is nan; it must be >= 0 \(rate per year\)",
        "value",
    ),
    (
        "negative incidence",
        _set("total_rate", -0.01, year=1990),
        ValueError,
        r"^Incidence\.total_rate\[20\] \(year=1990\) is -0\.01;",
        "value",
    ),
    (
        "hts_per_year 0",
        _set("hts_per_year", 0),
        ValueError,
        r"^Options\.hts_per_year is 0; it must be at least 1",
        "value",
    ),
    (
        "hts_per_year 2",
        _set("hts_per_year", 2),
        tessavon.InputWarning,
        r"^Options\.hts_per_year is 2; with fewer than 4 sub-steps",
        "warned",
    ),
    (
        "coverage 82 instead of 0.82",
        _set("adults_on_art", 82.0, year=2030, sex="male"),
        ValueError,
        r"^Art\.adults_on_art\[0, 60\] \(sex=male, year=2030\) is 82\.0; where "
        r"adults_on_art_is_percent is 1 it is a fraction 0 to 1",
        "value",
    ),
    (
        "CD4 distribution summing to 2",
        _scale("cd4_initial_distribution", 2.0),
        ValueError,
        r"^NaturalHistory\.cd4_initial_distribution\[0, 0, 0\] \(cd4=500\+, hiv_age=15, "
        r"sex=male\) is 1\.16; it must be 0 to 1",
        "value",
    ),
    (
        "CD4 distribution summing to 0.9",
        _scale("cd4_initial_distribution", 0.9),
        ValueError,
        r"^NaturalHistory\.cd4_initial_distribution sums to 0\.9\d* over cd4 at hiv_age=15, "
        r"sex=male; a share must sum to 1",
        "value",
    ),
    (
        "PMTCT given as fractions",
        _pmtct_as_fractions,
        tessavon.InputWarning,
        r"^Children\.PMTCT is flagged as percent",
        "warned",
    ),
    (
        "PMTCT above 100 percent",
        _set("PMTCT", 120.0, year=2020, regimen=4),
        ValueError,
        r"^Children\.PMTCT\[4, 50\] \(regimen=4, year=2020\) is 120\.0; .*percent \(0 to 100\)",
        "value",
    ),
    (
        "survival above 1",
        _set("survival_probability", 1.2, year=2000, sex="female", survival_age=30),
        ValueError,
        r"^Demography\.survival_probability\[30, 1, 30\] \(survival_age=30, "
        r"sex=female, year=2000\) is 1\.2; it must be 0 to 1 \(probability\)",
        "value",
    ),
    (
        "flag 2",
        _set("mat_prev_input", 2, year=1999),
        ValueError,
        r"^Children\.mat_prev_input\[29\] \(year=1999\) is 2; it must be 0 or 1 \(flag\)",
        "value",
    ),
    (
        "treatment start before the base year",
        _set("ts_art_start", -1),
        ValueError,
        r"^Options\.ts_art_start is -1; it must be 0 or more \(the number of projection years "
        r"or more: no treatment in them\)",
        "value",
    ),
    (
        "treatment start before the target's second year",
        _set("ts_art_start", 1),
        ValueError,
        r"^Options\.ts_art_start is 1; treatment in year 1 \(1971\) reads Art\.adults_on_art "
        r"two years earlier.*can start at step 2 \(1972\) at the earliest",
        "value",
    ),
    (
        "more sub-steps than the engine takes",
        _set("hts_per_year", 1001),
        ValueError,
        r"^Options\.hts_per_year is 1001; it must be at most 1000",
        "value",
    ),
    (
        "adult age groups beyond 80+",
        _set("hAG_15plus", 67),
        ValueError,
        r"^Options\.hAG_15plus is 67; it must be 66",
        "value",
    ),
    (
        "coarse age group 4",
        _set("hc_age_coarse", 4.0, child_age=3),
        ValueError,
        r"^Children\.hc_age_coarse\[3\] \(child_age=3\) is 4\.0;",
        "value",
    ),
    (
        "sexes of births not summing to 1",
        _set("births_sex_prop", 0.6, year=1980),
        ValueError,
        r"^Demography\.births_sex_prop sums to 1\.2 over sex at year=1980",
        "value",
    ),
    (
        "negative base population",
        _set("base_pop", -1.0, age=40, sex="male"),
        ValueError,
        r"^Demography\.base_pop\[40, 0\] \(age=40, sex=male\) is -1\.0; it must be >= 0 \(count\)",
        "value",
    ),
    (
        "zero ART stage duration",
        _set("h_art_stage_dur", 0.0, art_dur="6-11 months"),
        ValueError,
        r"^Art\.h_art_stage_dur\[1\] \(art_dur=6-11 months\) is 0\.0;",
        "value",
    ),
    (
        "ages 0 to 100",
        _ages_to_100,
        ValueError,
        r"^Demography\.base_pop has age 0, 1, \.\.\., 100 \(101 values\); it needs age 0, 1, "
        r"\.\.\., 80 \(81 values\); aggregate ages 80 and over into age 80",
        "shape",
    ),
    (
        "a field missing",
        _drop("dropout"),
        ValueError,
        r"^Art\.dropout is missing from the inputs; it needs dimensions \(year\)",
        "shape",
    ),
    (
        "an extra dimension",
        _extra_dim,
        ValueError,
        r"^Incidence\.total_rate has dimensions \(sex, year\); it needs dimensions \(year\)",
        "shape",
    ),
    (
        "NaN in a year-indexed integer",
        _float_with("idx_hm_elig", np.nan, year=2010),
        ValueError,
        r"^Art\.idx_hm_elig\[40\] \(year=2010\) is nan \(a missing value, such as a "
        r"NetCDF _FillValue: give a whole number in every year, also those the model does not "
        r"read\); it needs whole numbers \(int32\)",
        "shape",
    ),
    (
        "NaN in a year the model does not read",
        _float_with("hc_art_isperc", np.nan, year=1970),
        ValueError,
        r"^Children\.hc_art_isperc\[0\] \(year=1970\) is nan \(a missing value",
        "shape",
    ),
    (
        "a half in a flag by sex and year",
        _float_with("adults_on_art_is_percent", 0.5, sex="female", year=2012),
        ValueError,
        r"^Art\.adults_on_art_is_percent\[1, 42\] \(sex=female, year=2012\) is 0\.5; it needs "
        r"whole numbers \(int32\)$",
        "shape",
    ),
    (
        "text for a number",
        lambda ds: ds.assign(ctx_effect=xr.DataArray("one third")),
        TypeError,
        r"^Children\.ctx_effect holds <U9 values; it needs numbers",
        "shape",
    ),
]


@pytest.mark.parametrize(
    "case, change, error, pattern, check", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS]
)
def test_bad_inputs_are_refused_or_warned_about(dataset, case, change, error, pattern, check):
    ds = change(dataset)
    if issubclass(error, Warning):
        with pytest.warns(error, match=pattern):
            tessavon.build_parameters(ds)
    else:
        with pytest.raises(error, match=pattern):
            tessavon.build_parameters(ds)


def _cases(check):
    return pytest.mark.parametrize(
        "case, change, error, pattern",
        [c[:4] for c in BAD_INPUTS if c[4] == check],
        ids=[c[0] for c in BAD_INPUTS if c[4] == check],
    )


@_cases("value")
def test_check_false_skips_the_value_checks(dataset, case, change, error, pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tessavon.build_parameters(change(dataset), validate=False)


@_cases("shape")
def test_check_false_keeps_the_shape_checks(dataset, case, change, error, pattern):
    with pytest.raises(error, match=pattern):
        tessavon.build_parameters(change(dataset), validate=False)


def test_a_missing_projection_year_is_named(dataset):
    with pytest.raises(
        ValueError,
        match=r"^Demography\.survival_probability has no value for "
        r"year 2031; its years are 1970, 1971, \.\.\., 2030",
    ):
        tessavon.build_parameters(dataset, years=range(1970, 2032))


def test_mapping_inputs_need_years_of_their_length():
    inputs = example.build_inputs()
    with pytest.raises(TypeError, match="years="):
        tessavon.build_parameters(inputs)
    with pytest.raises(
        ValueError,
        match=r"^Demography\.survival_probability has shape "
        r"\(82, 2, 61\); it needs \(82, 2, 60\).*year has 61 "
        r"entries where 60 projection years were given",
    ):
        tessavon.build_parameters(inputs, years=range(1971, 2031))
    inputs["base_pop"] = np.zeros((101, 2))
    with pytest.raises(ValueError, match="age has 101 entries; aggregate ages 80 and over"):
        tessavon.build_parameters(inputs, years=YEARS)
    with pytest.raises(ValueError, match="consecutive"):
        tessavon.build_parameters(inputs, years=[1970, 1972])


# Every entry point that takes projection years refuses a gap with the same message.
GAPS = {
    "years= of a Dataset": lambda ds: tessavon.build_parameters(ds, years=[1970, 1971, 1973]),
    "a Dataset's years": lambda ds: tessavon.build_parameters(ds.sel(year=[1970, 1971, 1973])),
    "years out of order": lambda ds: tessavon.build_parameters(ds, years=[1971, 1970, 1972]),
    "Parameters of the constructors": lambda ds: tessavon.project(
        example.example_parameters(), years=[1970, 1971, 1973]
    ),
    "Variants": lambda ds: tessavon.Variants(
        example.example_parameters(), [{}], years=[1970, 1971, 1973]
    ),
    "the package's Parameters": lambda ds: tessavon.inputs.parameters_from_arrays(
        example.build_inputs(), [1970, 1971, 1973]
    ),
    "demographic_inputs": lambda ds: tessavon.demographic_inputs(
        None, None, None, years=[1970, 1971, 1973]
    ),
}


@pytest.mark.parametrize("case", list(GAPS))
def test_years_with_a_gap_are_refused_with_one_message(dataset, case):
    with pytest.raises(
        ValueError,
        match=r"^the projection years must be consecutive and "
        r"increasing, got 1970, 1971, 1973$|"
        r"^the projection years must be consecutive and "
        r"increasing, got 1971, 1970, 1972$",
    ):
        GAPS[case](dataset)


def test_the_base_year_of_yearly_inputs_is_neither_read_nor_checked(dataset, reference):
    ds = dataset.copy(deep=True)
    for name in ("total_rate", "net_migration", "survival_probability"):
        ds[name].loc[{"year": 1970}] = np.nan  # a data file may leave it empty
    assert_same_run(run(tessavon.build_parameters(ds)), reference)
    ds["total_rate"].loc[{"year": 1971}] = np.nan
    with pytest.raises(ValueError, match=r"^Incidence\.total_rate\[1\] \(year=1971\) is nan"):
        tessavon.build_parameters(ds)


def test_a_netcdf_path_is_read_and_other_objects_are_refused(tmp_path, dataset, reference):
    dataset.to_netcdf(tmp_path / "in.nc")
    assert_same_run(run(tessavon.build_parameters(tmp_path / "in.nc")), reference)
    assert_same_run(run(tessavon.build_parameters(str(tmp_path / "in.nc"))), reference)
    with pytest.raises(
        TypeError, match=r"^inputs must be an xarray.Dataset, the path of a NetCDF file"
    ):
        tessavon.build_parameters(None)


# ---------------------------------------------------------------------------------------
# Labels: the base year, repeated labels, unlabelled dimensions


def _from_1965(dataset):
    """The example with a series that starts in 1965 (copies of 1970): read from 1970."""
    return dataset.reindex(year=np.arange(1965, 2031), method="nearest")


def _netcdf(ds, tmp_path):
    ds.to_netcdf(tmp_path / "in.nc")
    with xr.open_dataset(tmp_path / "in.nc") as back:
        return back.load()


# xarray operations that drop a Dataset's attrs, or keep them, but keep its coordinates.
@pytest.mark.parametrize(
    "operation",
    [
        lambda ds, _: ds.map(lambda v: v),
        lambda ds, _: xr.Dataset({name: ds[name] for name in ds.data_vars}),
        lambda ds, _: ds * 1,
        lambda ds, _: xr.merge([ds[[name]] for name in ds.data_vars], combine_attrs="drop"),
        lambda ds, _: ds.where(True),
        lambda ds, _: ds.copy(deep=True),
        lambda ds, _: ds.sel(year=slice(1965, 2030)),
        _netcdf,
    ],
    ids=["map", "rebuilt", "arithmetic", "merge", "where", "copy", "sel", "netcdf"],
)
def test_the_base_year_survives_xarray_operations(dataset, reference, tmp_path, operation):
    ds = operation(_from_1965(dataset), tmp_path)
    assert ds["year"].values[0] == 1965
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pars = tessavon.build_parameters(ds)
    assert pars.years.tolist() == YEARS
    assert_same_run(run(pars), reference)


def test_the_base_year_attribute_of_older_files_and_a_missing_base_year(dataset, reference):
    older = _from_1965(dataset).drop_vars("base_year")
    older.attrs["base_year"] = 1970
    assert_same_run(run(tessavon.build_parameters(older)), reference)
    both = _from_1965(dataset)
    both.attrs["base_year"] = 1965
    with pytest.raises(
        ValueError,
        match=r"^the inputs' base_year coordinate is 1970 but their "
        r"base_year attribute is 1965",
    ):
        tessavon.build_parameters(both)
    neither = older.copy()
    del neither.attrs["base_year"]  # as map, or a rebuilt Dataset, may drop it
    with pytest.warns(
        tessavon.InputWarning,
        match=r"^the inputs give no base_year .*: 1965, "
        "the first year of their year coordinate",
    ):
        assert tessavon.build_parameters(neither).base_year == 1965
    # A base year carried by the labels of base_pop must be the projection's.
    inputs = dict(_from_1965(dataset).data_vars)
    inputs["base_pop"] = inputs["base_pop"].assign_coords(base_year=1965)
    with pytest.raises(
        ValueError,
        match=r"^Demography\.base_pop is labelled with base_year "
        r"1965, but the projection starts in 1970",
    ):
        tessavon.build_parameters(inputs, years=YEARS)


def _repeat_1980(da):
    return xr.concat([da, da.sel(year=[1980]) * 2], "year")  # 1980 twice, the last doubled


@pytest.mark.parametrize(
    "build, pattern",
    [
        (
            lambda ds: tessavon.build_parameters(
                xr.concat([ds.sel(year=[1980]), ds], "year", data_vars="minimal")
            ),
            r"^the inputs' year coordinate has year 1980 more than once",
        ),
        (
            lambda ds: tessavon.build_parameters(ds, years=[1970, 1971, 1971]),
            r"^years has year 1971 more than once",
        ),
        (
            lambda ds: tessavon.build_parameters(
                dict(ds.data_vars, total_rate=_repeat_1980(ds["total_rate"])), years=YEARS
            ),
            r"^Incidence\.total_rate has year 1980 more than once",
        ),
        (
            lambda ds: tessavon.Variants(ds, [{}, {"total_rate": _repeat_1980(ds["total_rate"])}]),
            r"^overrides\[1\]: Incidence\.total_rate has year 1980 more than once",
        ),
        (
            lambda ds: tessavon.build_parameters(
                dict(ds.data_vars, base_pop=ds["base_pop"].assign_coords(sex=["male", "male"])),
                years=YEARS,
            ),
            r"^Demography\.base_pop has sex 'male' more than once",
        ),
    ],
    ids=["dataset", "years=", "mapping", "override", "sex"],
)
def test_repeated_labels_are_refused_on_every_path(dataset, build, pattern):
    with pytest.raises(ValueError, match=pattern):
        build(dataset)


def _series(da, reverse=False, shift=0):
    series = da.to_series()
    series.index = series.index + shift
    return series.iloc[::-1] if reverse else series


@pytest.mark.parametrize(
    "pandas_value",
    [
        lambda ds: _series(ds["total_rate"], reverse=True),  # years descending
        lambda ds: _series(ds["total_rate"]).rename_axis(None),  # an unnamed year index
        lambda ds: ds["adults_on_art"].to_pandas().iloc[::-1, ::-1],  # sex by year, reversed
        lambda ds: ds["adults_on_art"].to_series().iloc[::-1],  # a MultiIndex
        lambda ds: _series(ds["total_rate"]).reset_index(drop=True),  # no labels: in order
    ],
    ids=["descending", "unnamed", "frame", "multiindex", "plain"],
)
def test_pandas_inputs_are_aligned_by_their_labels(dataset, reference, pandas_value):
    value = pandas_value(dataset)
    name = "adults_on_art" if value.ndim == 2 or value.index.nlevels == 2 else "total_rate"
    mapping = dict(dataset.data_vars, **{name: value})
    assert_same_run(run(tessavon.build_parameters(mapping, years=YEARS)), reference)
    variants = tessavon.Variants(dataset, [{name: value}])
    assert_same_run(run(variants[0]), reference)


@pytest.mark.parametrize(
    "pandas_value, pattern",
    [
        # 1971-2031 was taken as 1970-2030
        (
            lambda ds: _series(ds["total_rate"], shift=1),
            r"^Incidence\.total_rate has no value for year 1970; its years are 1971",
        ),
        (
            lambda ds: _series(ds["total_rate"]).rename_axis("time"),
            r"^Incidence\.total_rate is a pandas Series labelled by time; its labels must name its "
            r"dimensions \(year\)",
        ),
        (
            lambda ds: ds["adults_on_art"].to_pandas().rename_axis(index=None),
            r"^Art\.adults_on_art is a pandas DataFrame labelled by None, year",
        ),
    ],
    ids=["shifted", "other name", "unnamed frame"],
)
def test_pandas_inputs_that_cannot_be_aligned_are_refused(dataset, pandas_value, pattern):
    with pytest.raises(ValueError, match=pattern):
        tessavon.build_parameters(
            dict(
                dataset.data_vars,
                **{"adults_on_art" if "adults" in pattern else "total_rate": pandas_value(dataset)},
            ),
            years=YEARS,
        )


@pytest.mark.parametrize(
    "units, first",
    [
        ("years since 1970-01-01", 0),
        ("common_years since 1900-1-1 0:0:0", 70),
        ("year since 1960", 10),
    ],
)
def test_a_year_coordinate_in_years_since_a_date_is_read(
    dataset, reference, tmp_path, units, first
):
    path = tmp_path / "inputs.nc"
    counted = np.arange(first, first + N, dtype=np.int64)
    dataset.assign_coords(year=("year", counted, {"units": units})).to_netcdf(path)
    assert_same_run(run(tessavon.build_parameters(path)), reference)
    shifted = dataset.assign_coords(year=("year", counted + 0.5, {"units": units}))
    shifted.to_netcdf(path)
    with pytest.raises(
        ValueError,
        match=r"the year coordinate is in '.*' but holds "
        r".*; it needs whole numbers of years",
    ):
        tessavon.build_parameters(path)
    months = dataset.assign_coords(year=("year", counted, {"units": "months since 1970-01-01"}))
    months.to_netcdf(path)
    with pytest.raises(
        ValueError,
        match=r"the year coordinate's units 'months since "
        r"1970-01-01' cannot be read as calendar years",
    ):
        tessavon.build_parameters(path)
    # Other variables in such units: read where no input, named where one.
    stamp = xr.DataArray(0, attrs={"units": units})
    dataset.assign(written=stamp).to_netcdf(path)
    with pytest.warns(tessavon.InputWarning, match="written is not an input field"):
        assert_same_run(run(tessavon.build_parameters(path)), reference)
    dataset.assign(ts_art_start=stamp.copy(data=34)).to_netcdf(path)
    with pytest.raises(
        ValueError,
        match=r"^ts_art_start has the time units '.*'; store it as "
        r"a plain number",
    ):
        tessavon.build_parameters(path)


def test_unlabelled_dimensions_named_or_taken_by_position(dataset, reference):
    # Female first without labels: never taken by position.
    swapped = dataset["base_pop"].isel(sex=[1, 0]).drop_vars("sex")
    with pytest.raises(
        ValueError,
        match=r"^Demography\.base_pop has no sex coordinate; sex "
        r"is never taken by position",
    ):
        tessavon.build_parameters(dict(dataset.data_vars, base_pop=swapped), years=YEARS)
    with pytest.raises(
        ValueError,
        match=r"^NaturalHistory\.cd4_mortality has no cd4 "
        "coordinate",
    ):
        tessavon.build_parameters(dataset.drop_vars("cd4"))
    # Ages in their natural order are taken by position, with a warning.
    with pytest.warns(
        tessavon.InputWarning,
        match=r"^Demography\.base_pop has no age "
        r"coordinate; its 81 entries along age are "
        r"taken by position as age 0, 1, \.\.\., 80",
    ):
        pars = tessavon.build_parameters(
            dict(dataset.data_vars, base_pop=dataset["base_pop"].drop_vars("age")), years=YEARS
        )
    assert_same_run(run(pars), reference)
    named = [d for d in fields.DIMENSIONS if tessavon.inputs.by_name(d)]
    assert named == ["sex", "cd4", "art_dur", "hc1_cd4", "hc2_cd4", "transmission", "timing"]
    with open(os.path.join(ROOT, "docs", "inputs.md"), encoding="utf-8") as f:
        assert "never taken by position: " + ", ".join(f"`{d}`" for d in named) in f.read()


# Likely slips build_parameters warns about, each with the inputs that make it.
SLIPS = {
    "ages taken by position": lambda ds: ds.drop_vars("age"),
    "ages of a DataArray taken by position": lambda ds: dict(
        ds.data_vars, base_pop=ds["base_pop"].drop_vars("age")
    ),
    "no base year": lambda ds: ds.drop_vars("base_year"),
    "a variable that is no field": lambda ds: ds.assign(base_popp=ds["base_pop"]),
}


@pytest.mark.parametrize("slip", list(SLIPS))
def test_input_warnings_point_at_the_callers_line(dataset, slip):
    inputs = SLIPS[slip](dataset)
    with pytest.warns(tessavon.InputWarning) as caught:
        tessavon.build_parameters(inputs, years=YEARS)
    assert [w.filename for w in caught] == [__file__] * len(caught), slip


# Reading a file: only what the model uses


@pytest.fixture(scope="module")
def file_with_a_huge_unused_variable(tmp_path_factory, dataset):
    """The example, and the example with a compressed variable of 1e8 doubles (800 MB once
    read) that the model does not use."""
    netCDF4 = pytest.importorskip("netCDF4")
    directory = tmp_path_factory.mktemp("huge")
    dataset.to_netcdf(directory / "example.nc")
    dataset.to_netcdf(directory / "huge.nc")
    with netCDF4.Dataset(directory / "huge.nc", "a") as nc:
        nc.createDimension("draw", 10**8)
        nc.createVariable("draws", "f8", ("draw",), zlib=True)[:10] = 1.0
    return directory


PEAK = """
import resource, sys
import tessavon
from tessavon.cli import main
if sys.argv[1] == "cli":
    assert main(["project", sys.argv[2], "--no-plot"]) == 0
else:
    tessavon.build_parameters(sys.argv[2])
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, file=sys.stderr)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory counts in the RSS",
)
@pytest.mark.parametrize("how", ["cli", "build_parameters"])
def test_memory_does_not_follow_unused_variables(file_with_a_huge_unused_variable, how):
    import subprocess
    import sys

    def peak(name):
        out = subprocess.run(
            [sys.executable, "-c", PEAK, how, str(file_with_a_huge_unused_variable / name)],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert out.returncode == 0, out.stderr
        return int(out.stderr.split()[-1])

    example_peak, huge_peak = peak("example.nc"), peak("huge.nc")
    assert huge_peak <= 1.2 * example_peak, (example_peak, huge_peak)


def test_an_opened_file_keeps_unused_variables_by_name_unread_and_is_closed(
    file_with_a_huge_unused_variable, dataset
):
    path = file_with_a_huge_unused_variable / "huge.nc"
    with tessavon.inputs.open_inputs(path) as opened:
        assert "draws" in opened.data_vars and not opened["draws"].variable._in_memory
        assert all(opened[f.name].variable._in_memory for f in fields.INPUTS)
        xr.testing.assert_identical(opened[[f.name for f in fields.INPUTS]].load(), dataset)
    with pytest.warns(tessavon.InputWarning, match="draws is not an input field"):
        tessavon.build_parameters(path)
    if os.path.isdir("/proc/self/fd"):
        held = [
            os.readlink(f"/proc/self/fd/{fd}")
            for fd in os.listdir("/proc/self/fd")
            if os.path.islink(f"/proc/self/fd/{fd}")
        ]
        assert str(path) not in held


@pytest.mark.parametrize(
    "labels, error, pattern",
    [
        ([str(y) for y in YEARS], TypeError, r"holds strings \('1970', '1971', '1972', \.\.\.\)"),
        (
            np.array([f"{y}-01-01" for y in YEARS], dtype="datetime64[ns]"),
            ValueError,
            r"holds dates \(1970-01-01 to 2030-01-01\), not calendar years; store the years "
            r"\(1970 to 2030\)",
        ),
        (
            np.array(YEARS) + 0.5,
            ValueError,
            "must hold calendar years as whole numbers, got 1970.5",
        ),
        (
            np.array(YEARS[:-1] + [np.nan]),
            ValueError,
            r"holds .*nan \(61 values\); every year must",
        ),
        (np.array(YEARS) * 10**6, ValueError, "holds 1970000000, which is not a calendar year"),
    ],
    ids=["strings", "dates", "fractions", "nan", "huge"],
)
def test_a_year_coordinate_that_is_not_years_says_what_it_holds(dataset, labels, error, pattern):
    with pytest.raises(error, match="the year coordinate " + pattern):
        tessavon.build_parameters(dataset.assign_coords(year=labels))
    # A labelled value of one field is named by the field.
    rate = dataset["total_rate"].assign_coords(year=labels)
    with pytest.raises(error, match="the year coordinate of total_rate " + pattern):
        tessavon.Variants(dataset, [{"total_rate": rate}])


def test_whole_float_years_are_years(dataset, reference):
    pars = tessavon.build_parameters(dataset.assign_coords(year=np.array(YEARS, dtype=float)))
    assert run(pars)["p_total_pop"].tobytes() == reference["p_total_pop"].tobytes()


@pytest.mark.parametrize(
    "call",
    [
        lambda ds, bad, **kw: tessavon.build_parameters(bad, **kw),
        lambda ds, bad, **kw: tessavon.Variants(ds, [{"total_rate": bad["total_rate"]}], **kw),
        lambda ds, bad, **kw: tessavon.Variants(ds).with_overrides(
            [{"total_rate": bad["total_rate"]}], **kw
        ),
    ],
    ids=["build_parameters", "Variants", "with_overrides"],
)
def test_check_is_the_deprecated_name_of_validate(dataset, call):
    bad = dataset.copy()
    bad["total_rate"] = bad["total_rate"] * -1
    with pytest.warns(DeprecationWarning, match=r"\(check=\.\.\.\) is deprecated; use "):
        call(dataset, bad, check=False)
    call(dataset, bad, validate=False)
    with pytest.raises(tessavon.InputError, match="total_rate"):
        call(dataset, bad, validate=True)
