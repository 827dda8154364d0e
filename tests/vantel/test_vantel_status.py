"""Reducing a service's state, building the status response, reading the status, and the
store-session protocol that every operation with a session follows."""

import asyncio
import types
from datetime import datetime, timezone

import pytest

from fakes import Recording, status_record
from velkor_api.app.schemas.sync.sync_status import (
    ServiceStatus,
    SyncAgentStatus,
    SyncStatusReadV1,
)
from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus
from velkor_vantel.models.enums import SyncLoopStatus

INSTALLED, NOT_INSTALLED = InstallationStatus.INSTALLED, InstallationStatus.NOT_INSTALLED
RUNNING, STOPPED = RunningStatus.RUNNING, RunningStatus.STOPPED
ENABLED, DISABLED = EnablementStatus.ENABLED, EnablementStatus.DISABLED


def module_with_status(status):
    return types.SimpleNamespace(get_service=lambda: types.SimpleNamespace(status=status))


def state(installation, running, enablement):
    return types.SimpleNamespace(
        installation_status=installation, running_status=running, enablement_status=enablement
    )


# --- _get_service_status_safe ---------------------------------------------------------


@pytest.mark.parametrize(
    "installation, running, enablement, expected",
    [
        (NOT_INSTALLED, RUNNING, ENABLED, ServiceStatus.NOT_INSTALLED),  # installation comes first
        (NOT_INSTALLED, STOPPED, DISABLED, ServiceStatus.NOT_INSTALLED),
        (INSTALLED, RUNNING, DISABLED, ServiceStatus.RUNNING),  # running state before enablement
        (INSTALLED, RUNNING, ENABLED, ServiceStatus.RUNNING),
        (INSTALLED, STOPPED, DISABLED, ServiceStatus.NOT_ENABLED),
        (INSTALLED, STOPPED, ENABLED, ServiceStatus.NOT_RUNNING),
        (INSTALLED, STOPPED, "masked", ServiceStatus.NOT_RUNNING),  # any other enablement state
        ("not_installed", "running", "enabled", ServiceStatus.NOT_INSTALLED),  # equality, not identity
        ("installed", "running", "disabled", ServiceStatus.RUNNING),
        ("installed", "stopped", "disabled", ServiceStatus.NOT_ENABLED),
    ],
)
def test_service_state_reduction(vantel, installation, running, enablement, expected):
    result = vantel._get_service_status_safe(module_with_status(state(installation, running, enablement)))
    assert result is expected


def test_reduction_reads_each_state_then_its_member_and_stops_at_the_first_match(vantel, monkeypatch):
    log = []
    for name, members in [
        ("InstallationStatus", {"NOT_INSTALLED": "not_installed"}),
        ("RunningStatus", {"RUNNING": "running"}),
        ("EnablementStatus", {"DISABLED": "disabled"}),
        ("ServiceStatus", {"NOT_INSTALLED": "S1", "RUNNING": "S2", "NOT_ENABLED": "S3", "NOT_RUNNING": "S4"}),
    ]:
        monkeypatch.setattr(vantel, name, Recording(log, name, **members))

    def reduce(installation, running, enablement):
        log.clear()
        status = Recording(
            log, "status", installation_status=installation, running_status=running, enablement_status=enablement
        )
        return vantel._get_service_status_safe(module_with_status(status)), list(log)

    assert reduce("not_installed", "running", "disabled") == (
        "S1",
        ["status.installation_status", "InstallationStatus.NOT_INSTALLED", "ServiceStatus.NOT_INSTALLED"],
    )
    assert reduce("installed", "stopped", "enabled") == (
        "S4",
        [
            "status.installation_status",
            "InstallationStatus.NOT_INSTALLED",
            "status.running_status",
            "RunningStatus.RUNNING",
            "status.enablement_status",
            "EnablementStatus.DISABLED",
            "ServiceStatus.NOT_RUNNING",
        ],
    )


class BadComparison:
    def __eq__(self, other):
        raise ValueError("cannot compare")

    __hash__ = None


class BrokenService:
    @property
    def status(self):
        raise OSError("manager unreachable")


def raising(error):
    def get_service():
        raise error

    return get_service


@pytest.mark.parametrize(
    "service_module",
    [
        types.SimpleNamespace(get_service=raising(RuntimeError("no manager"))),
        types.SimpleNamespace(get_service=lambda: BrokenService()),
        module_with_status(object()),  # no installation_status
        module_with_status(state(BadComparison(), RUNNING, ENABLED)),
        module_with_status(state(INSTALLED, STOPPED, BadComparison())),
        object(),  # no get_service at all
    ],
    ids=["get_service", "status", "attribute", "first comparison", "last comparison", "no get_service"],
)
def test_any_exception_of_the_service_manager_reads_as_not_installed(vantel, service_module):
    assert vantel._get_service_status_safe(service_module) is ServiceStatus.NOT_INSTALLED


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_and_exits_pass_through(vantel, error):
    with pytest.raises(type(error)) as raised:
        vantel._get_service_status_safe(types.SimpleNamespace(get_service=raising(error)))
    assert raised.value is error


