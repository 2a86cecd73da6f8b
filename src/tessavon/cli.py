"""The command line: `tessavon project ...` (also `python -m tessavon project ...`)."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import stat
import sys
import threading
import warnings
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import pandas as pd

from tessavon._files import Staged, standard_stream
from tessavon.indicators import get_indicator

__all__ = ["main", "format_table"]

# The columns of the printed table; headings, scales and formats are the indicators' own.
TABLE = [
    "population",
    "plhiv",
    "prevalence_15_49",
    "new_infections",
    "hiv_deaths",
    "art_15plus",
    "art_0_14",
    "hiv_births",
]


def format_table(df: pd.DataFrame, every: int = 5) -> str:
    """The main indicators every `every` years and in the last year, one line per year."""
    shown = [get_indicator(name) for name in TABLE]
    years = df.index.to_list()
    rows = [i for i in range(len(years)) if i % every == 0 or i == len(years) - 1]
    cells = [
        [str(years[i])] + [column.cell(df[column.name].iloc[i]) for column in shown] for i in rows
    ]
    headings = ["Year"] + [column.heading for column in shown]
    widths = [max(len(h), *(len(row[k]) for row in cells)) for k, h in enumerate(headings)]
    lines = ["  ".join(h.rjust(w) for h, w in zip(headings, widths))]
    lines += ["  ".join(c.rjust(w) for c, w in zip(row, widths)) for row in cells]
    return "\n".join(lines)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessavon",
        description="Deterministic projection of a national population and its HIV epidemic.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    project = commands.add_parser(
        "project",
        help="project a country and print its main indicators",
        description="Project the inputs and print the main indicators every five years. "
        "Files are written only when asked for, each whole or not at all, "
        "before the table is printed. Exit codes: 0 done, 2 an error (one line "
        "on stderr), 130 interrupted.",
    )
    project.add_argument(
        "inputs",
        nargs="?",
        metavar="INPUTS.nc",
        help="a NetCDF file of inputs of the form that "
        "tessavon.example_inputs() returns (see docs/inputs.md); "
        "default: the built-in example country",
    )
    project.add_argument(
        "--out",
        metavar="RESULTS.nc",
        help="write the labelled results (every state field, every year) to this NetCDF file",
    )
    project.add_argument(
        "--indicators",
        metavar="TABLE.csv",
        help="write the table of indicators by year to this CSV file",
    )
    project.add_argument(
        "--plot",
        metavar="FIGURE.png",
        help="write a figure of prevalence, incidence and treatment to this "
        "file (needs matplotlib: pip install 'tessavon[plot]')",
    )
    project.add_argument(
        "--no-plot", action="store_true", help="write no figure, even if --plot is given"
    )
    serve = commands.add_parser(
        "serve",
        help="explore scenarios in the browser (pip install 'tessavon[web]')",
        description="Serve the scenario explorer: a page where a country is loaded, "
        "programme scenarios are edited and projected, fitted to survey data "
        "and downloaded. It listens on 127.0.0.1 (this machine only) unless "
        "--host says otherwise. Stop it with Ctrl-C: every upload is removed.",
    )
    serve.add_argument(
        "inputs",
        nargs="?",
        metavar="INPUTS.nc",
        help="an inputs file the page offers beside the example country",
    )
    serve.add_argument(
        "--host",
        default="127.0.0.1",
        help="the address to listen on (default 127.0.0.1: this machine "
        "only; 0.0.0.0 lets every machine that reaches this one use the "
        "explorer, with no password and no encryption)",
    )
    serve.add_argument(
        "--port", type=int, default=8050, help="the port (default 8050; 0 picks a free one)"
    )
    serve.add_argument(
        "--max-upload-mb",
        type=float,
        default=64.0,
        metavar="MB",
        help="the largest inputs file accepted (default 64 MB)",
    )
    serve.add_argument(
        "--session-minutes",
        type=float,
        default=60.0,
        metavar="MINUTES",
        help="a session idle this long ends and its uploads are removed (default 60)",
    )
    return parser


def _fail(message: str) -> int:
    print(f"tessavon: error: {message}", file=sys.stderr)
    return 2


# The option of each output and a file name to suggest for it.
OUTPUTS = [("--out", "results.nc"), ("--indicators", "indicators.csv"), ("--plot", "figure.png")]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line with `argv` (default: sys.argv[1:]); returns the exit code:
    0 done, 2 a user error (one line on stderr), 130 interrupted (Ctrl-C).

    Every file is written whole or not at all: to a temporary file beside it, moved into
    place once complete, so that an error or an interruption leaves the previous file as it
    was.
    """
    try:
        stack = contextlib.ExitStack()
        try:
            args = _parser().parse_args(None if argv is None else list(argv))
            if args.command == "serve":
                return _serve(args)
            return _project(args, stack)
        finally:
            with _uninterrupted():  # a second Ctrl-C does not stop the clearing up
                stack.close()
    except KeyboardInterrupt:
        print("tessavon: interrupted; no file was left half written", file=sys.stderr)
        return 130


