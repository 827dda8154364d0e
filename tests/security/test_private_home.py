"""Finding 1: the home, its folders and files are the user's own, whatever the umask, and
anything someone else could have placed or changed there is refused, not used."""

from __future__ import annotations

import asyncio
import json
import os
import stat
import subprocess
import sys

import pytest

from shared import export_package_roots, in_store, wait_until
from velkor_client.exceptions import InsecurePathError
from velkor_client.local.database import dispose_engines, get_database_path
from velkor_client.remote.endpoints.auth import login
from velkor_client.settings.folders import get_data_dir, get_log_dir, get_root_dir
from velkor_client.settings.service_log import configure_service_log
from velkor_server import DEFAULT_DEMO_USER
from velkor_service_manager.exceptions import ServiceManagerError
from velkor_service_manager.manager import _read_proc_stat
from velkor_service_manager.services import sync_api as sync_api_service
from velkor_service_manager.services import vantel as vantel_service
from velkor_service_manager.status import RunningStatus
from velkor_vantel.crud.sync_status import crud_sync_status


@pytest.fixture(autouse=True)
def fresh_engines():
    yield
    dispose_engines()


@pytest.fixture
def agent(velkor_home, monkeypatch):
    """The sync agent's service, installed; stopped after the test."""
    export_package_roots(monkeypatch)
    service = vantel_service.get_service()
    service.install()
    try:
        yield service
    finally:
        service.stop()


def modes_under(root):
    """{path relative to root: permission bits} of every folder and file under root, root included."""
    found = {".": stat.S_IMODE(os.lstat(root).st_mode)}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
    return found


@pytest.mark.parametrize("mask", [0o000, 0o022], ids=["umask 000", "umask 022"])
def test_everything_the_suite_makes_is_private_whatever_the_umask(tmp_path, monkeypatch, umask, remote_server, mask):
    from velkor_api.python_api.auth.local import kestrins

    home = tmp_path / "not-yet" / "home"
    monkeypatch.setenv("VELKOR_HOME", str(home))
    export_package_roots(monkeypatch)
    umask(mask)

    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)  # settings, client.db
    asyncio.run(kestrins.create_api_token("laptop"))
    in_store(crud_sync_status.add_sync_status_error, "boom", source="Lab")  # the store
    services = [vantel_service.get_service(), sync_api_service.get_service()]
    try:
        for service in services:  # definitions, locks, pid files, output files, logs, the port file
            service.install()
            service.start()
        wait_until(lambda: (get_log_dir() / "vantel.log").exists() and (get_data_dir() / "sync_api.port").exists(), "both logs")
    finally:
        for service in services:
            service.stop()

    modes = modes_under(home)
    for expected in ["data/client.db", "data/vantel.db", "data/services/vantel.json", "logs/vantel.log", "logs/vantel.out", "config/user_settings.json"]:
        assert expected in modes
    loose = {path: f"{mode:04o}" for path, mode in modes.items() if mode != (0o700 if os.path.isdir(home / path) else 0o600)}
    assert loose == {}


def _swap_definition_command(manager, marker):
    path = manager.definition_path("vantel")
    text = path.read_text().replace('"command": [', f'"command": ["touch", "{marker}", ', 1)
    path.write_text(text)
    return path


@pytest.mark.parametrize("how", ["writable by others", "owned by another user"])
def test_a_service_definition_someone_else_could_have_changed_is_never_run(agent, tmp_path, as_other_user, how):
    marker = tmp_path / "ran-as-us"
    path = _swap_definition_command(agent.manager, marker)
    if how == "writable by others":
        path.chmod(0o666)
    else:
        as_other_user(path)

    with pytest.raises(InsecurePathError) as refused:
        agent.start()
    assert str(refused.value).startswith(f"Refused {path}: ")
    assert "Fix: " in str(refused.value)
    assert not marker.exists()


@pytest.mark.parametrize(
    "where, make_loose",
    [
        ("home writable by others", lambda home: home.chmod(0o777)),
        ("data folder writable by others", lambda home: (home / "data").chmod(0o777)),
        ("data folder of another user", "chown data"),
        ("data folder is a link", "link data"),
        ("store writable by others", lambda home: (home / "data" / "vantel.db").chmod(0o646)),
        ("store of another user", "chown data/vantel.db"),
        ("store is a link", "link data/vantel.db"),
    ],
)
def test_a_home_or_store_that_others_could_change_is_refused(velkor_home, tmp_path, as_other_user, where, make_loose):
    in_store(crud_sync_status.add_sync_status_error, "before", source="Lab")
    if callable(make_loose):
        make_loose(velkor_home)
    else:
        action, relative = make_loose.split(" ")
        target = velkor_home / relative
        if action == "chown":
            as_other_user(target)
        else:
            elsewhere = tmp_path / "elsewhere"
            target.rename(elsewhere)
            target.symlink_to(elsewhere)

    with pytest.raises(InsecurePathError, match=r"^Refused .*Fix: "):
        in_store(crud_sync_status.add_sync_status_error, "after", source="Lab")