def test_a_failing_fallback_lookup_carries_the_dropped_error_as_context(vantel, monkeypatch):
    monkeypatch.delattr(vantel, "ServiceStatus")
    dropped = RuntimeError("no manager")
    with pytest.raises(NameError, match="ServiceStatus") as raised:
        vantel._get_service_status_safe(types.SimpleNamespace(get_service=raising(dropped)))
    assert raised.value.__context__ is dropped and raised.value.__cause__ is None


# --- _create_response -----------------------------------------------------------------


@pytest.fixture
def service_states(vantel, monkeypatch):
    """_get_service_status_safe rebound: answers from a mapping of service module to state."""
    calls = []
    states = {}

    def fake_status(service_module):
        calls.append(service_module)
        return states[service_module]

    monkeypatch.setattr(vantel, "_get_service_status_safe", fake_status)
    return types.SimpleNamespace(calls=calls, states=states)


AGENT_STATES = [
    ServiceStatus.RUNNING,
    ServiceStatus.NOT_RUNNING,
    ServiceStatus.NOT_ENABLED,
    ServiceStatus.NOT_INSTALLED,
]


@pytest.mark.parametrize("agent_state", AGENT_STATES)
@pytest.mark.parametrize("loop_status", list(SyncLoopStatus))
def test_response_trusts_the_loop_status_only_while_the_agent_runs(
    vantel, service_states, agent_state, loop_status
):
    service_states.states.update({vantel.vantel: agent_state, vantel.sync_api: ServiceStatus.NOT_ENABLED})
    log = []
    when = datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc)
    record = Recording(log, "record", status=loop_status, sync_iteration_count=41, last_update=when)

    response = vantel._create_response(record)

    assert service_states.calls == [vantel.vantel, vantel.sync_api]  # the agent's service first
    agent_runs = agent_state is ServiceStatus.RUNNING
    expected_loop = SyncAgentStatus(loop_status.value) if agent_runs else SyncAgentStatus.UNAVAILABLE
    assert response == SyncStatusReadV1(
        vantel_service=agent_state,
        sync_api_service=ServiceStatus.NOT_ENABLED,
        vantel_status=expected_loop,
        sync_iteration_count=41,
        last_update=when,
    )
    read_status = ["record.status"] if agent_runs else []
    assert log == read_status + ["record.sync_iteration_count", "record.last_update"]


def test_response_is_built_by_keyword_in_order(vantel, service_states, monkeypatch):
    service_states.states.update({vantel.vantel: "agent-state", vantel.sync_api: "api-state"})
    monkeypatch.setattr(vantel, "ServiceStatus", types.SimpleNamespace(RUNNING="other"))
    monkeypatch.setattr(vantel, "SyncAgentStatus", types.SimpleNamespace(UNAVAILABLE="unavailable"))
    monkeypatch.setattr(vantel, "SyncStatusReadV1", lambda *args, **kwargs: (args, list(kwargs.items())))
    last_update = object()
    assert vantel._create_response(status_record(count=0, last_update=last_update)) == (
        (),
        [
            ("vantel_service", "agent-state"),
            ("sync_api_service", "api-state"),
            ("vantel_status", "unavailable"),
            ("sync_iteration_count", 0),
            ("last_update", last_update),
        ],
    )


def test_response_failures_propagate(vantel, service_states):
    service_states.states.update({vantel.vantel: ServiceStatus.RUNNING, vantel.sync_api: ServiceStatus.RUNNING})
    with pytest.raises(ValueError, match="'resting'"):
        vantel._create_response(status_record(status=types.SimpleNamespace(value="resting")))
    service_states.states[vantel.vantel] = ServiceStatus.NOT_RUNNING
    with pytest.raises(AttributeError, match="sync_iteration_count"):
        vantel._create_response(None)


def test_response_survives_a_failing_sync_api_service(fake, vantel, monkeypatch):
    fake.agent.set(INSTALLED, RUNNING)
    monkeypatch.setattr(vantel, "sync_api", types.SimpleNamespace(get_service=raising(RuntimeError("gone"))))
    response = vantel._create_response(status_record(SyncLoopStatus.PAUSED, 2))
    assert (response.vantel_service, response.sync_api_service, response.vantel_status) == (
        ServiceStatus.RUNNING,
        ServiceStatus.NOT_INSTALLED,
        SyncAgentStatus.PAUSED,
    )


# --- get_sync_status ------------------------------------------------------------------


