"""A small stand-in of the suite's remote server, for tests and demos.

It speaks the HTTP endpoints the client library uses (login, bug reports, API
tokens) on a loopback address. Run it in-process with ``RemoteServer`` or as a
program with ``python -m velkor_server``.
"""

from velkor_server.server import DEFAULT_DEMO_USER, DemoUser, RemoteServer
from velkor_server.state import ReceivedBugReport, ReceivedRequest, StoredToken

__all__ = [
    "DEFAULT_DEMO_USER",
    "DemoUser",
    "ReceivedBugReport",
    "ReceivedRequest",
    "RemoteServer",
    "StoredToken",
]
