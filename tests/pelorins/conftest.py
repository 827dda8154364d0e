"""The pelorins module, and small recording fakes for the collaborators it looks up.

Every fake writes what happens to it into one shared log, in order, so a test can
see the session's entry and exit, the store calls and the model builds as one
sequence. Calls are logged as ``(name, positional args, keyword items in order)``.
"""

import asyncio
import datetime
import types

import pytest

from velkor_api.python_api.sync import pelorins as pelorins_module
from velkor_vantel.models.enums import SyncItemStatus, SyncSourceStatus


@pytest.fixture
def pelorins():
    return pelorins_module


class FakeStore:
    """The store and the models: a session factory, CRUD objects, ``model_validate``s.

    ``answers[name]`` is what the call ``name`` returns (an exception instance is
    raised); without one, a call returns ``(name, *args)``, so a result shows
    what it was made from.
    """

    def __init__(self):
        self.log = []
        self.answers = {}
        self.session = types.SimpleNamespace(label="the store session")
        self.exit_result = None
        self.open_sessions = 0

    def answer(self, name, args):
        answer = self.answers.get(name, (name, *args))
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def record(self, name, args, kwargs):
        self.log.append((name, args, list(kwargs.items())))
        return self.answer(name, args)

    def get_db_session_context(self):
        self.log.append(("get_db_session_context", (), []))
        return SessionContext(self)

    def names(self):
        return [entry[0] for entry in self.log]

    def calls(self, name):
        return [entry for entry in self.log if entry[0] == name]

    def exits(self):
        return [entry[1:] for entry in self.log if entry[0] == "exit"]


class SessionContext:
    def __init__(self, store):
        self.store = store

    async def __aenter__(self):
        self.store.log.append(("enter",))
        self.store.open_sessions += 1
        await asyncio.sleep(0)  # a real suspension, as a database would make
        return self.store.session

    async def __aexit__(self, exc_type, exc, traceback):
        self.store.log.append(("exit", exc_type, exc, traceback))
        self.store.open_sessions -= 1
        await asyncio.sleep(0)
        return self.store.exit_result


class Recorded:
    """A plain callable of the fake store."""

    def __init__(self, store, name):
        self.store, self.name = store, name

    def __call__(self, *args, **kwargs):
        return self.store.record(self.name, args, kwargs)


class StoreObject:
    """A CRUD object: every method is a coroutine function that logs its call once awaited."""

    def __init__(self, store, name):
        self.store, self.name = store, name

    def __getattr__(self, method):
        name = f"{self.name}.{method}"

        async def call(*args, **kwargs):
            await asyncio.sleep(0)
            return self.store.record(name, args, kwargs)

        return call


def model_class(store, name):
    return types.SimpleNamespace(model_validate=Recorded(store, f"{name}.model_validate"))


@pytest.fixture
def store(pelorins, monkeypatch):
    """A fake store and fake models, bound in place of the real ones."""
    fake = FakeStore()
    monkeypatch.setattr(pelorins, "get_db_session_context", fake.get_db_session_context)
    monkeypatch.setattr(pelorins, "crud_pelorins", StoreObject(fake, "crud_pelorins"))
    monkeypatch.setattr(pelorins, "crud_sync_sources", StoreObject(fake, "crud_sync_sources"))
    for name in ("SyncItemReadSummaryV1", "SyncItemReadV1", "ConnectorRead"):
        monkeypatch.setattr(pelorins, name, model_class(fake, name))
    return fake


class Traced:
    """A record or model whose attribute reads are logged as ("read", label, name).

    Reading a name it was not given raises AttributeError. ``values`` is kept, not
    copied, so a test can change it after the object is made.
    """

    def __init__(self, store, label, values):
        self.__dict__["_store"] = store
        self.__dict__["_label"] = label
        self.__dict__["_values"] = values

    def __getattr__(self, name):
        values = self.__dict__["_values"]
        self.__dict__["_store"].log.append(("read", self.__dict__["_label"], name))
        if name not in values:
            raise AttributeError(name)
        return values[name]

    def __repr__(self):
        return f"<{self.__dict__['_label']}>"


