"""Recording fakes of the outside names the modules call: store sessions and store calls,
the service manager's services, records read attribute by attribute.

Every fake writes what happens to it into one shared log, so a contract test can assert
the whole sequence of calls: sessions opened, entered and exited, store calls with their
exact arguments, service queries, starts and stops. The reference-leak check
(checks/refleaks.py) binds the same fakes with ``no_history()`` logs, since anything that
grew from call to call would read as a leak, and has them suspend where a real store waits.
An error to raise may be an exception class: each raise then makes a fresh instance.
"""

import collections
import types

from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus
from velkor_vantel.models.enums import SyncLoopStatus


def no_history():
    """A log that keeps nothing."""
    return collections.deque(maxlen=0)


class Suspend:
    """An awaitable that suspends once and then gives `value`, as a store does while it waits
    for the database."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        yield None
        return self.value


class Session:
    """One store session: yields its handle ("db1", "db2", ...) and records entry and exit."""

    def __init__(self, sessions, db):
        self.sessions = sessions
        self.log = sessions.log
        self.db = db
        self.suppress = sessions.suppress
        self.exit_args = None

    async def __aenter__(self):
        self.log.append(("enter", self.db))
        if self.sessions.suspends:
            await Suspend()
        return self.db

    async def __aexit__(self, exc_type, exc, tb):
        self.exit_args = (exc_type, exc, tb)
        self.log.append(("exit", self.db, exc_type))
        if self.sessions.suspends and self.sessions.exit_suspends:
            await Suspend()
        return self.suppress


class Sessions:
    """Stands in for get_db_session_context; `suppress` makes the exits swallow errors.

    With `suspends` each session suspends on entry and, while `exit_suspends` holds, on exit.
    """

    def __init__(self, log, opened=None, suspends=False):
        self.log = log
        self.opened = [] if opened is None else opened
        self.suppress = False
        self.suspends = suspends
        self.exit_suspends = True

    def __call__(self, *args, **kwargs):
        if args or kwargs:
            raise AssertionError(f"get_db_session_context called with {args} {kwargs}")
        session = Session(self, f"db{len(self.opened) + 1}")
        self.opened.append(session)
        self.log.append(("open", session.db))
        return session


class StoreCall:
    """An awaited store operation: records (name, args, kwargs), then returns `result` or raises
    `error`; with `suspends` it suspends once first."""

    def __init__(self, log, name, suspends=False):
        self.log = log
        self.name = name
        self.suspends = suspends
        self.result = None
        self.error = None

    async def __call__(self, *args, **kwargs):
        self.log.append((self.name, args, kwargs))
        if self.suspends:
            await Suspend()
        if self.error is not None:
            raise self.error
        return self.result


def store_calls(log, names, suspends=False):
    """A store object whose operations `names` are StoreCalls."""
    return types.SimpleNamespace(**{name: StoreCall(log, name, suspends) for name in names})


class Service:
    """A service handle as the service manager gives it out; start and stop are recorded."""

    def __init__(self, log, name):
        self.log = log
        self.name = name
        self.status = types.SimpleNamespace(
            installation_status=InstallationStatus.INSTALLED,
            running_status=RunningStatus.STOPPED,
            enablement_status=EnablementStatus.ENABLED,
        )
        self.get_error = None  # raised when the service manager is asked for the service
        self.start_error = None
        self.stop_error = None
        # Whether the manager reports the service running as soon as start() returns.
        self.runs_once_started = False

    def set(self, installation, running, enablement=EnablementStatus.ENABLED):
        self.status = types.SimpleNamespace(
            installation_status=installation, running_status=running, enablement_status=enablement
        )

    def start(self):
        self.log.append((self.name, "start"))
        if self.start_error is not None:
            raise self.start_error
        if self.runs_once_started:
            self.set(self.status.installation_status, RunningStatus.RUNNING, self.status.enablement_status)

    def stop(self):
        self.log.append((self.name, "stop"))
        if self.stop_error is not None:
            raise self.stop_error


def service_module(service):
    """A module of velkor_service_manager.services: each get_service() call is recorded."""

    def get_service():
        service.log.append((service.name, "get_service"))
        if service.get_error is not None:
            raise service.get_error
        return service

    return types.SimpleNamespace(get_service=get_service)


class Recording:
    """An object whose attribute reads are recorded as "label.name" (missing ones too).

    A value that is an exception is raised instead of returned.
    """

    def __init__(self, log, label, **values):
        self._log = log
        self._label = label
        self._values = values

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._log.append(f"{self._label}.{name}")
        if name not in self._values:
            raise AttributeError(name)
        value = self._values[name]
        if isinstance(value, BaseException):
            raise value
        return value


def status_record(status=SyncLoopStatus.STOPPED, count=0, last_update=None):
    """A store status record."""
    return types.SimpleNamespace(status=status, sync_iteration_count=count, last_update=last_update)


