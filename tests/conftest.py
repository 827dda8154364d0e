"""Every test gets a sandbox home of its own, so nothing touches the real one."""

import signal

import pytest

# Every message, log, report and file the tests make is searched for the secrets they used.
pytest_plugins = ["secret_scan"]

# A shell starts a background job with Ctrl-C ignored, and a program inherits that: the tools
# the tests start would then not see the SIGINT the tests send them. A handler is not
# inherited, so with one here every child starts with the default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(autouse=True)
def velkor_home(tmp_path, monkeypatch):
    home = tmp_path / "velkor-home"
    home.mkdir(mode=0o700)  # private, as the suite requires of a home, whatever the umask
    monkeypatch.setenv("VELKOR_HOME", str(home))
    return home


@pytest.fixture
def remote_server():
    """The loopback remote server in a thread of the test process, knowing the demo user;
    stopped after the test."""
    from velkor_server import RemoteServer

    server = RemoteServer().start()
    try:
        yield server
    finally:
        server.stop()
