"""Incidence from the epidemic itself: the transmission term of the yearly incidence rate."""

import hashlib

import numpy as np
import pytest

import tessavon
from tessavon import example as example_country

# The example's outputs, every field and year, as they were before the transmission term.
EXAMPLE_DIGEST = "2b27f71e6bcec4250a64f7601523ea3dc78db98d4b61e0349649df83a994b59b"


def digest(out):
    h = hashlib.sha256()
    for key in sorted(out):
        h.update(key.encode())
        h.update(np.ascontiguousarray(out[key]).tobytes(order="F"))
    return h.hexdigest()


def run(inputs):
    pars = example_country.example_parameters(inputs)
    return tessavon.run_model_cpp(
        pars, len(example_country.YEARS), list(range(len(example_country.YEARS)))
    )


def with_transmission(ds, rate=0.5, seed_year=1978):
    """The example with a seed pulse of incidence and a transmission rate that falls after
    1990 (an epidemic of its own, peaking near 17 % prevalence)."""
    years = ds["year"].values
    out = ds.copy()
    out["total_rate"] = ("year", np.where(years == seed_year, 0.002, 0.0))
    out["transmission_rate"] = (
        "year",
        rate * np.where(years < 1990, 1.0, np.exp(-0.06 * (years - 1990))),
    )
    return out


def scaled_treatment(ds, factor):
    out = ds.copy()
    out["adults_on_art"] = ds["adults_on_art"] * factor
    return out


@pytest.mark.parametrize("rho", [None, 0.0, 1.0])
def test_the_example_without_a_transmission_rate_is_unchanged(rho):
    inputs = example_country.build_inputs()
    assert not inputs["transmission_rate"].any()
    if rho is not None:
        inputs["relative_infectiousness_art"] = rho
    assert digest(run(inputs)) == EXAMPLE_DIGEST


@pytest.mark.parametrize(
    "build", [tessavon.build_parameters, lambda ds: tessavon.Variants(ds, [{}])[0]]
)
def test_inputs_without_the_transmission_fields_project_as_before(build):
    ds = tessavon.example_inputs().drop_vars(["transmission_rate", "relative_infectiousness_art"])
    pars = build(ds)
    rho = tessavon.fields.input_field("relative_infectiousness_art").absent
    assert pars.base.incidence.relative_infectiousness_art == rho
    assert rho == example_country.RELATIVE_INFECTIOUSNESS_ART
    out = tessavon.run_model_cpp(pars, ds.sizes["year"], list(range(ds.sizes["year"])))
    assert digest(out) == EXAMPLE_DIGEST


def test_more_treatment_prevents_infections():
    ds = with_transmission(tessavon.example_inputs())
    table = {f: tessavon.indicators(tessavon.project(scaled_treatment(ds, f))) for f in (0.5, 1.0)}
    before = table[1.0].loc[1971:2003, "new_infections"]
    assert (table[0.5].loc[1971:2003, "new_infections"] == before).all()
    averted = (table[0.5] - table[1.0]).loc[2006:, "new_infections"]
    assert (averted > 0).all()
    # Prevention, not only survival: fewer infections per person living with HIV.
    per_plhiv = {f: t.loc[2015, "new_infections"] / t.loc[2014, "plhiv"] for f, t in table.items()}
    assert per_plhiv[1.0] < per_plhiv[0.5]


def test_treatment_prevents_nothing_where_it_leaves_infectiousness_whole():
    ds = with_transmission(tessavon.example_inputs())
    ds["relative_infectiousness_art"] = 1.0
    low, high = (tessavon.indicators(tessavon.project(scaled_treatment(ds, f))) for f in (0.5, 1.0))
    # Treatment keeps people alive to transmit: more infections, not fewer.
    assert (high.loc[2006:, "new_infections"] >= low.loc[2006:, "new_infections"]).all()


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("transmission_rate", -0.1, r"^Incidence\.transmission_rate\[\d+\] \(year=\d+\) is -0\.1"),
        ("transmission_rate", np.nan, r"^Incidence\.transmission_rate\[\d+\] \(year=\d+\) is nan"),
        ("relative_infectiousness_art", 1.5, r"^Incidence\.relative_infectiousness_art is 1\.5"),
        (
            "relative_infectiousness_art",
            -0.01,
            r"^Incidence\.relative_infectiousness_art is -0\.01",
        ),
    ],
)
def test_impossible_values_are_refused(field, value, message):
    ds = tessavon.example_inputs()
    if field == "transmission_rate":
        ds[field] = ds[field].where(ds["year"] != 1990, value)
    else:
        ds[field] = value
    with pytest.raises(tessavon.InputError, match=message):
        tessavon.build_parameters(ds)
