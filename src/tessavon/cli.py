"""The command line: `tessavon project ...` (also `python -m tessavon project ...`)."""
from __future__ import annotations

import argparse
import os
import sys
import warnings
from typing import List, Optional, Sequence

import pandas as pd

from tessavon.indicators import get_indicator

__all__ = ["main", "format_table"]

# The columns of the printed table; headings, scales and formats are the indicators' own.
TABLE = ["population", "plhiv", "prevalence_15_49", "new_infections", "hiv_deaths",
         "art_15plus", "art_0_14", "hiv_births"]


def format_table(df: pd.DataFrame, every: int = 5) -> str:
    """The main indicators every `every` years and in the last year, one line per year."""
    shown = [get_indicator(name) for name in TABLE]
    years = df.index.to_list()
    rows = [i for i in range(len(years)) if i % every == 0 or i == len(years) - 1]
    cells = [[str(years[i])] + [column.cell(df[column.name].iloc[i]) for column in shown]
             for i in rows]
    headings = ["Year"] + [column.heading for column in shown]
    widths = [max(len(h), *(len(row[k]) for row in cells)) for k, h in enumerate(headings)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(headings, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in cells]
    return "\n".join(lines)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessavon",
        description="Deterministic projection of a national population and its HIV epidemic.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    project = commands.add_parser(
        "project", help="project a country and print its main indicators",
        description="Project the inputs and print the main indicators every five years. "
                    "Files are written only when asked for.")
    project.add_argument("inputs", nargs="?", metavar="INPUTS.nc",
                         help="a NetCDF file of inputs of the form that "
                              "tessavon.example_inputs() returns (see docs/inputs.md); "
                              "default: the built-in example country")
    project.add_argument("--out", metavar="RESULTS.nc",
                         help="write the labelled results (every state field, every year) "
                              "to this NetCDF file")
    project.add_argument("--indicators", metavar="TABLE.csv",
                         help="write the table of indicators by year to this CSV file")
    project.add_argument("--plot", metavar="FIGURE.png",
                         help="write a figure of prevalence, incidence and treatment to this "
                              "file (needs matplotlib: pip install 'tessavon[plot]')")
    project.add_argument("--no-plot", action="store_true",
                         help="write no figure, even if --plot is given")
    return parser


def _fail(message: str) -> int:
    print(f"tessavon: error: {message}", file=sys.stderr)
    return 2


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with `argv` (default: sys.argv[1:]); returns the exit code."""
    args = _parser().parse_args(None if argv is None else list(argv))
    import xarray as xr

    import tessavon

    if args.inputs is None:
        inputs = tessavon.example_inputs()
        source = "the example country"
    else:
        source = args.inputs
        if not os.path.isfile(args.inputs):
            return _fail(f"{args.inputs}: no such file")
        try:
            with xr.open_dataset(args.inputs, engine="netcdf4") as opened:
                inputs = opened.load()
        except Exception as error:  # any reader failure is a malformed file for the user
            reason = getattr(error, "strerror", None) or " ".join(str(error).split())
            return _fail(f"{args.inputs}: not a readable NetCDF file "
                         f"({reason or type(error).__name__})")
    if args.plot and not args.no_plot:
        try:
            from matplotlib.figure import Figure
        except ImportError:
            return _fail("--plot needs matplotlib: pip install 'tessavon[plot]'")
        # Refused before anything runs or is written, rather than by matplotlib at the end.
        formats = Figure().canvas.get_supported_filetypes()
        extension = os.path.splitext(args.plot)[1][1:].lower()
        if extension not in formats:
            return _fail(f"{args.plot}: --plot writes {', '.join(sorted(formats))} files; "
                         "name the figure with one of these extensions")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", tessavon.InputWarning)
            results = tessavon.project(inputs, checks="raise")
    except (ValueError, TypeError) as error:
        return _fail(f"{source}: {' '.join(str(error).split())}")
    for warning in caught:
        if issubclass(warning.category, tessavon.InputWarning):
            print(f"tessavon: warning: {source}: {' '.join(str(warning.message).split())}",
                  file=sys.stderr)
        else:
            warnings.showwarning(warning.message, warning.category, warning.filename,
                                 warning.lineno)
    table = tessavon.indicators(results)

    print(format_table(table))
    peak = table["prevalence_15_49"].idxmax()
    print(f"\nPeak prevalence 15-49: {100 * table['prevalence_15_49'].max():.1f} % in {peak}")
    written: List[str] = []
    try:
        if args.out:
            _make_directory(args.out)
            results.to_netcdf(args.out)
            written.append(f"Results written to {args.out}")
        if args.indicators:
            _make_directory(args.indicators)
            table.to_csv(args.indicators)
            written.append(f"Indicators written to {args.indicators}")
        if args.plot and not args.no_plot:
            tessavon.plot_indicators(table, args.plot)
            written.append(f"Figure written to {args.plot}")
    except OSError as error:
        return _fail(f"{error.filename or ''}: {error.strerror or error}")
    for line in written:
        print(line)
    return 0


def _make_directory(path: str) -> None:
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
