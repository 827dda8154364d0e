"""A pytest plugin that searches every text the suite makes for the secrets the suite used.

Secrets are recorded where they are made, never typed again: every password given to a user of
the loopback server, every session token and API token it issues (its ``ServerState`` is
wrapped), every credential stored in a sync source's configuration (its keys that look secret,
as the reports mask them), and the session token and API token a test's home holds at the end
(a server run as a program of its own issues them out of sight of this process).

The texts are every test's captured output and log records, every failure report, the output of
every subprocess collected through ``communicate`` (which ``subprocess.run`` uses), and every
text file under the test's temporary folder at teardown. A secret found where it may not be
fails the run; the summary names the test, the place and the kind of secret, never the secret.

All secrets go into one Aho-Corasick automaton, rebuilt only when new ones were recorded, so a
text is read once whatever the number of secrets.
"""

from __future__ import annotations

import collections
import contextlib
import json
import os
import re
import sqlite3
import stat
import subprocess
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import ahocorasick
import pytest
from velkor_server.state import API_TOKEN_PREFIX

PASSWORD = "password"
SESSION_TOKEN = "session token"
API_TOKEN = "API token"
SOURCE_CREDENTIAL = "source credential"

# Shorter secrets (a test's "pw") would be found in any text: they are counted, not searched for.
MIN_SECRET_LENGTH = 6
# A token's tail alone is searched for too: a validation error quotes the last characters of
# what it refused.
TAIL_OF_TOKEN = 16
# A file is read only up to this size; what holds a NUL byte early is binary (a store) and skipped.
MAX_FILE_BYTES = 64 * 1024 * 1024
BINARY_PROBE_BYTES = 8192

# The places a secret is meant to be, and which kind may be there.
# - `velkor tokens create` prints the new API token once, on purpose: the user has to copy it.
ALLOWED_IN_OUTPUT = {("tokens", "create"): {API_TOKEN}}
# - files whose job is to hold a secret, and only that kind: the saved login, the client's token
#   record, the store with the sources' configurations (the last two are binary SQLite files,
#   skipped anyway, but named so that a text dump of them is not taken for a leak).
SECRET_HOLDERS = {
    "user_settings.json": {SESSION_TOKEN},
    "client.db": {API_TOKEN},
    "vantel.db": {SOURCE_CREDENTIAL},
}
SQLITE_COMPANIONS = ("-journal", "-wal", "-shm")
# What the loopback server issues (`secrets.token_urlsafe(32)`, API tokens with their prefix).
_URLSAFE_32 = "[A-Za-z0-9_-]{43}"
ISSUED_TOKEN = {
    SESSION_TOKEN: re.compile(_URLSAFE_32),
    API_TOKEN: re.compile(re.escape(API_TOKEN_PREFIX) + _URLSAFE_32),
}


@dataclass(frozen=True)
class Needle:
    kind: str
    part: str  # "" for the whole secret, else which part of it
    length: int


@dataclass(frozen=True)
class Finding:
    test: str
    where: str
    what: str


