"""The documentation site: its examples run as written, its reference names every public name."""

import os
import re

import pytest

import tessavon

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
INCLUDE = re.compile(r"```\{include\} (?P<path>\S+)\n(?P<options>(?::[^\n]*\n)*)```")
# Their own tests run them (the guide beside the data files it reads).
RUN_ELSEWHERE = {"own_country.md", "fitting.md"}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def expanded(page):
    """The page's text with its includes replaced by the parts of the files they take."""

    def include(match):
        text = read(os.path.join(DOCS, match["path"]))
        options = dict(re.findall(r':([\w-]+): "?(.*?)"?\n', match["options"]))
        if "start-after" in options:
            text = text[text.index(options["start-after"]) + len(options["start-after"]) :]
        if "end-before" in options:
            text = text[: text.index(options["end-before"])]
        return text

    return INCLUDE.sub(include, read(os.path.join(DOCS, page)))


def pages():
    return sorted(name for name in os.listdir(DOCS) if name.endswith(".md"))


def test_every_page_is_in_the_site():
    index = read(os.path.join(DOCS, "index.md"))
    listed = set(re.findall(r"^(\w+)$", index[index.index("{toctree}") :], flags=re.M))
    assert listed | {"index"} == {os.path.splitext(name)[0] for name in pages() + ["api.rst"]}


def examples(page):
    return re.findall(r"```python\n(.*?)```", expanded(page), flags=re.S)


@pytest.mark.parametrize("page", [p for p in pages() if p not in RUN_ELSEWHERE and examples(p)])
def test_examples_of_the_page_run_as_written(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Examples that stand alone in a reference page take the package and the example's
    # inputs as `ds`, as the pages say.
    namespace = {"__name__": "__docs__", "tessavon": tessavon, "ds": tessavon.example_inputs()}
    for block in examples(page):
        exec(compile(block, page, "exec"), namespace)


def test_the_api_reference_shows_every_public_name():
    reference = read(os.path.join(DOCS, "api.rst"))
    shown = set(re.findall(r"^\.\. (?:auto\w+|data):: (?:tessavon\.)?(\w+)", reference, flags=re.M))
    assert shown == set(tessavon.__all__)
