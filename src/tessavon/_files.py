"""Files written whole or not at all: a temporary file beside the target, moved into place
with `os.replace` once complete. A failed or interrupted write leaves the previous file as
it was, and concurrent writers of one file leave one of their files, whole. Targets that
cannot be replaced (a device, a pipe, a FIFO, this process's own standard output) get the
complete file's bytes written into them."""

from __future__ import annotations

import contextlib
import errno
import os
import shutil
import stat
import sys
import tempfile
from typing import List, Optional

__all__ = ["Staged", "standard_stream"]


class Staged:
    """One output file: `begin()` gives the path to write to, `commit()` moves it into place,
    `discard()` removes what `begin()` made.

    A symbolic link is written through, to the file it names. A target that exists and is
    not a regular file (a device such as /dev/null, /dev/stdout on a pipe, a FIFO), or that
    is this process's standard output or error (/dev/stdout redirected to a file, whose
    replacement would lose what is printed after), cannot be replaced: it is written
    directly, by `stream()`, with the bytes of the complete file (writers such as NetCDF's
    need a file they can seek in).
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.target = os.path.realpath(path)
        self.temp: Optional[str] = None
        self._made: List[str] = []
        self._scratch: Optional[str] = None  # the directory of a direct target's temporary
        self.direct = _is_direct(path)

    def begin(self) -> str:
        """The path to write to: a new temporary file in the target's directory (made if
        missing), with the target's name and extension in its name; for a direct target, in
        a directory of its own."""
        if self.direct:
            self._scratch = tempfile.mkdtemp(prefix=".tessavon-")
            self.temp = os.path.join(self._scratch, os.path.basename(self.path) or "output")
            return self.temp
        directory, name = os.path.split(self.target)
        self._make_directory(directory)
        stem, extension = os.path.splitext(name)
        # The writers choose the format by the extension: the temporary keeps it.
        handle, self.temp = tempfile.mkstemp(
            prefix=f".{stem}.", suffix=f".partial{extension}", dir=directory
        )
        os.close(handle)
        return self.temp

    def stream(self) -> None:
        """Writes the complete file into a direct target (its standard stream, for this
        process's own), then removes the temporary."""
        if self.temp is None or not self.direct:
            return
        own = standard_stream(os.stat(self.path))
        with open(self.temp, "rb") as source:
            if own is not None:
                (sys.stdout if own == 1 else sys.stderr).flush()
                while True:
                    block = source.read(1 << 20)
                    if not block:
                        break
                    view = memoryview(block)
                    while view:
                        view = view[os.write(own, view) :]
            else:
                with open(self.path, "wb") as target:
                    shutil.copyfileobj(source, target, 1 << 20)
        self.discard()

    def commit(self) -> None:
        """Moves the written file into place, with the permissions of the file it replaces
        (a new file gets the usual ones: 0666 less the umask); a direct target is streamed."""
        if self.temp is None:
            return
        if self.direct:
            self.stream()
            return
        try:
            mode = stat.S_IMODE(os.stat(self.target).st_mode)
        except FileNotFoundError:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.chmod(self.temp, mode)
        os.replace(self.temp, self.target)
        self.temp = None
        self._made = []

    def discard(self) -> None:
        """Removes the temporary file and the directories `begin()` made, if still empty."""
        if self.temp is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.temp)
            self.temp = None
        if self._scratch is not None:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None
        for directory in reversed(self._made):
            try:
                os.rmdir(directory)
            except OSError:
                break
        self._made = []

    def likely_cause(self) -> Optional[str]:
        """What most likely stopped a write that failed, when the writer does not say (the
        NetCDF library reports a full disk as an "HDF error")."""
        if self.temp is None or self.direct:
            return None
        try:
            size = os.stat(self.temp).st_size
            disk = os.statvfs(os.path.dirname(self.temp))
        except OSError:
            return None
        try:
            import resource

            limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
        except (ImportError, OSError, ValueError):
            limit = -1
        if limit != -1 and size >= limit:
            return f"the file reached the size limit of {limit} bytes, ulimit -f"
        if disk.f_bavail * disk.f_frsize < (1 << 20):
            return "the disk is full"
        return None

    def _make_directory(self, directory: str) -> None:
        missing: List[str] = []
        while directory and not os.path.isdir(directory):
            if os.path.lexists(directory):
                raise NotADirectoryError(
                    errno.ENOTDIR, f"{directory} is not a directory", directory
                )
            missing.append(directory)
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent
        for path in reversed(missing):
            os.mkdir(path)
            self._made.append(path)


def standard_stream(st: os.stat_result) -> Optional[int]:
    """1 or 2 where `st` is the file of this process's standard output or error, else None."""
    for fd in (1, 2):
        try:
            own = os.fstat(fd)
        except OSError:
            continue
        if (own.st_dev, own.st_ino) == (st.st_dev, st.st_ino):
            return fd
    return None


def _is_direct(path: str) -> bool:
    """Whether `path` names a file that cannot be replaced: one that exists and is no regular
    file, or this process's standard output or error."""
    try:
        st = os.stat(path)  # through links: /dev/stdout names whatever fd 1 is
    except OSError:
        return False
    return not stat.S_ISREG(st.st_mode) or standard_stream(st) is not None
