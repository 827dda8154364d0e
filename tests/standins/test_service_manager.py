"""The service manager with real processes: definitions, detached starts, stops, stale pid files."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

import velkor_api
import velkor_service_manager
from velkor_client.settings.folders import get_data_dir, get_log_dir
from velkor_service_manager import ServiceManager, ServiceNotInstalledError
from velkor_service_manager.services import sync_api, vantel
from velkor_service_manager.status import EnablementStatus, InstallationStatus, RunningStatus, ServiceState

NAME = "demo"

# A service that reports who it is, starts a child of its own and runs until told to stop.
# With "ignore-term" both it and its child (which inherits the disposition) ignore SIGTERM.
SERVICE_SCRIPT = r"""
import json, os, signal, subprocess, sys, time
report_path, mode = sys.argv[1], sys.argv[2]
if mode == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
else:
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
child = subprocess.Popen(["sleep", "600"])
print("service started", flush=True)
report = {
    "pid": os.getpid(),
    "child_pid": child.pid,
    "home": os.environ.get("VELKOR_HOME"),
    "stdin": os.readlink("/proc/self/fd/0"),
}
with open(report_path + ".tmp", "w") as f:
    json.dump(report, f)
os.replace(report_path + ".tmp", report_path)
while True:
    time.sleep(1)
"""


def wait_for(predicate, what: str, timeout: float = 30.0):
    deadline = time.monotonic() + timeout
    while not (result := predicate()):
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.02)
    return result


def proc_stat_fields(pid: int) -> list[str] | None:
    """Fields of /proc/<pid>/stat from the state on (field 3 of stat(5) first), or None."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text.rsplit(")", 1)[1].split()


def process_is_alive(pid: int) -> bool:
    fields = proc_stat_fields(pid)
    return fields is not None and fields[0] not in ("Z", "X")


def start_time_of(pid: int) -> int:
    fields = proc_stat_fields(pid)
    assert fields is not None
    return int(fields[19])


def state(installed: bool, running: bool, enabled: bool) -> ServiceState:
    return ServiceState(
        installation_status=InstallationStatus.INSTALLED if installed else InstallationStatus.NOT_INSTALLED,
        running_status=RunningStatus.RUNNING if running else RunningStatus.STOPPED,
        enablement_status=EnablementStatus.ENABLED if enabled else EnablementStatus.DISABLED,
    )


@pytest.fixture
def manager():
    manager = ServiceManager()
    yield manager
    for name in manager.installed_services():
        manager.uninstall(name)


@pytest.fixture
def helper_processes():
    """Processes a test starts itself (not through the manager); killed and reaped at the end."""
    processes: list[subprocess.Popen] = []
    yield processes
    for process in processes:
        if process.poll() is None:
            process.kill()
        process.wait()


@pytest.fixture
def report_path(tmp_path) -> Path:
    """Where the demo service reports; whatever it reported is killed at the end should the manager fail to."""
    path = tmp_path / "service-report.json"
    yield path
    if path.exists():
        report = json.loads(path.read_text())
        for pid in (report["pid"], report["child_pid"]):
            if process_is_alive(pid):
                os.kill(pid, signal.SIGKILL)


def demo_command(report_path: Path, mode: str = "normal") -> list[str]:
    return [sys.executable, "-c", SERVICE_SCRIPT, str(report_path), mode]


def read_report(report_path: Path) -> dict:
    wait_for(report_path.exists, "the service's report")
    return json.loads(report_path.read_text())


def recorded_pid(manager: ServiceManager, name: str) -> int:
    return json.loads(manager.pid_path(name).read_text())["pid"]


# -- installation and enablement ---------------------------------------------------


def test_service_that_is_not_installed(manager):
    assert manager.status(NAME) == state(installed=False, running=False, enabled=False)
    with pytest.raises(ServiceNotInstalledError, match=NAME):
        manager.start(NAME)
    for change in (manager.enable, manager.disable):
        with pytest.raises(ServiceNotInstalledError):
            change(NAME)
    # Stopping or uninstalling what is not there is not an error.
    manager.stop(NAME)
    manager.uninstall(NAME)
    assert manager.status(NAME) == state(installed=False, running=False, enabled=False)


@pytest.mark.parametrize("name", ["", "../escape", "a/b", ".hidden"])
def test_names_that_are_not_file_names_are_refused(manager, name):
    with pytest.raises(ValueError, match="Invalid service name"):
        manager.install(name, ["true"])