class SecretScan:
    def __init__(self) -> None:
        self._lock = threading.Lock()  # the server records from its request threads
        self._needles: dict[str, Needle] = {}
        self._automaton: Any = None
        self.recorded: collections.Counter[str] = collections.Counter()  # times the suite used one
        self.distinct: collections.Counter[str] = collections.Counter()  # different secrets
        self.too_short = 0
        self.texts: collections.Counter[str] = collections.Counter()  # by what they are
        self.characters = 0
        self.files_skipped = 0
        self.seconds = 0.0  # spent reading and searching
        self.servers_started = 0
        self.findings: dict[Finding, None] = {}  # ordered, without repeats
        self.tests = 0
        self.reports = 0  # of tests' ends seen
        self.test: str | None = None
        self._pending: list[tuple[str, str, str, frozenset[str]]] = []

    # recording secrets

    def record(self, kind: str, secret: object, counted: bool = True) -> None:
        """Remembers a secret to search for; ``counted`` says the suite used it (a constant
        known beforehand is searched for but does not show that the recording works)."""
        if not isinstance(secret, str) or not secret:
            return
        with self._lock:
            if len(secret) < MIN_SECRET_LENGTH:
                self.too_short += 1
                return
            if counted:
                self.recorded[kind] += 1
            if secret in self._needles:
                return
            self.distinct[kind] += 1
            self._needles[secret] = Needle(kind, "", len(secret))
            if kind in (SESSION_TOKEN, API_TOKEN):
                tail = secret[-TAIL_OF_TOKEN:]
                self._needles.setdefault(tail, Needle(kind, f"its last {TAIL_OF_TOKEN} characters", len(tail)))
            self._automaton = None

    def _search(self, text: str) -> list[tuple[int, Needle]]:
        """(end index, needle) of every secret in ``text``."""
        with self._lock:
            if not self._needles:
                return []
            if self._automaton is None:
                automaton = ahocorasick.Automaton()
                for needle_text, needle in self._needles.items():
                    automaton.add_word(needle_text, needle)
                automaton.make_automaton()
                self._automaton = automaton
            automaton = self._automaton
        return list(automaton.iter(text))

    def censored(self, text: str) -> str:
        """``text`` with every secret in it blotted out: for names the summary shows."""
        for end, needle in sorted(self._search(text), key=lambda found: -found[0]):
            text = text[: end + 1 - needle.length] + "***" + text[end + 1 :]
        return text

    # checking texts

    def check(self, source: str, where: str, text: str, allowed: frozenset[str] = frozenset()) -> None:
        self.texts[source] += 1
        self.characters += len(text)
        for _, needle in self._search(text):
            if needle.kind not in allowed:
                what = f"{needle.kind} ({needle.part})" if needle.part else needle.kind
                test = self.censored(self.test or "(outside any test)")
                self.findings[Finding(test, self.censored(where), what)] = None

    def later(self, source: str, where: str, text: str | bytes | None, allowed: frozenset[str] = frozenset()) -> None:
        """Keeps a text of the running test until its end, when the secrets its home held at the
        end are known too."""
        if self.test is None or not text:
            return
        if isinstance(text, bytes):
            text = text.decode("utf-8", errors="replace")
        self._pending.append((source, where, text, allowed))

    def check_pending(self) -> None:
        pending, self._pending = self._pending, []
        for source, where, text, allowed in pending:
            self.check(source, where, text, allowed)

    def check_folder(self, folder: Path) -> None:
        """Takes the secrets the folder's holders keep, then checks every other text file in it."""
        files = []
        for root, _, names in os.walk(folder):
            for name in names:
                path = Path(root, name)
                try:
                    status = path.lstat()
                except OSError:
                    continue
                if stat.S_ISREG(status.st_mode):  # never through a link, never a FIFO
                    files.append((path, status.st_size))
        for path, _ in files:
            self._take_secrets_held_in(path)
        for path, size in files:
            text = _read_text(path, size)
            if text is None:
                self.files_skipped += 1
            else:
                allowed = frozenset(SECRET_HOLDERS.get(_holder_name(path.name), ()))
                self.check("files", f"file {path.relative_to(folder)}", text, allowed)

    def _take_secrets_held_in(self, path: Path) -> None:
        """Records the tokens a home holds, when they are what a server issued: tests also save
        made-up ones ("secret") that would be found everywhere."""
        held = []
        try:
            if path.name == "user_settings.json":
                held.append((SESSION_TOKEN, json.loads(path.read_text()).get("session_token")))
            elif path.name == "client.db":
                # Read as an immutable file: no lock taken, no journal made in the test's home.
                with sqlite3.connect(f"{path.as_uri()}?mode=ro&immutable=1", uri=True) as database:
                    for (record,) in database.execute("SELECT api_token FROM users WHERE api_token IS NOT NULL"):
                        held.append((API_TOKEN, json.loads(record).get("api_token")))
        except (OSError, ValueError, AttributeError, sqlite3.Error):
            pass  # damaged on purpose by the test: holds nothing to take
        for kind, token in held:
            if isinstance(token, str) and ISSUED_TOKEN[kind].fullmatch(token):
                self.record(kind, token)

    @contextlib.contextmanager
    def timed(self) -> Iterator[None]:
        started = time.perf_counter()
        try:
            yield
        finally:
            self.seconds += time.perf_counter() - started

    # the session's verdict

    def faults(self) -> list[str]:
        lines = [f"{f.test}: {f.where} holds a {f.what}" for f in self.findings]
        if self.servers_started and not self.recorded[PASSWORD]:
            lines.append("loopback servers were started but no secret was recorded: the recording is broken")
        if self.tests and not self.reports:
            lines.append("tests ran but none of their reports was seen: the collection is broken")
        return lines

    def summary(self) -> str:
        kinds = ", ".join(f"{count} {kind}s" for kind, count in sorted(self.distinct.items()))
        texts = ", ".join(f"{count} {source}" for source, count in sorted(self.texts.items()))
        return (
            f"secret scan: {sum(self.distinct.values())} secrets searched for ({kinds or 'none'}; "
            f"{self.too_short} too short to search for); {sum(self.texts.values())} texts checked "
            f"({texts or 'none'}; {self.characters:,} characters; {self.files_skipped} binary or unreadable "
            f"files skipped) in {self.seconds:.1f} s"
        )


