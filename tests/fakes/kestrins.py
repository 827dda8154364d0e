"""Recording fakes of the kestrins module's outside components.

Every fake writes one entry into one ordered log (``World.log``), so a test reads the
whole conversation of an operation with its collaborators: calls with their arguments,
session scopes, and reads of user rows, token records and the remote creation result.
The reference-leak check binds the same world with logs that keep nothing.
"""

from __future__ import annotations

from dataclasses import dataclass
from types import SimpleNamespace

@dataclass(frozen=True)
class Call:
    name: str
    args: tuple = ()
    kwargs: tuple = ()  # (keyword, value) pairs in the order they were passed

    @classmethod
    def of(cls, name, /, *args, **kwargs):
        return cls(name, args, tuple(kwargs.items()))


@dataclass(frozen=True)
class Model:
    """What a fake model class was built with (keyword order included)."""

    kind: str
    fields: tuple

    @classmethod
    def of(cls, kind, /, **fields):
        return cls(kind, tuple(fields.items()))

    def __getattr__(self, name):
        for key, value in self.fields:
            if key == name:
                return value
        raise AttributeError(name)


class TokenRecord(dict):
    """A user's token record whose ``get`` calls are logged."""

    def __init__(self, world, fields, *, falsy_uid=None):
        super().__init__(fields)
        self._world = world
        self._falsy_uid = falsy_uid  # what `get("uid")` answers although the record is empty

    def get(self, key, default=None):
        self._world.log.append(Call.of("token.get", key))
        if self._falsy_uid is not None and key == "uid":
            return self._falsy_uid
        return super().get(key, default)


class UserRecord:
    """A local user row whose attribute reads are logged (tagged with the username)."""

    def __init__(self, world, username, firstname=None, lastname=None, api_token=None):
        self._world = world
        self._fields = {"username": username, "firstname": firstname, "lastname": lastname, "api_token": api_token}

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._world.log.append(Call.of("read", self._fields["username"], name))
        return self._fields[name]


class CreatedToken:
    """The remote creation result; attribute reads are logged."""

    def __init__(self, world, uid, name, api_token):
        self._world = world
        # A server_url on the answer that must not be used: the settings' one is.
        self._fields = {"uid": uid, "name": name, "api_token": api_token, "server_url": "https://decoy.test"}

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self._world.log.append(Call.of("created." + name))
        return self._fields[name]


class RecordingCache(dict):
    def __init__(self, world, *args):
        super().__init__(*args)
        self._world = world

    def pop(self, *args):
        self._world.log.append(Call("TOKEN_CACHE.pop", args))
        self._world.fail_if_asked("TOKEN_CACHE.pop")
        return super().pop(*args)


class Session:
    """A local database session; its query answers the world's users."""

    def __init__(self, world, number):
        self._world = world
        self.number = number

    def scalars(self, statement):
        self._world.log.append(Call.of("session.scalars", self.number, statement))
        self._world.fail_if_asked("session.scalars")
        return SimpleNamespace(all=self._all)

    def _all(self):
        self._world.log.append(Call.of("scalars.all"))
        return list(self._world.users)


class Scope:
    """The context manager of one session: entry and exit are logged."""

    def __init__(self, session):
        self.session = session

    def __enter__(self):
        self.session._world.log.append(Call.of("session.enter", self.session.number))
        return self.session

    def __exit__(self, error_type, error, traceback):
        self.session._world.log.append(Call.of("session.exit", self.session.number, error_type))
        return self.session._world.suppress


class Statement:
    def __init__(self, world, model):
        self._world, self._model = world, model

    def where(self, condition):
        self._world.log.append(Call.of("where", condition))
        return ("statement", self._model, condition)


class Column:
    def __init__(self, world):
        self._world = world

    def isnot(self, value):
        self._world.log.append(Call.of("Users.api_token.isnot", value))
        return ("api_token IS NOT", value)