@pytest.mark.parametrize("enabled", [True, False])
def test_installed_service_is_stopped_and_can_be_enabled_or_disabled(manager, velkor_home, enabled):
    manager.install(NAME, ["some-program", "--flag"], enabled=enabled)

    definition_path = get_data_dir() / "services" / f"{NAME}.json"
    definition = json.loads(definition_path.read_text())
    assert definition["command"] == ["some-program", "--flag"]
    assert definition["enabled"] is enabled
    assert Path(definition["root"]) == velkor_home.resolve()
    assert manager.status(NAME) == state(installed=True, running=False, enabled=enabled)

    manager.disable(NAME)
    assert manager.status(NAME) == state(installed=True, running=False, enabled=False)
    manager.enable(NAME)
    assert manager.status(NAME) == state(installed=True, running=False, enabled=True)
    assert manager.installed_services() == [NAME]


# -- running and stopping ----------------------------------------------------------------


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
def test_start_runs_a_detached_process_and_stop_ends_it_with_its_children(
    manager, velkor_home, report_path, monkeypatch, enabled
):
    # A relative home is made absolute for the service, which need not share the caller's folder.
    monkeypatch.chdir(velkor_home.parent)
    monkeypatch.setenv("VELKOR_HOME", velkor_home.name)
    manager.install(NAME, demo_command(report_path), enabled=enabled)
    manager.start(NAME)
    assert manager.status(NAME) == state(installed=True, running=True, enabled=enabled)

    report = read_report(report_path)
    pid, child_pid = report["pid"], report["child_pid"]
    assert recorded_pid(manager, NAME) == pid
    assert os.getsid(pid) == pid  # leads a session of its own
    assert report["stdin"] == "/dev/null"
    assert report["home"] == str(velkor_home.resolve())
    assert "service started" in (get_log_dir() / f"{NAME}.out").read_text()

    manager.start(NAME)  # already running: no second process
    assert recorded_pid(manager, NAME) == pid

    manager.stop(NAME)
    assert manager.status(NAME) == state(installed=True, running=False, enabled=enabled)
    assert not manager.pid_path(NAME).exists()
    assert not process_is_alive(pid)
    assert not process_is_alive(child_pid)
    manager.stop(NAME)  # stopping a stopped service does nothing


def test_stop_kills_a_service_and_children_that_ignore_sigterm(manager, report_path):
    manager.install(NAME, demo_command(report_path, mode="ignore-term"))
    manager.start(NAME)
    report = read_report(report_path)

    manager.stop(NAME, timeout=0.5)

    assert manager.status(NAME).running_status == RunningStatus.STOPPED
    assert not process_is_alive(report["pid"])
    assert not process_is_alive(report["child_pid"])


@pytest.mark.parametrize("look", ["status", "stop"])
def test_service_that_exits_on_its_own_is_stopped_and_reaped(manager, look):
    manager.install(NAME, [sys.executable, "-c", "print('done')"])
    manager.start(NAME)
    pid = recorded_pid(manager, NAME)
    # Already a zombie when the manager looks: its command line then reads as empty.
    wait_for(lambda: (proc_stat_fields(pid) or ["Z"])[0] == "Z", "the service to exit")

    if look == "status":
        assert manager.status(NAME).running_status == RunningStatus.STOPPED
    else:
        manager.stop(NAME)

    assert not manager.pid_path(NAME).exists()
    assert proc_stat_fields(pid) is None  # reaped, not left as a zombie
    assert "done" in (get_log_dir() / f"{NAME}.out").read_text()


def test_start_of_a_missing_program_is_a_clear_error(manager, tmp_path):
    manager.install(NAME, [str(tmp_path / "no-such-program")])
    with pytest.raises(velkor_service_manager.ServiceManagerError, match="could not be started"):
        manager.start(NAME)
    assert manager.status(NAME).running_status == RunningStatus.STOPPED


def test_uninstall_stops_a_running_service(manager, report_path):
    manager.install(NAME, demo_command(report_path))
    manager.start(NAME)
    report = read_report(report_path)

    manager.uninstall(NAME)

    assert manager.status(NAME) == state(installed=False, running=False, enabled=False)
    assert not manager.definition_path(NAME).exists()
    assert not process_is_alive(report["pid"])
    assert not process_is_alive(report["child_pid"])


# -- stale pid files -----------------------------------------------------------------------


def dead_process(helpers: list[subprocess.Popen]) -> dict:
    process = subprocess.Popen(["true"])
    start_time = start_time_of(process.pid)
    process.wait()
    return {"pid": process.pid, "start_time": start_time}