def _holder_name(name: str) -> str:
    for suffix in SQLITE_COMPANIONS:
        name = name.removesuffix(suffix)
    return name


def _read_text(path: Path, size: int) -> str | None:
    if size > MAX_FILE_BYTES:
        return None
    try:
        # O_NONBLOCK: a file swapped for a FIFO since the walk cannot hold the open.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with os.fdopen(descriptor, "rb") as file:
            data = file.read(BINARY_PROBE_BYTES)
            if b"\0" in data:
                return None
            data += file.read(MAX_FILE_BYTES)
    except OSError:
        return None
    return data.decode("utf-8", errors="replace")


def _words(args: object) -> list[str]:
    """A subprocess's command, as a list or as a shell line, word by word."""
    return [str(arg) for arg in args] if isinstance(args, (list, tuple)) else str(args).split()


def _allowed_in_output(args: object) -> frozenset[str]:
    words = _words(args)
    allowed: set[str] = set()
    for command, kinds in ALLOWED_IN_OUTPUT.items():
        if any(tuple(words[i : i + len(command)]) == command for i in range(len(words))):
            allowed |= kinds
    return frozenset(allowed)


def _command_name(args: object) -> str:
    words = _words(args)
    return " ".join([Path(words[0]).name, *words[1:]])[:80] if words else "?"


def _secret_values(original: Any, masked: Any) -> list[Any]:
    """The values of ``original`` that the report masking blotted out in ``masked``."""
    from velkor_api.python_api.sync.report_templates import SECRET_MASK

    if isinstance(original, dict):
        return [v for key, item in original.items() for v in _secret_values(item, masked[key])]
    if isinstance(original, (list, tuple)):
        return [v for item, mask in zip(original, masked) for v in _secret_values(item, mask)]
    return [original] if masked == SECRET_MASK and original != SECRET_MASK else []


# Wrapping the places secrets are made and texts are read.