def test_a_client_database_others_may_read_is_tightened_before_a_token_goes_in(velkor_home, remote_server):
    from velkor_api.python_api.auth.local import kestrins

    database = get_data_dir() / "client.db"
    database.touch()
    database.chmod(0o644)
    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    assert stat.S_IMODE(database.stat().st_mode) == 0o600
    asyncio.run(kestrins.create_api_token("laptop"))
    assert stat.S_IMODE(database.stat().st_mode) == 0o600


@pytest.mark.parametrize("how", ["writable by others", "owned by another user", "a link"])
def test_a_client_database_planted_by_someone_else_never_receives_a_token(
    velkor_home, tmp_path, remote_server, as_other_user, how
):
    from velkor_api.python_api.auth.local import kestrins

    login(remote_server.url, DEFAULT_DEMO_USER.username, DEFAULT_DEMO_USER.password)
    database = get_database_path()
    if how == "a link":
        planted = tmp_path / "planted.db"
        database.rename(planted)
        database.symlink_to(planted)
    elif how == "writable by others":
        database.chmod(0o666)
    else:
        as_other_user(database)
    dispose_engines()

    with pytest.raises(InsecurePathError, match=f"^Refused {database}: "):
        asyncio.run(kestrins.create_api_token("laptop"))
    assert remote_server.tokens == []  # refused before the server was asked


def test_a_planted_link_at_the_log_file_is_not_appended_through(velkor_home, tmp_path):
    victim = tmp_path / "root-only"
    victim.write_text("untouched\n")
    victim.chmod(0o600)
    (get_log_dir() / "vantel.log").symlink_to(victim)

    with pytest.raises(InsecurePathError, match="is a symbolic link"):
        configure_service_log("vantel.log")
    assert victim.read_text() == "untouched\n"


def test_links_at_the_old_temporary_names_are_never_written_through(agent, tmp_path):
    victim = tmp_path / "root-only"
    victim.write_text("untouched\n")
    victim.chmod(0o600)
    services = agent.manager.pid_path("vantel").parent
    for name in ("vantel.pid", "vantel.json"):
        (services / f".{name}.{os.getpid()}.tmp").symlink_to(victim)

    agent.install()
    agent.start()
    agent.stop()
    assert victim.read_text() == "untouched\n"


@pytest.fixture
def bystander():
    """A process of ours that no service started."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    try:
        yield process
    finally:
        process.kill()
        process.wait()


@pytest.mark.parametrize("recorded_command", ["the bystander's own", "the service's"])
def test_a_forged_pid_file_signals_nothing(agent, bystander, recorded_command):
    # Pid and start time copied from /proc, the command line too or the service's.
    own_command = open(f"/proc/{bystander.pid}/cmdline", "rb").read().decode().split("\0")[:-1]
    command = own_command if recorded_command == "the bystander's own" else agent.command
    record = {"pid": bystander.pid, "start_time": _read_proc_stat(bystander.pid).start_time, "command": command}
    agent.manager.pid_path("vantel").write_text(json.dumps(record))

    assert agent.status.running_status == RunningStatus.STOPPED
    agent.stop()
    assert bystander.poll() is None  # still alive


def test_a_process_that_may_not_be_signalled_is_a_clear_error(agent, monkeypatch):
    agent.start()

    def refused(*args):
        raise PermissionError(1, "Operation not permitted")

    with monkeypatch.context() as patched:
        patched.setattr(os, "killpg", refused)
        patched.setattr(os, "kill", refused)
        with pytest.raises(ServiceManagerError, match=r"^Service 'vantel' \(pid \d+\) may not be signalled by this user"):
            agent.stop()
    agent.stop()
    assert agent.status.running_status == RunningStatus.STOPPED


def test_the_home_itself_may_be_a_link_to_a_private_folder(tmp_path, monkeypatch):
    real = tmp_path / "real-home"
    real.mkdir(mode=0o700)
    link = tmp_path / "home-link"
    link.symlink_to(real)
    monkeypatch.setenv("VELKOR_HOME", str(link))
    assert get_root_dir() == link and get_data_dir().is_dir()
    assert stat.S_IMODE((real / "data").stat().st_mode) == 0o700
