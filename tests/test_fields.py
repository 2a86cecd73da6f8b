"""The `fields` table of every record class, and the type stubs checked against it."""

import ast
import gc
import os
import weakref

import numpy as np
import pytest

import tessavon
from conftest import (
    ARRAY_RECORDS,
    N_YEARS,
    STATE_PARTS,
    all_records,
    build_parameters,
    record_arguments,
    state_arrays,
)
from tessavon import fields
from tessavon._reference import stubs

CLASSES = [
    "Demography",
    "Incidence",
    "NaturalHistory",
    "Art",
    "Children",
    "Options",
    "BaseModelParameters",
    "ChildModelParameters",
    "Parameters",
    "BaseModelState",
    "ChildModelState",
    "State",
]

# The extent of every dimension name; None: chosen by the caller. Each field's shape must
# agree with it: one extent per name across all records.
DIMS = {name: d.size for name, d in fields.DIMENSIONS.items()}

STUBS = os.path.join(os.path.dirname(__file__), "..", "src", "tessavon", "_core.pyi")


def all_fields():
    return [(cls, field) for cls in CLASSES for field in getattr(tessavon, cls).fields]


@pytest.mark.parametrize(
    "cls, field", all_fields(), ids=lambda x: x if isinstance(x, str) else x[0]
)
def test_each_entry_is_consistent(cls, field):
    name, kind, dtype, dims, shape = field
    assert isinstance(name, str) and isinstance(dims, tuple) and isinstance(shape, tuple)
    assert len(dims) == len(shape)
    assert shape == tuple(DIMS[d] for d in dims)
    if kind in ("int", "float", "record"):
        assert dims == ()
    if kind == "record":
        assert dtype in CLASSES and dtype != cls
    else:
        assert kind in ("view", "owned", "int", "float")
        assert dtype == (
            "int32" if kind == "int" else "float64" if kind == "float" else dtype
        ) and dtype in ("int32", "float64")
    if cls in STATE_PARTS:
        assert kind == "view" and dtype == "float64" and None not in shape


@pytest.mark.parametrize("dim", list(fields.DIMENSIONS))
def test_each_dimension_has_its_extent_of_labels(dim):
    d = fields.DIMENSIONS[dim]
    if dim == "year":
        assert d.size is None and d.labels is None
    else:
        assert d.size is not None and d.labels is not None and len(d.labels) == d.size
        assert len(set(d.labels)) == d.size


@pytest.mark.parametrize(
    "cls, index, entry",
    [
        (
            "Demography",
            1,
            (
                "survival_probability",
                "view",
                "float64",
                ("survival_age", "sex", "year"),
                (82, 2, None),
            ),
        ),
        (
            "Incidence",
            1,
            ("relative_risk_age", "view", "float64", ("hiv_age", "sex", "year"), (66, 2, None)),
        ),
        ("NaturalHistory", 3, ("scale_cd4_mortality", "int", "int32", (), ())),
        ("Art", 0, ("idx_hm_elig", "owned", "int32", ("year",), (None,))),
        ("Art", 7, ("initiation_mortality_weight", "float", "float64", (), ())),
        (
            "Children",
            10,
            ("hc_art_elig_cd4", "owned", "float64", ("child_age", "year"), (15, None)),
        ),
        ("Children", 15, ("hc_art_val", "view", "float64", ("age_group", "year"), (4, None))),
        (
            "Children",
            25,
            (
                "PMTCT_transmission_rate",
                "view",
                "float64",
                ("pmtct_row", "regimen", "timing"),
                (5, 7, 2),
            ),
        ),
        ("Children", 37, ("hc_age_coarse", "view", "float64", ("child_age",), (15,))),
        ("Options", 2, ("hAG_15plus", "int", "int32", (), ())),
        ("ChildModelParameters", 0, ("children", "record", "Children", (), ())),
        ("BaseModelState", 1, ("births", "view", "float64", ("one",), (1,))),
        (
            "ChildModelState",
            7,
            (
                "hc2_art_aids_deaths",
                "view",
                "float64",
                ("art_dur", "hc2_cd4", "hc2_age", "sex"),
                (3, 6, 10, 2),
            ),
        ),
        ("State", 1, ("children", "record", "ChildModelState", (), ())),
    ],
)
def test_entries(cls, index, entry):
    assert getattr(tessavon, cls).fields[index] == entry


