"""The command line: what it writes and prints, and under faults: the user's files are never
overwritten by mistake or left half written, and every user error is one line with exit
code 2."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
import xarray as xr

import tessavon


def cli(*args, cwd, **kwargs):
    kwargs = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **kwargs}
    return subprocess.run(
        [sys.executable, "-m", "tessavon", "project", *args],
        cwd=cwd,
        text=True,
        timeout=300,
        **kwargs,
    )


def python(script, cwd):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )


def assert_one_error(result, *words):
    assert result.returncode == 2, result.stderr
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessavon: error: "), result.stderr
    for word in words:
        assert word in lines[0]


def listing(directory):
    return sorted(os.listdir(directory))


# ---------------------------------------------------------------------------------------
# What it writes and prints


def test_the_printed_table_shows_the_indicators_as_they_define_it(table):
    from tessavon.cli import format_table

    lines = format_table(table).splitlines()
    assert re.split(r"\s{2,}", lines[0]) == [
        "Year",
        "Population",
        "PLHIV",
        "Prev 15-49 %",
        "New infections",
        "HIV deaths",
        "Adults on ART",
        "Children on ART",
        "Births to WLHIV",
    ]
    last = lines[-1].split()
    assert last[0] == "2030"
    assert last[1] == f"{table.loc[2030, 'population']:,.0f}"
    assert last[3] == f"{100 * table.loc[2030, 'prevalence_15_49']:.2f}"


def test_command_line_writes_the_three_files(tmp_path, results, table):
    pytest.importorskip("matplotlib")
    result = cli("--out", "r.nc", "--indicators", "out/t.csv", "--plot", "f.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split()[:3] == ["Year", "Population", "PLHIV"]
    assert [line.split()[0] for line in lines[1:14]] == [str(y) for y in range(1970, 2031, 5)]
    assert "Peak prevalence 15-49" in result.stdout
    with xr.open_dataset(tmp_path / "r.nc") as back:
        xr.testing.assert_identical(back, results)
    pd.testing.assert_frame_equal(
        pd.read_csv(tmp_path / "out" / "t.csv", index_col="year"),
        table,
        check_exact=False,
        rtol=1e-15,
    )
    assert (tmp_path / "f.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_command_line_reads_an_inputs_file(tmp_path, inputs):
    ds = inputs.copy(deep=True)
    ds["total_rate"] = ds["total_rate"] * 0
    ds.to_netcdf(tmp_path / "none.nc")
    result = cli("none.nc", "--indicators", "t.csv", "--no-plot", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert pd.read_csv(tmp_path / "t.csv")["plhiv"].max() == 0


def _missing_field(path, inputs):
    inputs.drop_vars("dropout").to_netcdf(path)


def _text(path, inputs):
    path.write_text("not a NetCDF file\n")


@pytest.mark.parametrize(
    "make, problem",
    [
        (None, "no such file"),
        (_text, "not a readable NetCDF file"),
        (_missing_field, "Art.dropout is missing from the inputs"),
    ],
    ids=["missing", "not NetCDF", "a field missing"],
)
def test_command_line_refuses_a_bad_inputs_file(tmp_path, inputs, make, problem):
    path = tmp_path / "in.nc"
    if make is not None:
        make(path, inputs)
    result = cli(str(path), "--no-plot", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in result.stderr
    assert lines[0].startswith(f"tessavon: error: {path}: ") and problem in lines[0]


def test_command_line_refuses_a_figure_format_before_writing_anything(tmp_path):
    pytest.importorskip("matplotlib")
    result = cli("--out", "r.nc", "--plot", "f.xyz", cwd=tmp_path)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr.startswith("tessavon: error: f.xyz: --plot writes ")
    assert not (tmp_path / "r.nc").exists()


def test_command_line_reports_a_likely_slip_as_one_warning_line(tmp_path, inputs):
    ds = inputs.copy(deep=True)
    ds["PMTCT"] = ds["PMTCT"] / 100  # percentages given as fractions
    ds.to_netcdf(tmp_path / "fractions.nc")
    result = cli("fractions.nc", "--no-plot", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    warning = [line for line in result.stderr.splitlines() if line.strip()]
    assert len(warning) == 1
    assert warning[0].startswith("tessavon: warning: fractions.nc: Children.PMTCT")


def test_command_line_help_explains_every_option(tmp_path):
    result = cli("--help", cwd=tmp_path)
    assert result.returncode == 0
    for option in ("INPUTS.nc", "--out", "--indicators", "--plot", "--no-plot"):
        assert option in result.stdout


def test_the_console_script_is_installed():
    script = os.path.join(os.path.dirname(sys.executable), "tessavon")
    if not os.path.exists(script):
        pytest.skip("the package is not installed in this interpreter's environment")
    result = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0 and "project" in result.stdout


# ---------------------------------------------------------------------------------------
# Faults


def _with_coverage(inputs):
    ds = inputs.copy(deep=True)
    ds["adults_on_art"] = xr.where(ds["adults_on_art_is_percent"] == 1, 1.0, ds["adults_on_art"])
    return ds.assign(hts_per_year=4)


def _years_since(inputs):
    counted = inputs["year"].values - 1970
    return inputs.assign_coords(year=("year", counted, {"units": "years since 1970-01-01"}))


def _fill_value(inputs):
    ds = inputs.copy(deep=True)
    ds["idx_hm_elig"] = ds["idx_hm_elig"].astype(float).where(ds["year"] != 1990)
    return ds


@pytest.mark.parametrize(
    "make, code, stderr",
    [
        # a missed target: the one-line form of every other warning (was two raw lines)
        (
            _with_coverage,
            0,
            [
                "tessavon: warning: in.nc: adults_on_art: the treatment target of "
                "2011 is not met for males: 254,074 on ART for a target of 259,727 "
                "(2.2 % short)"
            ],
        ),
        # read, not "Try ... decode_times=False"
        (_years_since, 0, []),
        # a NetCDF _FillValue in an integer: was a 31-line traceback
        (
            _fill_value,
            2,
            [
                "tessavon: error: in.nc: Art.idx_hm_elig[20] (year=1990) is nan (a "
                "missing value, such as a NetCDF _FillValue"
            ],
        ),
    ],
    ids=["a target missed", "years since 1970", "a NaN flag"],
)
def test_inputs_files_as_tools_write_them_give_one_line_each(tmp_path, inputs, make, code, stderr):
    make(inputs).to_netcdf(tmp_path / "in.nc")
    result = cli("in.nc", "--no-plot", cwd=tmp_path)
    assert result.returncode == code, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == len(stderr), result.stderr
    for line, start in zip(lines, stderr):
        assert line.startswith(start), lines


@pytest.fixture(scope="module")
def inputs_file(tmp_path_factory, inputs):
    path = tmp_path_factory.mktemp("inputs") / "in.nc"
    inputs.to_netcdf(path)
    return path


@pytest.fixture
def work(tmp_path, inputs_file):
    """A directory holding the inputs, a symbolic link and a hard link to them, and a
    directory."""
    (tmp_path / "in.nc").write_bytes(inputs_file.read_bytes())
    os.symlink("in.nc", tmp_path / "link.nc")
    os.link(tmp_path / "in.nc", tmp_path / "hard.nc")
    (tmp_path / "d").mkdir()
    return tmp_path


@pytest.mark.parametrize(
    "args",
    [
        ["in.nc", "--out", "in.nc"],
        ["in.nc", "--indicators", "./in.nc"],
        ["in.nc", "--out", "link.nc"],
        ["link.nc", "--plot", "in.nc"],
        ["in.nc", "--out", "hard.nc"],
        ["in.nc", "--out", "d/../in.nc"],
        ["--out", "r.nc", "--indicators", "r.nc"],
        ["--out", "new/r.nc", "--plot", "new/../new/r.nc"],
    ],
    ids=[
        "out",
        "indicators",
        "a link as out",
        "a link as inputs",
        "a hard link",
        "another spelling",
        "two outputs",
        "a new file",
    ],
)
def test_two_roles_for_one_file_are_refused_before_anything_runs(work, args):
    before = listing(work)
    original = (work / "in.nc").read_bytes()
    result = cli(*args, cwd=work)
    assert_one_error(result, "give ")
    assert listing(work) == before
    assert (work / "in.nc").read_bytes() == original


def _strings(path, inputs):
    inputs.assign_coords(year=[str(y) for y in inputs["year"].values]).to_netcdf(path)


def _dates(path, inputs):
    years = pd.date_range("1970", periods=inputs.sizes["year"], freq="YS")
    inputs.assign_coords(year=years).to_netcdf(path)


def _no_year(path, inputs):
    inputs.drop_vars("year").to_netcdf(path)


@pytest.mark.parametrize(
    "args, make, words",
    [
        (["d"], None, ["d: a directory", "NetCDF inputs file"]),
        (["loop.nc"], "loop", ["loop.nc: a loop of symbolic links"]),
        (["dangling.nc"], "dangling", ["dangling.nc: a symbolic link to gone.nc, which does not"]),
        ([""], None, ["inputs path is empty"]),
        (
            ["--out", "d"],
            None,
            ["d: a directory", "--out needs the name of a file", "d/results.nc"],
        ),
        (["--out", "sub/"], None, ["sub/: a directory"]),
        (["--indicators", ""], None, ["--indicators needs a file name"]),
        (["--out", "in.nc/r.nc"], None, ["in.nc is a file, not a directory"]),
        (["--out", "loop.nc"], "loop", ["loop.nc: a loop of symbolic links"]),
        (
            ["years.nc"],
            _strings,
            ["years.nc: the year coordinate holds strings ('1970'", "astype(int)"],
        ),
        (
            ["years.nc"],
            _dates,
            ["the year coordinate holds dates (1970-01-01 to 2030-01-01)", "(1970 to 2030)"],
        ),
        (["years.nc"], _no_year, ["years.nc: the inputs have no year coordinate; the file needs"]),
    ],
    ids=[
        "inputs a directory",
        "inputs a loop",
        "inputs a dangling link",
        "inputs empty",
        "out a directory",
        "out ending in a slash",
        "indicators empty",
        "out inside a file",
        "out a loop",
        "years as strings",
        "years as dates",
        "no years",
    ],
)
def test_paths_and_files_it_cannot_use_are_one_line(work, inputs, args, make, words):
    if make == "loop":
        os.symlink("loop.nc", work / "loop.nc")
    elif make == "dangling":
        os.symlink("gone.nc", work / "dangling.nc")
    elif make is not None:
        make(work / "years.nc", inputs)
    before = listing(work)
    result = cli(*args, "--no-plot", cwd=work)
    assert_one_error(result, *words)
    assert "years=" not in result.stderr  # an option the command line does not have
    assert listing(work) == before


# Writes good results, then runs again in a process whose files may not exceed 1 MiB.
FULL_DISK = """
import resource, signal, sys
from tessavon.cli import main
assert main(["project", "--out", "r.nc", "--indicators", "t.csv"]) == 0
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead of the process
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
sys.exit(main(["project", "--out", "r.nc", "--indicators", "t2.csv"]))
"""


def test_a_full_disk_leaves_the_previous_results_whole(tmp_path, inputs):
    result = python(FULL_DISK, tmp_path)
    assert result.returncode == 2, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("tessavon: error: r.nc: "), result.stderr
    assert "size limit" in lines[0]
    # Nothing of the failed run is left: neither its temporary nor its other file.
    assert listing(tmp_path) == ["r.nc", "t.csv"]
    with xr.open_dataset(tmp_path / "r.nc") as back:
        xr.testing.assert_identical(back, tessavon.project(inputs))


def test_a_device_that_fails_is_named(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    result = cli("--indicators", "/dev/full", cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [
        "tessavon: error: /dev/full: No space left on device; /dev/full was not written"
    ]


@pytest.mark.parametrize("stdout", ["pipe", "file"])
def test_standard_output_as_an_output_gets_the_file_then_the_table(tmp_path, table, stdout):
    # `--indicators /dev/stdout | cat` exited 2; `> all.txt` lost the printed table.
    if not os.path.exists("/dev/stdout"):
        pytest.skip("needs /dev/stdout")
    if stdout == "pipe":
        result = cli("--indicators", "/dev/stdout", cwd=tmp_path)
        text = result.stdout
    else:
        with open(tmp_path / "all.txt", "w") as out:
            result = cli("--indicators", "/dev/stdout", cwd=tmp_path, stdout=out)
        text = (tmp_path / "all.txt").read_text()
    assert result.returncode == 0 and result.stderr == "", result.stderr
    lines = text.splitlines()
    # the file whole (a heading and 61 years), then the table
    assert lines[0].startswith("year,population,plhiv,") and lines[61].startswith("2030,")
    assert lines[62].split()[:2] == ["Year", "Population"]
    assert lines[-2:] == [
        "Peak prevalence 15-49: 16.2 % in 1997",
        "Indicators written to /dev/stdout",
    ]
    assert listing(tmp_path) == (["all.txt"] if stdout == "file" else [])


def test_a_fifo_gets_the_whole_file_and_ctrl_c_ends_a_wait_for_its_reader(tmp_path, results):
    os.mkfifo(tmp_path / "fifo")
    child = subprocess.Popen(
        [sys.executable, "-m", "tessavon", "project", "--out", "fifo"],
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        with open(tmp_path / "fifo", "rb") as reader:  # was: a hang, and 0 bytes
            (tmp_path / "got.nc").write_bytes(reader.read())
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        child.kill()
        child.stderr.close()
    with xr.open_dataset(tmp_path / "got.nc") as back:
        xr.testing.assert_identical(back, results)
    # Nobody reads: the wait is for the reader, and Ctrl-C ends it (was "Permission denied").
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys, tessavon._files as f\n"
            "stream = f.Staged.stream\n"
            "def waiting(self):\n    print('waiting', flush=True)\n    stream(self)\n"
            "f.Staged.stream = waiting\n"
            "from tessavon.cli import main\nsys.exit(main(['project', '--out', 'fifo']))",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130 and len(err.splitlines()) == 1, err
    assert sorted(listing(tmp_path)) == ["fifo", "got.nc"]


# Ctrl-C at a chosen moment: the step named is made to raise SIGINT in this process.
INTERRUPT = """
import os, signal, sys
import xarray as xr
import tessavon
from tessavon.cli import main

