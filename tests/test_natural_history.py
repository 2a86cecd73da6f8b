"""The default natural history: the published cohort figures it meets, how they are measured,
and where it is used."""

import importlib.util
import os

import numpy as np
import pytest

import tessavon
from tessavon.demography import DEMOGRAPHIC_FIELDS
from tessavon.fields import INPUT_SOURCE, INPUTS
from tessavon.natural_history import (
    GIVES_WAY,
    NATURAL_HISTORY_FIELDS,
    OTHER_CAUSES,
    refresh_document,
)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
nh = importlib.import_module("tessavon.natural_history")


def test_the_default_set_meets_the_published_figures():
    table = tessavon.cohort_figures()
    missed = table.index[~table["within"]].tolist()
    assert missed == list(GIVES_WAY), table.loc[missed, ["published", "model"]]
    # The one that gives way falls short of Cori's years below 200, with about what
    # Glynn's survival leaves after Lodi's time to 200.
    assert 2.5 < table.loc["years_below_200", "model"] < 5.06


def test_the_figures_of_other_inputs_are_their_own():
    # The example's illustrative natural history is measured as such: adults die years too
    # early, which is what item 1 of the failed country run traced back to it.
    table = tessavon.cohort_figures(tessavon.example_inputs())
    assert table.loc["survival_30", "model"] < 0.7 * 10.5
    assert not table.loc["survival_30", "within"]
    # The default set given as inputs is the default set.
    own = tessavon.cohort_figures(tessavon.natural_history())
    np.testing.assert_array_equal(own["model"], tessavon.cohort_figures()["model"])


def _one_stage(mortality, progression=0.0, child_mortality=None, art_mortality=None):
    """A natural history simple enough to know its figures: everybody enters above 500, each
    stage is left at `progression`; one HIV mortality at every stage and age."""
    ds = tessavon.natural_history()
    entry = np.zeros(ds["cd4_initial_distribution"].shape)
    entry[0] = 1.0
    ds["cd4_initial_distribution"][:] = entry
    prog = np.zeros(ds["cd4_progression"].shape)
    prog[:6] = progression
    ds["cd4_progression"][:] = prog
    ds["cd4_mortality"][:] = mortality
    if child_mortality is not None:
        ds["hc1_cd4_mort"][:] = child_mortality
        ds["hc1_cd4_prog"][:] = 0.0
    if art_mortality is not None:
        ds["mortality"][:] = art_mortality
    return ds


@pytest.mark.parametrize("mortality, progression", [(0.05, 0.2), (0.12, 0.35), (0.3, 0.25)])
def test_adult_figures_of_constant_rates(mortality, progression):
    table = tessavon.cohort_figures(_one_stage(mortality, progression))
    model = table["model"]
    # Other causes are counted from the first year end on, half a year of them less.
    median = (np.log(2) + OTHER_CAUSES * 0.45) / (mortality + OTHER_CAUSES)
    for age in (20, 27, 30, 40, 47):
        assert model[f"survival_{age}"] == pytest.approx(median, rel=0.01)
    assert model["below_500"] == pytest.approx(np.log(2) / progression, rel=0.03)
    assert model["years_above_500"] == pytest.approx(1 / progression, rel=0.04)
    assert model["entry_above_500"] == 100
    assert model["deaths_above_500"] == pytest.approx(100 * mortality, rel=0.03)
    assert model["deaths_350_500"] == pytest.approx(100 * mortality, rel=0.03)


@pytest.mark.parametrize("child_mortality", [0.1, 0.3, 0.6])
def test_child_deaths_of_a_constant_rate(child_mortality):
    # The rate acts once a year on the children of the year's end, those born in it too:
    # alive at the year ends (1 - m), (1 - m)^2, ..., at exact age 1 halfway between.
    table = tessavon.cohort_figures(_one_stage(0.1, 0.3, child_mortality=child_mortality))
    alive = 1 - child_mortality
    assert table.loc["child_dead_1", "model"] == pytest.approx(100 * (1 - alive**1.5))
    assert table.loc["child_dead_2", "model"] == pytest.approx(100 * (1 - alive**2.5))


@pytest.mark.parametrize("art_mortality", [0.02, 0.1, 0.4])
def test_deaths_on_treatment_of_a_constant_rate(art_mortality):
    table = tessavon.cohort_figures(_one_stage(0.1, 0.3, art_mortality=art_mortality))
    # Two duration stages of half a year on average before the third.
    first_year = 1 - (2 / (2 + art_mortality)) ** 2
    assert table.loc["art_first_year", "model"] == pytest.approx(100 * first_year, rel=0.03)
    assert table.loc["art_later", "model"] == pytest.approx(100 * art_mortality, rel=0.03)


def test_a_series_by_year_is_read_at_its_first_year():
    ds = _one_stage(0.1, 0.3, art_mortality=0.1)
    base = tessavon.cohort_figures(ds).loc["art_later", "model"]
    ds["mortaility_time_rate_ratio"][:] = 1.0
    ds["mortaility_time_rate_ratio"][:, 0] = 0.5  # 1970 only
    halved = tessavon.cohort_figures(ds).loc["art_later", "model"]
    assert halved == pytest.approx(base / 2, rel=0.01)


def test_transmission_is_higher_with_breastfeeding():
    table = tessavon.cohort_figures()
    assert table.loc["transmission_bf", "model"] > table.loc["transmission_no_bf", "model"]