def _project(args: argparse.Namespace, stack: contextlib.ExitStack) -> int:
    import tessavon
    from tessavon.inputs import open_inputs

    plot = None if args.no_plot else args.plot
    outputs = [
        (option, path)
        for (option, _), path in zip(OUTPUTS, (args.out, args.indicators, plot))
        if path is not None
    ]
    problem = _paths_problem(args.inputs, outputs)
    if problem:
        return _fail(problem)
    if args.inputs is None:
        inputs = tessavon.example_inputs()
        source = "the example country"
    else:
        source = args.inputs
        try:
            inputs = stack.enter_context(open_inputs(args.inputs))
        except Exception as error:  # any reader failure is a malformed file for the user
            reason = getattr(error, "strerror", None) or " ".join(str(error).split())
            return _fail(
                f"{args.inputs}: not a readable NetCDF file ({reason or type(error).__name__})"
            )
        if "year" not in inputs.coords:
            return _fail(
                f"{args.inputs}: the inputs have no year coordinate; the file needs "
                "a variable year along the dimension year holding its calendar "
                "years (1970, 1971, ...)"
            )
    problem = _plot_problem(plot) if plot else None
    if problem:
        return _fail(problem)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", tessavon.InputWarning)
            warnings.simplefilter("always", tessavon.ResultWarning)
            results = tessavon.project(inputs, checks="raise")
    except (ValueError, TypeError) as error:
        return _fail(f"{source}: {' '.join(str(error).split())}")
    _report_warnings(caught, source)
    table = tessavon.indicators(results)

    # The files first, each whole or not at all; then the table, which a closed stdout
    # (`| head -1`) may cut short without harm.
    writers: Dict[str, Callable[[str], Any]] = {
        "--out": results.to_netcdf,
        "--indicators": table.to_csv,
        "--plot": lambda path: tessavon.plot_indicators(table, path),
    }
    staged = [(option, path, Staged(path)) for option, path in outputs]
    for _, _, file in staged:
        stack.callback(file.discard)
    failed = _write_files(staged, writers)
    # Then the devices and pipes, which a reader may keep waiting: Ctrl-C still ends it.
    if failed is None:
        failed = _stream_devices(staged)
    if failed is not None:
        return failed
    _print_table(table, outputs)
    return 0


def _paths_problem(inputs: Optional[str], outputs: List[Tuple[str, str]]) -> Optional[str]:
    """Why the inputs path or one of the (option, path) outputs cannot be used, or None."""
    problem = (_inputs_problem(inputs) if inputs is not None else None) or next(
        (p for p in (_output_problem(option, path) for option, path in outputs) if p), None
    )
    return problem or _same_files(
        ([("the inputs", inputs)] if inputs is not None else []) + outputs
    )