def test_lengths_and_options():
    # The records of input arrays hold as many fields as fields.py has words for (which
    # fields, test_every_engine_field_has_words_and_every_entry_a_field says): a new input
    # changes its table row and its words, not this test.
    lengths = {
        cls: len(getattr(tessavon, cls).fields) for cls in CLASSES if cls not in ARRAY_RECORDS
    }
    assert lengths == {
        "Options": 3,
        "BaseModelParameters": 5,
        "ChildModelParameters": 1,
        "Parameters": 2,
        "BaseModelState": 12,
        "ChildModelState": 14,
        "State": 2,
    }
    assert sum(len(getattr(tessavon, cls).fields) for cls in ARRAY_RECORDS) + 3 == len(
        fields.INPUTS
    )
    assert [f[0] for f in tessavon.Options.fields] == ["hts_per_year", "ts_art_start", "hAG_15plus"]


def test_state_table_matches_the_run_output():
    out = tessavon.run_model_cpp(build_parameters(), N_YEARS, [0, 1])
    expected = {}
    for part in STATE_PARTS:
        for name, _, _, dims, shape in getattr(tessavon, part).fields:
            expected[name] = (2,) if dims == ("one",) else shape + (2,)
    assert {k: v.shape for k, v in out.items()} == expected
    assert list(out) == list(expected)


@pytest.mark.parametrize("cls", CLASSES)
def test_fields_is_read_only_on_class_and_instance(cls):
    klass = getattr(tessavon, cls)
    before = klass.fields
    with pytest.raises(AttributeError):
        klass.fields = ()
    if cls in ARRAY_RECORDS + ["Options"]:
        instance = klass(*record_arguments(cls)) if cls != "Options" else klass(10, 3, 66)
        assert instance.fields is before
        with pytest.raises(AttributeError):
            instance.fields = ()
    assert klass.fields == before


def constructor_arguments(cls):
    """Valid constructor arguments of cls, each an object of its own."""
    if cls in ARRAY_RECORDS:
        args = record_arguments(cls)
    elif cls in STATE_PARTS:
        arrays = state_arrays()
        args = [arrays[f[0]] for f in getattr(tessavon, cls).fields]
    else:
        record = all_records()[cls]
        args = [getattr(record, name) for name, *_ in type(record).fields]
    return args


@pytest.mark.parametrize("cls", [c for c in CLASSES if c not in ("Options", "State")])
def test_views_and_records_are_kept_alive_owned_arrays_are_not(cls):
    args = constructor_arguments(cls)
    probes = [
        weakref.ref(a) if isinstance(a, np.ndarray) or hasattr(a, "fields") else None for a in args
    ]
    record = getattr(tessavon, cls)(*args)
    del args
    gc.collect()
    for (name, kind, *_), probe in zip(type(record).fields, probes):
        if probe is None:
            continue
        alive = probe() is not None
        assert alive == (kind in ("view", "record")), name
    del record
    gc.collect()
    assert all(probe is None or probe() is None for probe in probes)


# The stub annotation of each kind of argument or property.
def stub_type(kind, dtype):
    if kind in ("view", "owned"):
        return "_I32" if dtype == "int32" else "_F64"
    return {"int": "int", "float": "float"}.get(kind, dtype)


def stub_classes():
    with open(STUBS) as f:
        tree = ast.parse(f.read())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_the_record_stubs_are_written_from_the_tables():
    with open(STUBS, encoding="utf-8") as f:
        text = f.read()
    assert stubs(text) == text, "src/tessavon/_core.pyi is stale: run `python -m tessavon.docs`"


@pytest.mark.parametrize("cls", CLASSES)
def test_stubs_follow_the_table(cls):
    stub = stub_classes()[cls]
    fields = getattr(tessavon, cls).fields
    methods = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    init = methods["__init__"].args
    params = init.posonlyargs + init.args
    assert params[0].arg == "self"
    params = params[1:]
    assert [p.arg for p in params] == [f[0] for f in fields]
    # Positional only unless a state part.
    assert len(init.posonlyargs) == (0 if cls in STATE_PARTS else len(fields) + 1)
    for p, (name, kind, dtype, _, _) in zip(params, fields):
        expected = "ArrayLike" if kind == "owned" else stub_type(kind, dtype)
        assert ast.unparse(p.annotation) == expected, name

    properties = [
        n
        for n in stub.body
        if isinstance(n, ast.FunctionDef)
        and any(ast.unparse(d) == "property" for d in n.decorator_list)
    ]
    runtime = [
        n
        for n, v in vars(getattr(tessavon, cls)).items()
        if isinstance(v, property) and n not in ("fields", "reads")
    ]
    assert [p.name for p in properties] == runtime
    returns = {p.name: ast.unparse(p.returns) for p in properties}
    for name, kind, dtype, _, _ in fields:
        assert returns[name] == stub_type(kind, dtype), name
    declared = [ast.unparse(n.target) for n in stub.body if isinstance(n, ast.AnnAssign)]
    assert declared == (
        ["fields", "reads"] if hasattr(getattr(tessavon, cls), "reads") else ["fields"]
    )


