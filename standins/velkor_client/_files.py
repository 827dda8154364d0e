"""Files and folders that only their owner may use.

The suite's home holds secrets (session and API tokens, source configurations),
service definitions that name a command to run, and pid files that name a process
to signal. So everything in it is made for the owner only whatever the umask
(folders 0700, files 0600), temporary files get random names and are created
exclusively, and on every use a file or folder that another user owns or may
write, or a symbolic link where a file of ours should be, is refused the way
``ssh`` refuses a key with loose permissions: one line naming the path and the fix.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path

from velkor_client.exceptions import InsecurePathError

PRIVATE_FILE_MODE = 0o600
PRIVATE_DIR_MODE = 0o700
# Bits that let someone else replace what we read: refused, never repaired, since the
# content may already be theirs.
_WRITABLE_BY_OTHERS = stat.S_IWGRP | stat.S_IWOTH
# Bits that only let others read: a file of ours gets them taken away.
_OPEN_TO_OTHERS = 0o077


def _refuse(path: Path | str, problem: str, fix: str) -> InsecurePathError:
    return InsecurePathError(f"Refused {path}: {problem}. Fix: {fix}")


def check_owned(path: Path | str, status: os.stat_result) -> None:
    """Refuse ``path`` (described by ``status``) unless this user owns it and no one else may write to it."""
    if status.st_uid != os.geteuid():
        raise _refuse(
            path,
            f"it belongs to another user (uid {status.st_uid})",
            "remove it, or use it as the user who owns it",
        )
    if status.st_mode & _WRITABLE_BY_OTHERS:
        raise _refuse(
            path,
            f"other users may write to it (mode {stat.S_IMODE(status.st_mode):04o})",
            f"chmod go-w '{path}'",
        )


def private_dir(path: Path, *, follow_symlinks: bool = False) -> Path:
    """``path`` as a folder of this user's: made 0700 when missing (its parents too), refused
    when it is not a folder, belongs to someone else or others may write to it.

    ``follow_symlinks`` is for the home itself, which a user may keep elsewhere behind a link;
    inside the home no link is followed.
    """
    try:
        status = os.stat(path, follow_symlinks=follow_symlinks)
    except FileNotFoundError:
        path.parent.mkdir(parents=True, exist_ok=True)
        try:
            os.mkdir(path, PRIVATE_DIR_MODE)
        except FileExistsError:
            pass  # made at the same moment by another process: checked below like any other
        status = os.stat(path, follow_symlinks=follow_symlinks)
    if stat.S_ISLNK(status.st_mode):
        raise _refuse(path, "it is a symbolic link", f"replace the link '{path}' with a folder")
    if not stat.S_ISDIR(status.st_mode):
        raise _refuse(path, "it is not a folder", f"move '{path}' out of the way")
    check_owned(path, status)
    return path


def open_private(path: Path, flags: int) -> int:
    """``os.open`` of a file of this user's; creates it 0600 when ``flags`` has O_CREAT.

    A symbolic link, anything but a regular file, a file of another user or one that
    others may write to is refused; read access of others is taken away.
    """
    try:
        descriptor = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK, PRIVATE_FILE_MODE)
    except OSError as error:
        if os.path.islink(path):
            raise _refuse(path, "it is a symbolic link", f"remove the link '{path}'") from None
        raise error
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise _refuse(path, "it is not a regular file", f"remove '{path}'")
        check_owned(path, status)
        if status.st_mode & _OPEN_TO_OTHERS:
            os.fchmod(descriptor, PRIVATE_FILE_MODE)
        # O_NONBLOCK only kept a FIFO from holding the open; plain reads and writes block as usual.
        os.set_blocking(descriptor, True)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def read_private_text(path: Path) -> str:
    """The text of a file of this user's (see ``open_private``); FileNotFoundError when missing."""
    with os.fdopen(open_private(path, os.O_RDONLY), "r", encoding="utf-8") as file:
        return file.read()


def write_private_text(path: Path, text: str) -> None:
    """Replace ``path`` atomically with ``text``, mode 0600 from the start.

    The temporary file has a random name and is created exclusively, so nothing
    planted in the folder (a link, a file of someone else) is ever written through.
    """
    temporary = path.with_name(f".{path.name}.{os.urandom(8).hex()}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, PRIVATE_FILE_MODE)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def create_private_file(path: Path) -> None:
    """Create ``path`` empty with mode 0600 unless it exists; an existing one is checked as
    ``open_private`` checks it, but without opening it.

    For database files: closing any descriptor of a file drops every POSIX lock this process
    holds on it, and SQLite keeps its locks that way, so an open file is never opened here.
    """
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, PRIVATE_FILE_MODE))
        except FileExistsError:
            pass  # made at the same moment elsewhere: checked below like any other
        status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        raise _refuse(path, "it is a symbolic link", f"remove the link '{path}'")
    if not stat.S_ISREG(status.st_mode):
        raise _refuse(path, "it is not a regular file", f"remove '{path}'")
    check_owned(path, status)
    if status.st_mode & _OPEN_TO_OTHERS:
        os.chmod(path, PRIVATE_FILE_MODE)
