"""Sphinx configuration of the documentation site (`nox -s docs`, or
`sphinx-build -W -b html docs docs/_build/html` with tessavon and the docs group installed)."""

import os
import subprocess
import sys

import tessavon

project = "tessavon"
author = "The tessavon developers"
copyright = "the tessavon developers"
release = version = tessavon.__version__

extensions = ["myst_parser", "numpydoc", "sphinx.ext.autodoc"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "_generated/*.txt"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

autodoc_member_order = "bysource"
autodoc_typehints = "none"  # the numpydoc sections give the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
# Every documented function and method says what it takes and returns. The extension's
# functions and records have no signature numpydoc can read, so their parameters would all
# look unknown.
numpydoc_validation_checks = {"PR01", "PR02", "RT01"}
# Fit and Scenarios are made by fit() and Fit.scenarios(), never by their users: their class
# docstrings list attributes, not the internal constructors' arguments (their methods are
# still checked).
numpydoc_validation_exclude = {
    r"^tessavon\.\w+_cpp$",
    r"^tessavon\.Fit$",
    r"^tessavon\.Scenarios$",
} | {rf"^tessavon\.{cls.__name__}$" for cls in tessavon.RECORD_CLASSES}

html_theme = "pydata_sphinx_theme"
html_title = f"tessavon {release}"
html_theme_options = {"navigation_with_keys": False, "show_toc_level": 2}

# The command line's help, as the installed command prints it.
_here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(_here, "_generated"), exist_ok=True)
for _args, _name in [
    ([], "help.txt"),
    (["project"], "project_help.txt"),
    (["serve"], "serve_help.txt"),
]:
    _help = subprocess.run(
        [sys.executable, "-m", "tessavon", *_args, "--help"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    with open(os.path.join(_here, "_generated", _name), "w", encoding="utf-8") as _out:
        _out.write(_help)
