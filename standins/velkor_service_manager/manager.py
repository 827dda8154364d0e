"""The service manager: definition files, detached processes and pid files.

Layout under the data folder's ``services`` folder, for a service ``name``:

- ``name.json``: the definition (command, enabled flag, root folder); the
  service is installed exactly when this file exists;
- ``name.pid``: pid, start time and command line of the process the manager
  started; the service runs exactly when this names a live process of this user
  with that start time and that command line, the definition's command;
- ``name.lock``: taken with ``flock`` while the service is changed, so two
  callers (threads or processes) never start or stop it at the same time.

The service's standard output and error are appended to ``name.out`` in the
log folder. Folders are resolved at every call, since the root folder comes
from the environment. Process inspection reads ``/proc``, so this is Linux only.

Every file here decides what runs or what gets signalled, so all of them are the
user's own: made 0600 in a 0700 folder, refused when someone else could have put
them there (``velkor_client._files``).
"""

from __future__ import annotations

import fcntl
import os
import re
import signal
import subprocess
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

from pydantic import BaseModel, ConfigDict, Field, ValidationError

from velkor_client._files import open_private, private_dir, read_private_text, write_private_text
from velkor_client.settings.folders import HOME_ENV, get_data_dir, get_log_dir, get_root_dir
from velkor_service_manager.exceptions import ServiceManagerError, ServiceNotInstalledError
from velkor_service_manager.status import (
    EnablementStatus,
    InstallationStatus,
    RunningStatus,
    ServiceState,
)

DEFAULT_STOP_TIMEOUT = 10.0
# SIGKILL cannot be refused; this only bounds the wait for the kernel to finish the job.
_KILL_WAIT = 5.0
_MAX_POLL_INTERVAL = 0.1

# Names become file names, so nothing that could leave the services folder.
_SERVICE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")

# Processes this interpreter started, by pid. Holding the Popen objects lets the
# manager reap them (no zombies left behind in a long-lived caller) and keeps
# the subprocess module from warning about children that outlive their object.
_children: dict[int, subprocess.Popen[bytes]] = {}


class ServiceDefinition(BaseModel):
    """What ``name.json`` holds."""

    # Built on first use: most calls only ask whether the file exists.
    model_config = ConfigDict(extra="ignore", defer_build=True)

    command: list[str] = Field(min_length=1)
    enabled: bool = True
    # The suite's root folder the service was installed for; the service runs with it as VELKOR_HOME.
    root: str


class _PidRecord(BaseModel):
    """What ``name.pid`` holds: the start time tells a reused pid from ours, the command line
    a process that is not the service at all."""

    model_config = ConfigDict(defer_build=True)

    pid: int = Field(gt=0)
    start_time: int = Field(ge=0)
    command: list[str] = Field(min_length=1)


@dataclass(frozen=True)
class _ProcStat:
    state: str
    process_group: int
    start_time: int