class FakeTemplate:
    """REPORT_TEMPLATE_SYNC_ITEM: looking up ``format`` is logged, and so is the call."""

    def __init__(self, store):
        self.store = store

    @property
    def format(self):
        self.store.log.append(("read", "template", "format"))
        return Recorded(self.store, "template.format")


@pytest.fixture
def report(store, pelorins, monkeypatch):
    """Fakes for the report: one item record, its source, a connector entry and the template.

    ``report.item`` and ``report.source`` hold the values that the item model and the
    source record answer with; tests change them (or ``store.answers``) before running.
    """
    data = types.SimpleNamespace()
    data.record = Traced(store, "item record", {"sync_source_id": 3})
    data.sync_record = ["first log line", "second log line"]
    data.item = {
        "id": 99,
        "dataIdentifier": "plates/a.tif",
        "datasetUUID": "6d3e-uuid",
        "syncPriority": 2.5,
        "hasPriority": False,
        "attempts": 2,
        "status": SyncItemStatus.ERROR,
        "last_update": datetime.datetime(2026, 3, 4, 5, 6, 7),
        "sync_record": data.sync_record,
    }
    data.source = {
        "name": "Lab folder",
        "connector": "local_folder",
        "status": SyncSourceStatus.ACTIVE,
        "owner": "ana",
        "default_scope": "lab",
        "config_data": {"path": "/data"},
    }
    data.item_model = Traced(store, "item", data.item)
    data.source_record = Traced(store, "source", data.source)
    data.connector_entry = {"name": "local_folder"}
    data.connector_model = ("connector model",)
    store.answers["crud_pelorins.read_sync_item"] = data.record
    store.answers["crud_sync_sources.read_sync_source"] = data.source_record
    store.answers["connectors.get"] = data.connector_entry
    store.answers["ConnectorRead.model_validate"] = data.connector_model
    store.answers["SyncItemReadV1.model_validate"] = data.item_model
    store.answers["get_sync_connectors"] = types.SimpleNamespace(get=Recorded(store, "connectors.get"))
    store.answers["format_connector_info"] = "CONNECTOR INFO"
    store.answers["format_sync_record_logs"] = "LOGS"
    store.answers["template.format"] = "REPORT TEXT"
    monkeypatch.setattr(pelorins, "get_sync_connectors", Recorded(store, "get_sync_connectors"))
    monkeypatch.setattr(pelorins, "format_connector_info", Recorded(store, "format_connector_info"))
    monkeypatch.setattr(pelorins, "format_sync_record_logs", Recorded(store, "format_sync_record_logs"))
    monkeypatch.setattr(pelorins, "REPORT_TEMPLATE_SYNC_ITEM", FakeTemplate(store))
    return data


@pytest.fixture
def generated(pelorins, monkeypatch):
    """generate_sync_item_report rebound to a recording fake; ``generated.text`` is its answer."""
    fake = types.SimpleNamespace(calls=[], text="THE REPORT", error=None)

    async def generate(*args, **kwargs):
        fake.calls.append((args, kwargs))
        await asyncio.sleep(0)
        if fake.error is not None:
            raise fake.error
        return fake.text

    monkeypatch.setattr(pelorins, "generate_sync_item_report", generate)
    return fake


@pytest.fixture
def sender(pelorins, store, monkeypatch):
    """BugReportCreateV3 and report_bug, logging into the store's log.

    ``sender.sessions_open_at_send`` tells how many store sessions were open when
    report_bug ran.
    """
    fake = types.SimpleNamespace(sessions_open_at_send=None)

    def report_bug(*args, **kwargs):
        fake.sessions_open_at_send = store.open_sessions
        return store.record("report_bug", args, kwargs)

    monkeypatch.setattr(pelorins, "BugReportCreateV3", Recorded(store, "BugReportCreateV3"))
    monkeypatch.setattr(pelorins, "report_bug", report_bug)
    store.answers["report_bug"] = {"id": 1, "stored": True}  # whatever it returns is dropped
    return fake