assert main(["project", "--out", "r.nc", "--indicators", "t.csv"]) == 0
where = {where!r}


def interrupt():
    os.kill(os.getpid(), signal.SIGINT)
    signal.pause()


if where == "the run":
    project = tessavon.project
    tessavon.project = lambda inputs, **kw: (project(inputs, **kw), interrupt())[0]
elif where == "the results":
    write = xr.Dataset.to_netcdf
    xr.Dataset.to_netcdf = lambda self, path: (write(self, path), interrupt())
else:
    import pandas as pd
    pd.DataFrame.to_csv = lambda self, path: (open(path, "w").write("year,partial"),
                                              interrupt())
sys.exit(main(["project", "--out", "r.nc", "--indicators", "t.csv"]))
"""


@pytest.mark.parametrize("where", ["the run", "the results", "the table"])
def test_ctrl_c_leaves_every_file_as_it_was(tmp_path, where):
    result = python(INTERRUPT.format(where=where), tmp_path)
    assert result.returncode == 130, result.stderr
    assert len(result.stderr.splitlines()) == 1 and "interrupted" in result.stderr
    assert listing(tmp_path) == ["r.nc", "t.csv"]
    assert pd.read_csv(tmp_path / "t.csv").shape[0] == 61
    with xr.open_dataset(tmp_path / "r.nc") as back:
        assert back.sizes["year"] == 61


def test_concurrent_runs_into_one_file_leave_one_whole_file(tmp_path, inputs):
    runs = [
        subprocess.Popen(
            [sys.executable, "-m", "tessavon", "project", "--out", "r.nc"],
            cwd=tmp_path,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        for _ in range(4)
    ]
    errors = [run.communicate(timeout=300)[1] for run in runs]
    assert [run.returncode for run in runs] == [0] * 4, errors
    assert listing(tmp_path) == ["r.nc"]
    assert oct(os.stat(tmp_path / "r.nc").st_mode & 0o777) == oct(0o666 & ~_umask())
    with xr.open_dataset(tmp_path / "r.nc") as back:
        xr.testing.assert_identical(back, tessavon.project(inputs))


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_closed_stdout_still_gets_the_files_written(tmp_path):
    pytest.importorskip("matplotlib")
    read, write = os.pipe()
    os.close(read)  # as `| head -1` does once it has its line
    try:
        result = cli(
            "--out", "r.nc", "--indicators", "t.csv", "--plot", "f.png", cwd=tmp_path, stdout=write
        )
    finally:
        os.close(write)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert listing(tmp_path) == ["f.png", "r.nc", "t.csv"]
    assert pd.read_csv(tmp_path / "t.csv").shape[0] == 61


def test_a_replaced_file_keeps_its_permissions(tmp_path):
    (tmp_path / "t.csv").write_text("old\n")
    os.chmod(tmp_path / "t.csv", 0o640)
    result = cli("--indicators", "t.csv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.stat(tmp_path / "t.csv").st_mode & 0o777 == 0o640
    assert (tmp_path / "t.csv").read_text().startswith("year,")


def test_an_empty_population_has_no_peak_and_no_warning(tmp_path, inputs):
    inputs.assign(base_pop=inputs["base_pop"] * 0).to_netcdf(tmp_path / "empty.nc")
    result = cli("empty.nc", "--indicators", "t.csv", cwd=tmp_path)
    assert result.returncode in (0, 2), result.stderr
    assert "Warning" not in result.stderr and "Traceback" not in result.stderr
    assert "nan %" not in result.stdout
    if result.returncode == 0:
        assert "Peak prevalence 15-49: none" in result.stdout


def test_a_symbolic_link_is_written_through(tmp_path):
    (tmp_path / "real").mkdir()
    os.symlink("real/t.csv", tmp_path / "t.csv")
    result = cli("--indicators", "t.csv", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.path.islink(tmp_path / "t.csv")
    assert listing(tmp_path / "real") == ["t.csv"]


def test_sigint_to_the_process(tmp_path):
    # The signal itself, from outside, once the process is running the projection.
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import tessavon, sys, time\n"
            "from tessavon.cli import main\n"
            "p = tessavon.project\n"
            "tessavon.project = lambda i, **kw: (print('running', flush=True), time.sleep(30),\n"
            "                                    p(i, **kw))[2]\n"
            "sys.exit(main(['project', '--out', 'r.nc']))",
        ],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        _out, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode == 130 and len(err.splitlines()) == 1, err
    assert listing(tmp_path) == []


@pytest.mark.skipif(
    not hasattr(os, "geteuid") or os.geteuid() == 0, reason="root may write any file"
)
def test_a_read_only_file_is_not_replaced(tmp_path):
    (tmp_path / "t.csv").write_text("kept\n")
    os.chmod(tmp_path / "t.csv", 0o444)
    result = cli("--indicators", "t.csv", cwd=tmp_path)
    assert_one_error(result, "t.csv: the file is read-only")
    assert (tmp_path / "t.csv").read_text() == "kept\n"