def _read_proc_stat(pid: int) -> _ProcStat | None:
    """The kernel's view of ``pid``, or None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat_file:
            data = stat_file.read()
        # The command name (field 2) may hold spaces and parentheses: split after the last ")".
        fields = data[data.rindex(b")") + 2 :].split()
        # fields[0] is field 3 of stat(5) (state), fields[2] field 5 (pgrp), fields[19] field 22 (starttime).
        return _ProcStat(fields[0].decode("ascii"), int(fields[2]), int(fields[19]))
    except (OSError, ValueError, IndexError):
        return None


def _is_live(stat: _ProcStat | None) -> bool:
    # A zombie ("Z") or dying ("X") process has finished; only its exit status remains.
    return stat is not None and stat.state not in ("Z", "X")


def _reap_exited_children() -> None:
    for pid, process in list(_children.items()):
        if process.poll() is not None:
            _children.pop(pid, None)  # another thread may have reaped it too


def _read_proc_command(pid: int) -> list[str] | None:
    """The command line of ``pid`` if it runs as this user, else None."""
    try:
        if os.stat(f"/proc/{pid}").st_uid != os.geteuid():
            return None
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline_file:
            data = cmdline_file.read()
    except OSError:
        return None
    return [os.fsdecode(part) for part in data.split(b"\0")[:-1]]


def _is_running(record: _PidRecord) -> bool:
    stat = _read_proc_stat(record.pid)
    running = (
        stat is not None
        and _is_live(stat)
        and stat.start_time == record.start_time
        and _read_proc_command(record.pid) == record.command  # a zombie's reads as empty
    )
    if not running:
        # It may have exited between the two reads: reap it now, whichever read saw that.
        _reap_exited_children()
    return running


def _live_group_members(process_group: int) -> list[int]:
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _read_proc_stat(int(entry))
            if stat is not None and stat.process_group == process_group and _is_live(stat):
                members.append(int(entry))
    return members


class ServiceManager:
    """Installs, starts, stops and reports on background services, by name."""

    # -- files ------------------------------------------------------------------

    @staticmethod
    def _services_dir() -> Path:
        return private_dir(get_data_dir() / "services")

    @classmethod
    def _service_file(cls, name: str, suffix: str) -> Path:
        if not isinstance(name, str) or not _SERVICE_NAME.fullmatch(name):
            raise ValueError(f"Invalid service name: {name!r}")
        return cls._services_dir() / f"{name}{suffix}"

    def definition_path(self, name: str) -> Path:
        return self._service_file(name, ".json")

    def pid_path(self, name: str) -> Path:
        return self._service_file(name, ".pid")

    def output_path(self, name: str) -> Path:
        """Where the service's standard output and error go."""
        self._service_file(name, "")  # validates the name
        return get_log_dir() / f"{name}.out"

    def _read_definition(self, name: str) -> ServiceDefinition | None:
        path = self.definition_path(name)
        try:
            text = read_private_text(path)
        except FileNotFoundError:
            return None
        try:
            return ServiceDefinition.model_validate_json(text)
        except ValidationError as exc:
            raise ServiceManagerError(f"Service definition {path} is unreadable: {exc}") from exc

    def _require_definition(self, name: str) -> ServiceDefinition:
        definition = self._read_definition(name)
        if definition is None:
            raise ServiceNotInstalledError(name)
        return definition

    def _write_definition(self, name: str, definition: ServiceDefinition) -> None:
        # Readers take no lock: the file is replaced whole.
        write_private_text(self.definition_path(name), definition.model_dump_json(indent=2) + "\n")

    def _read_pid_record(self, name: str) -> _PidRecord | None:
        """The recorded process, or None when there is no pid file or it is unreadable."""
        try:
            return _PidRecord.model_validate_json(read_private_text(self.pid_path(name)))
        except (FileNotFoundError, ValidationError):
            return None

    def _running_record(self, name: str) -> _PidRecord | None:
        """The recorded process if it runs and is what the definition starts."""
        record = self._read_pid_record(name)
        if record is None or not _is_running(record):
            return None
        definition = self._read_definition(name)
        return record if definition is not None and definition.command == record.command else None

    @contextmanager
    def _locked(self, name: str, *, wait: bool = True) -> Iterator[bool]:
        """Hold the service's lock; with ``wait=False`` yields False instead of waiting for it."""
        descriptor = open_private(self._service_file(name, ".lock"), os.O_RDWR | os.O_CREAT)
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
                acquired = True
            except BlockingIOError:
                acquired = False
            yield acquired
        finally:
            os.close(descriptor)  # releases the lock

    # -- queries ----------------------------------------------------------------

    def installed_services(self) -> list[str]:
        """Names of all installed services, sorted."""
        return sorted(path.stem for path in self._services_dir().glob("*.json") if not path.name.startswith("."))

    def status(self, name: str) -> ServiceState:
        """A fresh snapshot of the service; a stale pid file found on the way is removed."""
        _reap_exited_children()
        definition = self._read_definition(name)
        running = self._running_record(name) is not None
        if not running and self.pid_path(name).exists():
            self._remove_stale_pid_file(name)
        return ServiceState(
            installation_status=InstallationStatus.INSTALLED if definition else InstallationStatus.NOT_INSTALLED,
            running_status=RunningStatus.RUNNING if running else RunningStatus.STOPPED,
            enablement_status=(
                EnablementStatus.ENABLED if definition is not None and definition.enabled else EnablementStatus.DISABLED
            ),
        )

    def _remove_stale_pid_file(self, name: str) -> None:
        # Someone holding the lock may be writing a fresh pid file right now; leave it to them.
        with self._locked(name, wait=False) as acquired:
            if acquired and self._running_record(name) is None:
                self.pid_path(name).unlink(missing_ok=True)

    # -- changes ----------------------------------------------------------------

    def install(self, name: str, command: Sequence[str], enabled: bool = True) -> None:
        """Write (or rewrite) the service's definition; a running service keeps running."""
        if isinstance(command, str) or not command or not all(isinstance(part, str) for part in command):
            raise ValueError("command must be a non-empty list of strings")
        definition = ServiceDefinition(command=list(command), enabled=enabled, root=str(get_root_dir().resolve()))
        with self._locked(name):
            self._write_definition(name, definition)

    def uninstall(self, name: str) -> None:
        """Stop the service if it runs, then remove its definition. Nothing happens if it is not installed."""
        with self._locked(name):
            self._stop_locked(name, DEFAULT_STOP_TIMEOUT)
            self.definition_path(name).unlink(missing_ok=True)

    def enable(self, name: str) -> None:
        self._set_enabled(name, True)

    def disable(self, name: str) -> None:
        self._set_enabled(name, False)

    def _set_enabled(self, name: str, enabled: bool) -> None:
        with self._locked(name):
            definition = self._require_definition(name)
            if definition.enabled != enabled:
                self._write_definition(name, definition.model_copy(update={"enabled": enabled}))

    def start(self, name: str) -> None:
        """Start the installed service as a detached process; nothing happens if it already runs.

        Being disabled does not prevent an explicit start.
        """
        _reap_exited_children()
        with self._locked(name):
            definition = self._require_definition(name)
            if self._running_record(name) is not None:
                return
            environment = dict(os.environ)
            environment[HOME_ENV] = definition.root
            try:
                with os.fdopen(open_private(self.output_path(name), os.O_WRONLY | os.O_APPEND | os.O_CREAT), "ab") as output:
                    process = subprocess.Popen(
                        definition.command,
                        stdin=subprocess.DEVNULL,
                        stdout=output,
                        stderr=subprocess.STDOUT,
                        env=environment,
                        # Its own session and process group: no controlling terminal, no signals
                        # meant for the caller, and stop() can signal it together with its children.
                        start_new_session=True,
                        close_fds=True,
                    )
            except OSError as exc:
                raise ServiceManagerError(f"Service '{name}' could not be started: {exc}") from exc
            _children[process.pid] = process
            # Not reaped yet, so the entry exists even if the process has already exited.
            stat = _read_proc_stat(process.pid)
            if stat is None:
                raise ServiceManagerError(f"Service '{name}' could not be started: its process vanished")
            record = _PidRecord(pid=process.pid, start_time=stat.start_time, command=definition.command)
            write_private_text(self.pid_path(name), record.model_dump_json() + "\n")

    def stop(self, name: str, timeout: float = DEFAULT_STOP_TIMEOUT) -> None:
        """Stop the service and its children: SIGTERM, then SIGKILL after ``timeout`` seconds.

        Returns once they are gone. Nothing happens if the service does not run.
        """
        with self._locked(name):
            self._stop_locked(name, timeout)

    def _stop_locked(self, name: str, timeout: float) -> None:
        record = self._running_record(name)
        if record is not None:
            self._terminate(name, record, timeout)
        self.pid_path(name).unlink(missing_ok=True)

    def _terminate(self, name: str, record: _PidRecord, timeout: float) -> None:
        stat = _read_proc_stat(record.pid)
        # The service leads the process group it was started in, unless it has left it;
        # only then is the group its own to signal.
        group = record.pid if stat is not None and stat.process_group == record.pid else None

        def send(signal_number: int) -> None:
            try:
                if group is not None:
                    os.killpg(group, signal_number)
                elif _is_running(record):
                    os.kill(record.pid, signal_number)
            except ProcessLookupError:
                pass
            except PermissionError:
                raise ServiceManagerError(
                    f"Service '{name}' (pid {record.pid}) may not be signalled by this user: "
                    "stop it as the user it runs as."
                ) from None

        def wait_until_gone(seconds: float) -> bool:
            deadline = time.monotonic() + seconds
            interval = 0.005
            while True:
                _reap_exited_children()
                if not _is_running(record) and (group is None or not _live_group_members(group)):
                    return True
                if time.monotonic() >= deadline:
                    return False
                time.sleep(interval)
                interval = min(interval * 2, _MAX_POLL_INTERVAL)

        send(signal.SIGTERM)
        if wait_until_gone(timeout):
            return
        send(signal.SIGKILL)
        if not wait_until_gone(_KILL_WAIT):
            raise ServiceManagerError(f"Service '{name}' (pid {record.pid}) did not stop")