def _plot_problem(plot: str) -> Optional[str]:
    """Why the figure cannot be written to `plot`, or None."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return "--plot needs matplotlib: pip install 'tessavon[plot]'"
    # Refused before anything runs or is written, rather than by matplotlib at the end.
    formats = Figure().canvas.get_supported_filetypes()
    extension = os.path.splitext(plot)[1][1:].lower()
    if extension not in formats:
        return (
            f"{plot}: --plot writes {', '.join(sorted(formats))} files; "
            "name the figure with one of these extensions"
        )
    return None


def _report_warnings(caught: List[warnings.WarningMessage], source: str) -> None:
    """The input and result warnings as lines on stderr; any other shown as Python would."""
    import tessavon

    for warning in caught:
        if issubclass(warning.category, (tessavon.InputWarning, tessavon.ResultWarning)):
            print(
                f"tessavon: warning: {source}: {' '.join(str(warning.message).split())}",
                file=sys.stderr,
            )
        else:
            warnings.showwarning(
                warning.message, warning.category, warning.filename, warning.lineno
            )


def _write_files(
    staged: List[Tuple[str, str, Staged]], writers: Dict[str, Callable[[str], Any]]
) -> Optional[int]:
    """Writes each output by its option's writer and moves the files into place; the exit
    code of the first failure (reported), or None."""
    for option, path, file in staged:
        try:
            writers[option](file.begin())
        except Exception as error:  # whatever the writer raises, the file is not written
            return _fail(f"{path}: {_reason(error, file)}; {path} was not written")
    with _uninterrupted():
        for _option, path, file in staged:
            if file.direct:
                continue
            try:
                file.commit()
            except OSError as error:
                # Reported inside the block, so that a Ctrl-C pending at its end cannot hide it.
                return _fail(f"{path}: {_reason(error, file)}; {path} was not written")
    return None


def _stream_devices(staged: List[Tuple[str, str, Staged]]) -> Optional[int]:
    """Streams the outputs that are devices or pipes; the exit code of the first failure
    (reported), or None."""
    for _option, path, file in staged:
        if not file.direct:
            continue
        try:
            file.stream()
        except BrokenPipeError:
            if standard_stream(os.stat(path)) == 1:  # stdout closed early: as for the table
                _quiet_stdout()
                continue
            return _fail(f"{path}: its reader closed it; {path} was not written whole")
        except OSError as error:
            return _fail(f"{path}: {_reason(error, file)}; {path} was not written")
    return None


def _print_table(table: pd.DataFrame, outputs: List[Tuple[str, str]]) -> None:
    """The table, the peak prevalence and the files written, on stdout; a closed stdout
    ends it quietly."""
    written = {"--out": "Results", "--indicators": "Indicators", "--plot": "Figure"}
    try:
        print(format_table(table))
        prevalence = table["prevalence_15_49"].dropna()
        if prevalence.empty:
            print("\nPeak prevalence 15-49: none (no population aged 15-49 in any year)")
        else:
            print(
                f"\nPeak prevalence 15-49: {100 * prevalence.max():.1f} % in {prevalence.idxmax()}"
            )
        for option, path in outputs:
            print(f"{written[option]} written to {path}")
        sys.stdout.flush()
    except BrokenPipeError:
        _quiet_stdout()


def _serve(args: argparse.Namespace) -> int:
    try:
        from tessavon.web.serve import serve
    except ImportError as error:
        return _fail(f"tessavon serve needs the web extra: pip install 'tessavon[web]' ({error})")
    if not 0 <= args.port <= 65535:
        return _fail(f"--port is {args.port}; it must be from 0 to 65535")
    if not args.max_upload_mb > 0:
        return _fail(f"--max-upload-mb is {args.max_upload_mb:g}; it must be above 0")
    if not args.session_minutes > 0:
        return _fail(f"--session-minutes is {args.session_minutes:g}; it must be above 0")
    problem = _inputs_problem(args.inputs) if args.inputs is not None else None
    if problem:
        return _fail(problem)
    return serve(
        args.inputs,
        host=args.host,
        port=args.port,
        upload_bytes=int(args.max_upload_mb * 2**20),
        session_seconds=args.session_minutes * 60,
        fail=_fail,
    )


def _inputs_problem(path: str) -> Optional[str]:
    """Why `path` cannot be an inputs file, or None."""
    what = "give the path of a NetCDF inputs file"
    if not path:
        return f"the inputs path is empty; {what}"
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        if error.errno == errno.ELOOP:
            return f"{path}: a loop of symbolic links; {what}"
        if error.errno == errno.ENOENT and os.path.islink(path):
            return f"{path}: a symbolic link to {os.readlink(path)}, which does not exist"
        if error.errno == errno.ENOENT:
            return f"{path}: no such file"
        return f"{path}: {error.strerror}"
    if stat.S_ISDIR(mode):
        return f"{path}: a directory, not a file; {what}"
    if not stat.S_ISREG(mode):
        return f"{path}: not a regular file; {what}"
    return None


def _output_problem(option: str, path: str) -> Optional[str]:
    """Why `option` cannot write `path`, found before anything runs, or None."""
    default = dict(OUTPUTS)[option]
    if not path:
        return f"{option} needs a file name (such as {default}), got an empty one"
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    except OSError as error:
        if error.errno == errno.ELOOP:
            return f"{path}: a loop of symbolic links; {option} needs a file it can write"
        if error.errno == errno.ENOTDIR:
            parent = os.path.dirname(path)
            while os.path.dirname(parent) and not os.path.isfile(parent):
                parent = os.path.dirname(parent)
            return f"{path}: {parent} is a file, not a directory; {option} cannot write in it"
        return f"{path}: {error.strerror}"
    if (mode is not None and stat.S_ISDIR(mode)) or path.endswith(("/", os.sep)):
        return (
            f"{path}: a directory; {option} needs the name of a file "
            f"(such as {os.path.join(path, default)})"
        )
    if mode is not None and not os.access(path, os.W_OK):
        # Replacing the file would succeed in a writable directory: its mode says not to.
        return (
            f"{path}: the file is read-only; make it writable to replace it, or give "
            f"{option} another file"
        )
    return None


def _same_files(named: List[Tuple[str, str]]) -> Optional[str]:
    """A refusal if two of the (option, path) pairs name one file, else None."""
    for i, (first, a) in enumerate(named):
        for second, b in named[i + 1 :]:
            try:
                same = os.path.samefile(a, b)
            except OSError:  # one of them does not exist (yet)
                same = os.path.realpath(a) == os.path.realpath(b)
            if not same:
                continue
            if first == "the inputs":
                return (
                    f"{b}: {second} is the inputs file {a}; writing there would destroy "
                    f"the inputs: give {second} a file of its own"
                )
            return f"{b}: {first} and {second} name the same file; give each a file of its own"
    return None


def _reason(error: BaseException, file: Staged) -> str:
    reason = getattr(error, "strerror", None) or " ".join(str(error).split())
    reason = reason or type(error).__name__
    cause = file.likely_cause()
    return f"{reason} ({cause})" if cause else reason


@contextlib.contextmanager
def _uninterrupted() -> Iterator[None]:
    """Ctrl-C waits until the block is done (on the main thread, where it is seen)."""
    block = (
        hasattr(signal, "pthread_sigmask") and threading.current_thread() is threading.main_thread()
    )
    if block:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        if block:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _quiet_stdout() -> None:
    # The reader has gone: what is left to print goes nowhere, and so does the interpreter's
    # own flush at exit, which would complain again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