def test_cohort_figures_refuse_what_they_cannot_measure():
    with pytest.raises(TypeError, match=r"inputs must be an xarray.Dataset"):
        tessavon.cohort_figures({"cd4_mortality": 1.0})
    with pytest.raises(tessavon.InputError, match="cd4_mortality lacks the dimension sex"):
        tessavon.cohort_figures(tessavon.natural_history().isel(sex=0, drop=True))
    # Rates given per 100 person-years are refused as any input would be, by field.
    per_100 = tessavon.natural_history()
    per_100["cd4_mortality"] = per_100["cd4_mortality"] * 100
    with pytest.raises(
        ValueError, match=r"^cohort_figures: NaturalHistory\.cd4_mortality.*per 100"
    ):
        tessavon.cohort_figures(per_100)


def test_natural_history_is_labelled_like_the_other_inputs():
    ds = tessavon.natural_history()
    example = tessavon.example_inputs()
    assert sorted(ds.data_vars) == sorted(NATURAL_HISTORY_FIELDS)
    # Every field documented as natural history but the two settings of the model.
    documented = {f.name for f in INPUTS if INPUT_SOURCE[f.name] == "natural history"}
    assert documented - set(NATURAL_HISTORY_FIELDS) == {"hts_per_year", "hAG_15plus"}
    for name in NATURAL_HISTORY_FIELDS:
        assert ds[name].dims == example[name].dims, name
        assert ds[name].attrs == example[name].attrs, name
        assert ds[name].dtype == example[name].dtype, name
        for dim in ds[name].dims:
            if dim != "year":
                np.testing.assert_array_equal(ds[dim], example[dim])
    later = tessavon.natural_history(range(1990, 2051))
    assert int(later["year"][0]) == 1990 and later.sizes["year"] == 61
    np.testing.assert_array_equal(
        later["hc_art_mort_rr"].isel(year=-1), ds["hc_art_mort_rr"].isel(year=0)
    )
    for years in ([1990, 1992], [1990.5, 1991.5], [], ["1990"]):
        with pytest.raises(ValueError, match="consecutive whole years"):
            tessavon.natural_history(years)
    # Each call is a copy of its own.
    ds["cd4_mortality"][:] = 0
    assert float(tessavon.natural_history()["cd4_mortality"].max()) > 0


def _demography():
    example = tessavon.example_inputs()
    return example[list(DEMOGRAPHIC_FIELDS)]


def test_country_inputs_take_the_default_natural_history():
    inputs = tessavon.country_inputs(_demography())
    history = tessavon.natural_history()
    for name in NATURAL_HISTORY_FIELDS:
        if "year" in history[name].dims:
            assert (inputs[name] == history[name].isel(year=0)).all(), name
        else:
            np.testing.assert_array_equal(inputs[name], history[name], err_msg=name)
    # An epidemic that lacks them gets them too; one that has them keeps its own.
    example = tessavon.example_inputs()
    partial = tessavon.country_inputs(_demography(), example[["total_rate", "relative_risk_age"]])
    np.testing.assert_array_equal(partial["cd4_mortality"], history["cd4_mortality"])
    np.testing.assert_array_equal(partial["total_rate"], example["total_rate"])
    full = tessavon.country_inputs(_demography(), example)
    np.testing.assert_array_equal(full["cd4_mortality"], example["cd4_mortality"])


def test_an_hiv_off_projection_is_unchanged_bit_for_bit():
    inputs = tessavon.country_inputs(_demography())
    before = inputs.copy(deep=True)
    example = tessavon.example_inputs()
    for name in NATURAL_HISTORY_FIELDS:
        before[name] = (
            example[name]
            if "year" not in example[name].dims
            else example[name].sel(year=before["year"])
        )
    new, old = tessavon.project(inputs), tessavon.project(before)
    assert float(new["p_total_pop"].sum()) > 0
    for name in new.data_vars:
        np.testing.assert_array_equal(new[name], old[name], err_msg=name)


def test_the_documented_table_is_fresh():
    path = os.path.join(ROOT, "docs", "natural_history.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert refresh_document(text) == text, (
        "docs/natural_history.md is stale: run `python -m tessavon.docs docs`"
    )
    with pytest.raises(ValueError, match="marker lines are missing"):
        refresh_document("# no table here\n")


def test_the_script_chooses_the_numbers_the_package_holds():
    pytest.importorskip("scipy")
    found = importlib.util.spec_from_file_location(
        "choose_natural_history", os.path.join(ROOT, "scripts", "choose_natural_history.py")
    )
    script = importlib.util.module_from_spec(found)
    found.loader.exec_module(script)
    chosen = script.choose()
    # Rounded to three digits; another release of scipy takes another path to them along the
    # flat trade-off between progression and mortality (5 % apart measured on CPython 3.12's),
    # meeting the same figures.
    assert chosen["entry_above_500"] == pytest.approx(nh.ENTRY_ABOVE_500, rel=0.1)
    for key, held in (
        ("progression", nh.PROGRESSION),
        ("mortality", nh.MORTALITY),
        ("age_multiplier", nh.AGE_MULTIPLIER),
        ("art_mortality", nh.ART_MORTALITY_100_199),
        ("hc1_mortality_age", nh.HC1_MORTALITY_AGE),
    ):
        np.testing.assert_allclose(chosen[key], held, rtol=0.1, err_msg=key)


def test_the_docs_command_rewrites_a_stale_table(tmp_path, capsys):
    from tessavon import docs

    with open(os.path.join(ROOT, "docs", "natural_history.md"), encoding="utf-8") as f:
        fresh = f.read()
    start = fresh.index(nh.TABLE_START) + len(nh.TABLE_START)
    stale = fresh[:start] + "\n| an old table |\n" + fresh[fresh.index(nh.TABLE_END) :]
    (tmp_path / "natural_history.md").write_text(stale, encoding="utf-8")
    assert docs.main([str(tmp_path)]) == 0
    assert (tmp_path / "natural_history.md").read_text(encoding="utf-8") == fresh
    assert "natural_history.md" in capsys.readouterr().out
