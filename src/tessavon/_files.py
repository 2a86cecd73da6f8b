"""Files written whole or not at all: a temporary file beside the target, moved into place
with `os.replace` once complete. A failed or interrupted write leaves the previous file as
it was, and concurrent writers of one file leave one of their files, whole."""
from __future__ import annotations

import errno
import os
import stat
import tempfile
from typing import List, Optional

__all__ = ["Staged"]


class Staged:
    """One output file: `begin()` gives the path to write to, `commit()` moves it into place,
    `discard()` removes what `begin()` made.

    A symbolic link is written through, to the file it names. A target that exists and is
    not a regular file (a device such as /dev/null or /dev/stdout, a pipe) is written
    directly: it cannot be replaced.
    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.target = os.path.realpath(path)
        self.temp: Optional[str] = None
        self._made: List[str] = []

    @property
    def direct(self) -> bool:
        try:
            return not stat.S_ISREG(os.stat(self.target).st_mode)
        except FileNotFoundError:
            return False

    def begin(self) -> str:
        """The path to write to: a new temporary file in the target's directory (made if
        missing), with the target's name and extension in its name."""
        if self.direct:
            return self.target
        directory, name = os.path.split(self.target)
        self._make_directory(directory)
        stem, extension = os.path.splitext(name)
        # The writers choose the format by the extension: the temporary keeps it.
        handle, self.temp = tempfile.mkstemp(prefix=f".{stem}.", suffix=f".partial{extension}",
                                             dir=directory)
        os.close(handle)
        return self.temp

    def commit(self) -> None:
        """Moves the written file into place, with the permissions of the file it replaces
        (a new file gets the usual ones: 0666 less the umask)."""
        if self.temp is None:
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
            try:
                os.unlink(self.temp)
            except FileNotFoundError:
                pass
            self.temp = None
        for directory in reversed(self._made):
            try:
                os.rmdir(directory)
            except OSError:
                break
        self._made = []

    def likely_cause(self) -> Optional[str]:
        """What most likely stopped a write that failed, when the writer does not say (the
        NetCDF library reports a full disk as an "HDF error")."""
        if self.temp is None:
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
                raise NotADirectoryError(errno.ENOTDIR, f"{directory} is not a directory",
                                         directory)
            missing.append(directory)
            parent = os.path.dirname(directory)
            if parent == directory:
                break
            directory = parent
        for path in reversed(missing):
            os.mkdir(path)
            self._made.append(path)