class World:
    """The outside components of the module, as recording fakes.

    ``log`` and ``sessions`` are lists unless given (the leak check gives ones that keep
    nothing); ``reset`` puts every answer back as it was, keeping the fakes bound.
    """

    TOKEN_VALUE = "vkt_secret-value"

    def __init__(self, log=None, sessions=None):
        self.log: list[Call] = [] if log is None else log
        self.sessions: list[Session] = [] if sessions is None else sessions
        self.token_cache = RecordingCache(self)
        self.Users = SimpleNamespace(api_token=Column(self))
        self.reset()

    def reset(self):
        self.failures: dict[str, BaseException | type[BaseException]] = {}
        self.suppress = False  # whether a session's exit swallows the error
        self.settings = SimpleNamespace(user_sub="sub-ada", server_url="https://server.test")
        self.existing_token = None  # what dao_api_token.read answers
        self.users: list[UserRecord] = []  # what the token-holder query returns
        self.generated_name = "ada@laptop (Linux) - 3f9a"
        self.created = CreatedToken(self, "uid-new", "named by the server", self.TOKEN_VALUE)
        self.token_cache.clear()
        self.token_check_answer = True  # what test_api_token returns

    # helpers for the tests

    def user(self, username, token, firstname="Ada", lastname="Lovelace"):
        """Adds a user to the query's answer; `token` is a dict or a TokenRecord."""
        record = token if isinstance(token, TokenRecord) else TokenRecord(self, token)
        user = UserRecord(self, username, firstname, lastname, record)
        self.users.append(user)
        return user

    def token(self, uid, name="laptop", server_url="https://server.test"):
        return {"uid": uid, "name": name, "api_token": self.TOKEN_VALUE, "server_url": server_url}

    def reads_outside_sessions(self):
        """Reads of user rows and token records made while no session was open."""
        open_sessions, outside = 0, []
        for call in self.log:
            if call.name == "session.enter":
                open_sessions += 1
            elif call.name == "session.exit":
                open_sessions -= 1
            elif call.name in ("read", "token.get") and not open_sessions:
                outside.append(call)
        return outside

    def fail_if_asked(self, name):
        if name in self.failures:
            raise self.failures[name]

    def called(self, name):
        return [call for call in self.log if call.name == name]

    def names(self):
        return [call.name for call in self.log]

    # the fakes

    def recorder(self, name, result=None):
        def fake(*args, **kwargs):
            self.log.append(Call(name, args, tuple(kwargs.items())))
            self.fail_if_asked(name)
            return result() if callable(result) else result

        return fake

    def model(self, kind):
        def build(*args, **kwargs):
            self.log.append(Call(kind, args, tuple(kwargs.items())))
            self.fail_if_asked(kind)
            return Model(kind, tuple(kwargs.items()))

        return build

    def get_db_session_context(self):
        session = Session(self, len(self.sessions) + 1)
        self.sessions.append(session)
        return Scope(session)

    def select(self, model):
        self.log.append(Call.of("select", model))
        return Statement(self, model)

    def fakes(self):
        """The fakes by the module's names for them."""
        fakes = {
            "get_user_settings": self.recorder("get_user_settings", lambda: self.settings),
            "get_db_session_context": self.get_db_session_context,
            "dao_api_token": SimpleNamespace(
                read=self.recorder("dao_api_token.read", lambda: self.existing_token),
                delete=self.recorder("dao_api_token.delete", True),
            ),
            "generate_token_name": self.recorder("generate_token_name", lambda: self.generated_name),
            "api_token_create": self.recorder("api_token_create", lambda: self.created),
            "api_token_delete": self.recorder("api_token_delete"),
            "store_API_token": self.recorder("store_API_token"),
            "test_api_token": self.recorder("test_api_token", lambda: self.token_check_answer),
            "TOKEN_CACHE": self.token_cache,
            "select": self.select,
            "Users": self.Users,
        }
        for kind in ("APIKeyInfo", "APITokenCreateResponse", "APITokenReadLocal", "APITokenCheckResponse"):
            fakes[kind] = self.model(kind)
        return fakes

    def install(self, module, monkeypatch):
        for name, fake in self.fakes().items():
            assert hasattr(module, name), name  # only names the module really binds
            monkeypatch.setattr(module, name, fake)