def reused_pid(helpers: list[subprocess.Popen]) -> dict:
    # A live process that is not the one recorded: same pid, other start time.
    process = subprocess.Popen(["sleep", "600"], start_new_session=True)
    helpers.append(process)
    return {"pid": process.pid, "start_time": start_time_of(process.pid) + 1}


def zombie(helpers: list[subprocess.Popen]) -> dict:
    process = subprocess.Popen(["true"])
    helpers.append(process)  # reaped only by the fixture, so it stays a zombie meanwhile
    start_time = start_time_of(process.pid)
    wait_for(lambda: (proc_stat_fields(process.pid) or ["Z"])[0] == "Z", "the zombie")
    return {"pid": process.pid, "start_time": start_time}


def garbage(helpers: list[subprocess.Popen]) -> str:
    return "not a pid record"


@pytest.mark.parametrize("make_record", [dead_process, reused_pid, zombie, garbage])
def test_stale_pid_file_is_not_a_running_service(manager, helper_processes, make_record):
    manager.install(NAME, ["sleep", "600"])
    record = make_record(helper_processes)
    manager.pid_path(NAME).write_text(record if isinstance(record, str) else json.dumps(record))

    assert manager.status(NAME).running_status == RunningStatus.STOPPED
    assert not manager.pid_path(NAME).exists()

    manager.pid_path(NAME).write_text(record if isinstance(record, str) else json.dumps(record))
    manager.stop(NAME)  # must not signal whatever now holds that pid
    assert not manager.pid_path(NAME).exists()
    if make_record is reused_pid:
        assert process_is_alive(helper_processes[0].pid)


# -- the suite's service handles ------------------------------------------------------------


@pytest.mark.parametrize(
    ("module", "name", "module_argument"),
    [(vantel, "vantel", "velkor_vantel"), (sync_api, "sync_api", "velkor_service_manager.programs.sync_api")],
)
def test_service_handles_install_their_command_and_read_status_afresh(manager, module, name, module_argument):
    service = module.get_service()
    assert service.status == state(installed=False, running=False, enabled=False)

    service.install()
    definition = json.loads(manager.definition_path(name).read_text())
    assert definition["command"] == [sys.executable, "-m", module_argument]

    manager.disable(name)  # a change made elsewhere shows at the next read
    assert service.status == state(installed=True, running=False, enabled=False)
    service.enable()
    assert service.status == state(installed=True, running=False, enabled=True)
    service.uninstall()
    assert service.status.installation_status == InstallationStatus.NOT_INSTALLED


# -- the sync API program ------------------------------------------------------------------


@pytest.fixture
def importable_packages(monkeypatch):
    """A service's interpreter sees only PYTHONPATH, not this test run's sys.path: hand it both packages."""
    roots = {str(Path(package.__file__).resolve().parents[1]) for package in (velkor_api, velkor_service_manager)}
    existing = os.environ.get("PYTHONPATH")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(sorted(roots) + ([existing] if existing else [])))


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url: str, headers: dict[str, str] | None = None) -> tuple[int, dict]:
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


@pytest.mark.parametrize("port_setting", ["any", "given"])
def test_sync_api_program_answers_health_and_logs_timestamped_records(
    manager, importable_packages, monkeypatch, port_setting
):
    wanted_port = free_port() if port_setting == "given" else 0
    monkeypatch.setenv("VELKOR_SYNC_API_PORT", str(wanted_port))
    service = sync_api.get_service()
    service.install()
    service.start()

    port_file = get_data_dir() / "sync_api.port"
    port = int(wait_for(lambda: port_file.exists() and port_file.read_text().strip(), "the port file"))
    if wanted_port:
        assert port == wanted_port
    assert get(f"http://127.0.0.1:{port}/health") == (200, {"status": "ok"})
    # Anything else needs the access token the program wrote next to the port.
    assert get(f"http://127.0.0.1:{port}/elsewhere")[0] == 401
    token = (get_data_dir() / "sync_api.token").read_text().strip()
    assert get(f"http://127.0.0.1:{port}/elsewhere", {"Authorization": f"Bearer {token}"})[0] == 404

    service.stop()
    assert service.status.running_status == RunningStatus.STOPPED
    assert not port_file.exists()  # removed on its way out after SIGTERM
    assert not (get_data_dir() / "sync_api.token").exists()

    log_lines = (get_log_dir() / velkor_api.LOG_FILE_NAME).read_text(encoding="utf-8").splitlines()
    record_start = re.compile(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO velkor\.sync_api: ")
    assert log_lines and all(record_start.match(line) for line in log_lines), log_lines
    assert any('"GET /health HTTP/1.1" 200' in line for line in log_lines)
    assert "Sync API stopped" in log_lines[-1]