class _Wrappers:
    def __init__(self, scan: SecretScan) -> None:
        self.scan = scan
        self._originals: list[tuple[object, str, object]] = []

    def wrap(self, owner: object, name: str, make: Any) -> None:
        original = getattr(owner, name)  # an AttributeError here means a wrapped name moved
        wrapper = make(original)
        wrapper.__wrapped__ = original
        self._originals.append((owner, name, original))
        setattr(owner, name, wrapper)

    def install(self) -> None:
        from velkor_server.server import DEFAULT_DEMO_USER, RemoteServer
        from velkor_server.state import ServerState
        from velkor_vantel.crud.sync_sources import CRUDSyncSources

        scan = self.scan
        scan.record(PASSWORD, DEFAULT_DEMO_USER.password, counted=False)  # a program's demo server uses it too

        def add_user(original):
            def add_user(self, username, password, *args, **kwargs):
                scan.record(PASSWORD, password)
                return original(self, username, password, *args, **kwargs)

            return add_user

        def open_session(original):
            def open_session(self, *args, **kwargs):
                session_token = original(self, *args, **kwargs)
                scan.record(SESSION_TOKEN, session_token)
                return session_token

            return open_session

        def issue_token(original):
            def issue_token(self, *args, **kwargs):
                record, value = original(self, *args, **kwargs)
                scan.record(API_TOKEN, value)
                return record, value

            return issue_token

        def start(original):
            def start(self, *args, **kwargs):
                scan.servers_started += 1
                return original(self, *args, **kwargs)

            return start

        def create_sync_source(original):
            async def create_sync_source(self, db, **fields):
                from velkor_api.python_api.sync.report_templates import mask_secrets

                config = fields.get("config_data") or {}
                for value in _secret_values(config, mask_secrets(config)):
                    scan.record(SOURCE_CREDENTIAL, value if isinstance(value, str) else json.dumps(value))
                return await original(self, db, **fields)

            return create_sync_source

        def communicate(original):
            def communicate(self, *args, **kwargs):
                stdout, stderr = original(self, *args, **kwargs)
                command, allowed = _command_name(self.args), _allowed_in_output(self.args)
                scan.later("subprocess outputs", f"standard output of `{command}`", stdout, allowed)
                scan.later("subprocess outputs", f"standard error of `{command}`", stderr)
                return stdout, stderr

            return communicate

        self.wrap(ServerState, "add_user", add_user)
        self.wrap(ServerState, "open_session", open_session)
        self.wrap(ServerState, "issue_token", issue_token)
        self.wrap(RemoteServer, "start", start)
        self.wrap(CRUDSyncSources, "create_sync_source", create_sync_source)
        self.wrap(subprocess.Popen, "communicate", communicate)

    def uninstall(self) -> None:
        while self._originals:
            owner, name, original = self._originals.pop()
            setattr(owner, name, original)


# pytest hooks


class SecretScanPlugin:
    def __init__(self) -> None:
        self.scan = SecretScan()
        self.wrappers = _Wrappers(self.scan)
        self.wrappers.install()
        self._folders: dict[str, Path] = {}

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_setup(self, item):
        self.scan.test = item.nodeid
        self.scan.tests += 1
        try:
            return (yield)
        finally:
            tmp_path = (getattr(item, "funcargs", None) or {}).get("tmp_path")
            if tmp_path is not None:
                self._folders[item.nodeid] = tmp_path

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_teardown(self, item):
        try:
            return (yield)
        finally:
            # After the fixtures' teardown: the services are stopped and their logs complete.
            folder = self._folders.pop(item.nodeid, None)
            if folder is not None:
                with self.scan.timed():
                    self.scan.check_folder(folder)

    def pytest_runtest_logreport(self, report):
        scan = self.scan
        if report.failed:
            scan.later("failure reports", f"the report of the {report.when} failure", report.longreprtext)
        if report.when == "teardown":
            scan.reports += 1
            # The teardown report carries the output captured in every phase.
            for name, content in report.sections:
                scan.later("captured outputs and logs", name.lower(), content)
            with scan.timed():
                scan.check_pending()
            scan.test = None

    def pytest_sessionfinish(self, session):
        if self.scan.faults():
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        faults = self.scan.faults()
        if faults:
            terminalreporter.section("secrets where they may not be", sep="=", red=True, bold=True)
            for line in faults:
                terminalreporter.line(line)
        terminalreporter.write_line(self.scan.summary())

    def pytest_unconfigure(self):
        self.wrappers.uninstall()


def pytest_configure(config):
    config.pluginmanager.register(SecretScanPlugin(), "secret-scan")