def test_get_sync_status_builds_the_response_inside_its_session(fake, vantel):
    fake.agent.set(INSTALLED, RUNNING)
    fake.store.get_status.result = status_record(SyncLoopStatus.RUNNING, 12)

    response = asyncio.run(vantel.get_sync_status())

    assert fake.log == [
        ("open", "db1"),
        ("enter", "db1"),
        ("get_status", ("db1",), {}),
        ("agent", "get_service"),
        ("api", "get_service"),
        ("exit", "db1", None),
    ]
    assert fake.sessions.opened[0].exit_args == (None, None, None)
    assert (response.vantel_service, response.sync_api_service, response.vantel_status) == (
        ServiceStatus.RUNNING,
        ServiceStatus.NOT_RUNNING,
        SyncAgentStatus.RUNNING,
    )
    assert (response.sync_iteration_count, response.last_update) == (12, None)


def test_get_sync_status_looks_its_helper_up_at_every_call(fake, vantel, monkeypatch):
    monkeypatch.setattr(vantel, "_create_response", lambda record: ("first", record))
    assert asyncio.run(vantel.get_sync_status()) == ("first", fake.store.get_status.result)
    monkeypatch.setattr(vantel, "_create_response", lambda record: "second")
    assert asyncio.run(vantel.get_sync_status()) == "second"


# --- The store-session protocol, for every operation that opens one session -------------

ONE_SESSION_OPERATIONS = [
    ("get_sync_status", (), "get_status"),
    ("get_sync_errors", (), "read_sync_status_errors"),
    ("set_sync_status_error_viewed", (1, True), "set_sync_status_error_viewed"),
    ("mark_all_sync_status_errors_viewed", (), "mark_all_sync_status_errors_viewed"),
]


@pytest.mark.parametrize("name, args, store_call", ONE_SESSION_OPERATIONS)
def test_an_error_in_the_session_exits_it_with_the_error(fake, vantel, name, args, store_call):
    error = LookupError("store broke")
    getattr(fake.store, store_call).error = error

    with pytest.raises(LookupError) as raised:
        asyncio.run(getattr(vantel, name)(*args))

    assert raised.value is error
    (session,) = fake.sessions.opened
    exc_type, exc, tb = session.exit_args
    assert (exc_type, exc) == (LookupError, error)
    assert isinstance(tb, types.TracebackType)
    assert fake.log[-1] == ("exit", "db1", LookupError)


@pytest.mark.parametrize("name, args, store_call", ONE_SESSION_OPERATIONS)
def test_an_exit_that_handles_the_error_completes_with_none(fake, vantel, name, args, store_call):
    getattr(fake.store, store_call).error = LookupError("store broke")
    fake.sessions.suppress = True
    assert asyncio.run(getattr(vantel, name)(*args)) is None


class EnterOnly:
    async def __aenter__(self):
        raise AssertionError("entered a context without __aexit__")


class ExitOnly:
    async def __aexit__(self, *exc_info):
        raise AssertionError("exited a context that was never entered")


class NoProtocol:
    pass


class InstanceMethodsOnly:
    """The protocol is looked up on the type, so methods set on the instance do not count."""

    def __init__(self):
        self.__aenter__ = EnterOnly().__aenter__
        self.__aexit__ = ExitOnly().__aexit__


@pytest.mark.parametrize(
    "manager_class, missing",
    [(EnterOnly, "__aexit__"), (ExitOnly, "__aenter__"), (NoProtocol, "__aexit__"), (InstanceMethodsOnly, "__aexit__")],
)
@pytest.mark.parametrize("name, args, store_call", ONE_SESSION_OPERATIONS)
def test_a_context_without_the_protocol_is_an_attribute_error(
    fake, vantel, monkeypatch, manager_class, missing, name, args, store_call
):
    monkeypatch.setattr(vantel, "get_db_session_context", manager_class)
    with pytest.raises(AttributeError, match=missing):
        asyncio.run(getattr(vantel, name)(*args))
    assert fake.log == []


def test_errors_of_opening_and_entering_the_session_reach_the_caller_without_an_exit(fake, vantel, monkeypatch):
    error = OSError("no store")

    def broken_context():
        raise error

    monkeypatch.setattr(vantel, "get_db_session_context", broken_context)
    with pytest.raises(OSError) as raised:
        asyncio.run(vantel.get_sync_errors())
    assert raised.value is error

    class FailingEntry:
        async def __aenter__(self):
            raise error

        async def __aexit__(self, *exc_info):
            fake.log.append("exit")

    monkeypatch.setattr(vantel, "get_db_session_context", FailingEntry)
    with pytest.raises(OSError):
        asyncio.run(vantel.mark_all_sync_status_errors_viewed())
    assert fake.log == []


def test_a_session_model_error_exits_the_session_with_the_validation_error(fake, vantel):
    fake.store.set_sync_status_error_viewed.result = types.SimpleNamespace(id="not a number")
    with pytest.raises(Exception) as raised:
        asyncio.run(vantel.set_sync_status_error_viewed(1, True))
    assert type(raised.value).__name__ == "ValidationError"
    assert fake.sessions.opened[0].exit_args[1] is raised.value