@pytest.mark.parametrize(
    "root, words", [("Parameters", fields._INPUT_ROWS), ("State", fields._OUTPUT_ROWS_BY_NAME)]
)
def test_every_engine_field_has_words_and_every_entry_a_field(root, words):
    engine = [
        name
        for _, record in fields.leaf_records(root)
        for name, *_ in getattr(tessavon, record).fields
    ]
    assert len(engine) == len(set(engine))
    without_words = [name for name in engine if name not in words]
    without_field = [name for name in words if name not in engine]
    assert (without_words, without_field) == ([], [])


@pytest.mark.parametrize("record", list(fields.RECORDS))
def test_reads_follow_the_field_table(record):
    # One row per field, in the table's order, each naming entries the first axis holds.
    cls = getattr(tessavon, record)
    assert [r[0] for r in cls.reads] == [f[0] for f in cls.fields]
    for (name, years, rows, offset, tail), (_, _, _, dims, shape) in zip(cls.reads, cls.fields):
        assert years in fields._YEARS_TEXT or years in ("never", "initial_state"), name
        assert offset in (0, -1) and tail >= 0, name
        if rows is not None:
            assert dims and rows and 0 <= min(rows) <= max(rows) < shape[0], name


def test_where_and_read_come_from_the_engine():
    reads = {r[0]: r for record in fields.RECORDS for r in getattr(tessavon, record).reads}
    for f in fields.INPUTS:
        _, years, rows, offset, tail = reads[f.name]
        assert (f.years_read, f.year_offset) == (years, offset), f.name
        if rows is not None:
            assert f.where == {f.dims[0]: rows}, f.name
            assert fields._listed(rows) in f.read, f.name
        elif tail:
            assert f.where == {f.dims[0]: tuple(range(f.shape[0] - tail))}, f.name
        else:
            assert f.where == {}, f.name


def test_a_new_row_takes_its_words_from_its_rules_and_the_engine():
    from tessavon.rules import NonNegative

    row = fields.Input(
        name="scratch",
        long_name="a scratch field",
        units="1",
        scale="rate",
        source=fields.NATURAL,
        meaning="unused",
        rules=(NonNegative(),),
    )
    f = fields._joined(
        row,
        "Children",
        "view",
        "float64",
        ("vt_row", "year"),
        ("scratch", "child_art", (0, 3), 0, 0),
    )
    assert (f.valid, f.read, f.where) == (
        ">= 0",
        "vt_row entries 0 and 3, years after the ART start year",
        {"vt_row": (0, 3)},
    )
    worded = fields._joined(
        fields.replace(row, read="rows {rows}", valid="0 to {rows}"),
        "Children",
        "view",
        "float64",
        ("vt_row",),
        ("scratch", "every", (1, 2, 3), 0, 0),
    )
    assert (worded.valid, worded.read) == ("0 to 1 to 3", "rows 1 to 3")


def test_a_row_without_a_known_source_is_refused():
    with pytest.raises(ValueError, match="source is 'elsewhere'; it must be one of"):
        fields.Input(
            name="scratch", long_name="", units="1", scale="", source="elsewhere", meaning=""
        )


@pytest.mark.parametrize(
    "module, old, new",
    [
        ("fields", "Field", "Input"),
        ("fields", "InputText", "Input"),
        ("fields", "OutputText", "Output"),
        ("rules", "Field", "Checked"),
    ],
)
def test_old_names_still_work_with_a_warning(module, old, new):
    import importlib

    mod = importlib.import_module(f"tessavon.{module}")
    with pytest.warns(DeprecationWarning, match=f"tessavon.{module}.{old} is deprecated"):
        assert getattr(mod, old) is getattr(mod, new)
    with pytest.warns(DeprecationWarning):
        assert set(fields.INPUT_TEXT) == {f.name for f in fields.INPUTS}


def test_records_are_built_and_read_back_by_walking_their_tables():
    from tessavon import example

    inputs = example.build_inputs()
    pars = fields.build_record("Parameters", inputs)
    for path, record in fields.leaf_records("Parameters"):
        part = pars
        for name in path:
            part = getattr(part, name)
        assert type(part).__name__ == record
    values = fields.record_values(pars)
    assert list(values) == [f.name for f in fields.INPUTS]
    for f in fields.INPUTS:
        np.testing.assert_array_equal(values[f.name], inputs[f.name], err_msg=f.name)
        if not f.is_scalar:
            assert np.shares_memory(values[f.name], inputs[f.name]) == (f.kind == "view")
    arrays = fields.state_arrays()
    assert list(arrays) == [o.name for o in fields.OUTPUTS]
    state = fields.make_state(arrays)
    assert all(np.shares_memory(v, arrays[k]) for k, v in fields.record_values(state).items())
