"""The ``velkor`` command: the operations of the four host modules, from a terminal.

Every operation goes through the modules under ``velkor_api.python_api``; the
modules are imported by the command that needs them, so ``--help`` and a usage
mistake never wait for (or trip over) the store or the client library.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Awaitable, Callable, Sequence

TYPE_CHECKING = False  # as in __init__: typing is not worth importing at run time
if TYPE_CHECKING:
    from typing import Any, NoReturn

from velkor_api.cli import render
from velkor_api.cli.process import BROKEN_PIPE, INTERRUPTED
from velkor_api.cli.process import run_to_exit as run

PROG = "velkor"
# Where a script can hand over the login password without putting it in the process list.
PASSWORD_ENV = "VELKOR_PASSWORD"

# SQLite keeps integers in 64 bits: a number outside this range never names anything.
SQLITE_INT_MIN = -(2**63)
SQLITE_INT_MAX = 2**63 - 1

# Exit statuses of `tokens check`, as a script branches on them.
TOKEN_VALID, TOKEN_INVALID, SERVER_UNREACHABLE = 0, 1, 3

# Values of the store's SyncItemSortKey and OrderDirection. Spelled out here so
# that building the parser needs no database layer; a test keeps them in step.
SORT_KEYS = ("id", "data_identifier", "sync_priority", "attempts", "status", "last_update")
ORDER_DIRECTIONS = ("asc", "desc")
LOG_SERVICES = ("api", "vantel")

DEFAULT_LOG_RECORDS = 20

# Past a full page the rows that follow are counted up to this many: counting them all would
# read the whole listing, and beyond this a person only needs to know that there are many.
COUNT_LIMIT = 1000

Handler = Callable[[argparse.Namespace], int]


def _print(text: str) -> None:
    print(text, flush=True)


def _emit(args: argparse.Namespace, result: Any, text: str) -> None:
    _print(render.to_json(result) if args.json else render.terminal_safe(text, keep_lines=True))


# --- sync agent (vantel) --------------------------------------------------------


def cmd_status(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    status = run(vantel.get_sync_status())
    _emit(args, status, render.sync_status(status))
    return 0


def _change_agent(args: argparse.Namespace, change: str, already: str, done: str, already_note: str) -> int:
    """Starts or stops the agent; the state that already holds is said so and succeeds,
    as a service manager does at the command line."""
    from velkor_api.app.exceptions.sync import vantel_handler
    from velkor_api.python_api.sync import vantel

    try:
        status = run(getattr(vantel, change)())
        note = done
    except getattr(vantel_handler, already):
        status = run(vantel.get_sync_status())
        note = already_note
    _emit(args, status, note + "\n" + render.sync_status(status))
    return 0


def cmd_start(args: argparse.Namespace) -> int:
    return _change_agent(
        args, "start_vantel", "SyncAgentAlreadyRunningError", "Sync agent started.", "Sync agent is already running."
    )


def cmd_stop(args: argparse.Namespace) -> int:
    return _change_agent(
        args, "stop_vantel", "SyncAgentAlreadyStoppedError", "Sync agent stopped.", "Sync agent is not running."
    )


def _page_and_more(rows: list[Any], limit: int) -> tuple[list[Any], bool]:
    """Splits a listing asked for with one row more than the page: the page, and whether more follow."""
    return rows[:limit], len(rows) > limit


def _count_in_store(count: Callable[[Any], Awaitable[int]]) -> int:
    """What ``count`` finds in a store session of its own."""
    from velkor_vantel.db import get_db_session_context

    async def counting() -> int:
        async with get_db_session_context() as db:
            return await count(db)

    return run(counting())


def _probe_limit(limit: int) -> int:
    # One row more than the page shows whether more follow, without counting them all.
    return limit + 1 if limit < SQLITE_INT_MAX else limit


def cmd_errors(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    viewed = False if args.unread else None
    errors, more = _page_and_more(run(vantel.get_sync_errors(_probe_limit(args.limit), args.skip, viewed)), args.limit)
    text = render.sync_errors(errors)
    if more:
        from velkor_vantel.crud.sync_status import crud_sync_status

        after = args.skip + args.limit
        following = _count_in_store(
            lambda db: crud_sync_status.count_sync_status_errors(db, after, COUNT_LIMIT + 1, viewed)
        )
        text += "\n" + render.more_hint("error", following, COUNT_LIMIT, f"--skip {after}")
    _emit(args, errors, text)
    return 0


def cmd_errors_ack(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    if args.all == (args.id is not None):
        args.parser.error("give either an error ID or --all")
    if args.all:
        count = run(vantel.mark_all_sync_status_errors_viewed())
        _emit(args, {"marked_viewed": count}, f"Marked {count} error(s) as viewed.")
    else:
        error = run(vantel.set_sync_status_error_viewed(args.id, not args.mark_unread))
        state = "viewed" if error.viewed else "unread"
        _emit(args, error, f"Marked error {error.id} as {state}.\n" + render.sync_errors([error]))
    return 0


def cmd_report(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    if args.send:
        run(vantel.report_vantel(args.message))
        _emit(args, {"sent": True}, "Report sent to the server.")
    else:
        report = run(vantel.get_vantel_error_report(args.message))
        _emit(args, {"report": report}, report)
    return 0


# --- sync items (pelorins) ------------------------------------------------------


def cmd_items(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import pelorins

    if args.order is not None and args.order_by is None:
        args.parser.error("--order goes with --order-by KEY (without a key the listing follows the queue)")
    rows = run(
        pelorins.list_pelorins(
            args.source_id,
            is_synchronized=args.is_synchronized,
            has_priority=args.has_priority,
            scope_identifier=args.scope,
            query=args.query,
            order_by=None if args.order_by is None else pelorins.SyncItemSortKey(args.order_by),
            order_direction=None if args.order is None else pelorins.OrderDirection(args.order),
            offset=args.offset,
            limit=_probe_limit(args.limit),
        )
    )
    items, more = _page_and_more(rows, args.limit)
    text = render.sync_items(items)
    if more:
        from velkor_vantel.crud.pelorins import crud_pelorins

        after = args.offset + args.limit
        following = _count_in_store(
            lambda db: crud_pelorins.count_pelorins(
                db,
                source_id=args.source_id,
                is_synchronized=args.is_synchronized,
                has_priority=args.has_priority,
                scope_identifier=args.scope,
                query=args.query,
                offset=after,
                limit=COUNT_LIMIT + 1,
            )
        )
        text += "\n" + render.more_hint("item", following, COUNT_LIMIT, f"--offset {after}")
    _emit(args, items, text)
    return 0


def cmd_item(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import pelorins

    if args.send and args.report is None:
        args.parser.error("--send goes with --report MESSAGE")

    if args.report is not None:
        if args.send:
            run(pelorins.report_sync_item(args.id, args.report))
            _emit(args, {"sent": True}, "Report sent to the server.")
        else:
            report = run(pelorins.get_sync_item_error_report(args.id, args.report))
            _emit(args, {"report": report}, report)
        return 0

    async def change_then_read() -> tuple[str, Any]:
        note = ""
        if args.reset:
            await pelorins.reset_sync_item(args.id)
            note = f"Sync item {args.id} reset: it gets a fresh round of attempts.\n"
        elif args.prioritize:
            await pelorins.prioritize_sync_item(args.id)
            note = f"Sync item {args.id} moved to the front of the queue.\n"
        return note, await pelorins.get_sync_item(args.id)

    note, item = run(change_then_read())
    _emit(args, item, note + render.sync_item(item))
    return 0


# --- API tokens (kestrins) ------------------------------------------------------


def cmd_tokens(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    tokens = run(kestrins.list_kestrins())
    _emit(args, tokens, render.local_tokens(tokens))
    return 0


def cmd_tokens_create(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    token = run(kestrins.create_api_token(args.name))
    _emit(args, token, render.created_token(token))
    return 0


def cmd_tokens_delete(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    run(kestrins.delete_api_token(args.uid))
    _emit(args, {"deleted": args.uid}, f"API token {args.uid} revoked on the server and removed locally.")
    return 0


def cmd_tokens_check(args: argparse.Namespace) -> int:
    from velkor_api.app.exceptions.general_handler import ServerUnreachableError
    from velkor_api.cli.problems import describe
    from velkor_api.python_api.auth.local import kestrins

    try:
        check = run(kestrins.check_api_token(args.uid))
    except ServerUnreachableError as error:
        # Not a verdict on the token: a script must not take it for "invalid".
        print(f"{PROG}: error: {describe(error)}", file=sys.stderr, flush=True)
        return SERVER_UNREACHABLE
    verdict = "valid" if check.valid else "NOT valid: the server rejected it"
    _emit(args, check, f"API token {args.uid} is {verdict}.")
    return TOKEN_VALID if check.valid else TOKEN_INVALID


# --- service logs (logs) --------------------------------------------------------


def cmd_logs(args: argparse.Namespace) -> int:
    from velkor_api.python_api.admin import logs

    records = logs.get_recent_log_lines(logs.LogService(args.service), args.lines)
    if args.json:
        _print(render.to_json(records))
    elif records:
        _print(render.log_records(records))
    return 0


# --- helpers: login and services ------------------------------------------------


def _read_password(username: str) -> str:
    from_environment = os.environ.get(PASSWORD_ENV)
    if from_environment is not None:
        return from_environment
    if sys.stdin.isatty():
        import getpass

        return getpass.getpass(f"Password for {render.terminal_safe(username)}: ")
    # Piped in (scripts): the first line is the password.
    return sys.stdin.readline().rstrip("\r\n")


def check_server_url(url: str) -> str:
    """The URL when a client can use it; otherwise a UserError that says what a usable one is."""
    from urllib.parse import urlsplit

    from velkor_api.cli.problems import UserError

    usable = "a usable server URL is http:// or https:// and a host, like http://127.0.0.1:8000"
    try:
        parts = urlsplit(url)
        parts.port  # noqa: B018 (raises on a port that is not a number)
    except ValueError as error:
        raise UserError(f"{url!r} is not a server URL ({error}): {usable}") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise UserError(f"{url!r} is not a server URL: {usable}")
    return url


def cmd_login(args: argparse.Namespace) -> int:
    from velkor_client.remote.endpoints.auth import login

    server_url = check_server_url(args.server_url)
    if args.password is not None:
        print(
            f"{PROG}: warning: --password is visible to every user of this machine (in the process list); "
            f"type it at the prompt, pipe it in, or set {PASSWORD_ENV}",
            file=sys.stderr,
            flush=True,
        )
    password = args.password if args.password is not None else _read_password(args.username)
    settings = login(server_url, args.username, password)
    _emit(
        args,
        {"user_sub": settings.user_sub, "username": settings.username, "server_url": settings.server_url},
        f"Logged in to {settings.server_url} as {settings.username}.",
    )
    return 0


def cmd_services_install(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel
    from velkor_service_manager.services import sync_api as sync_api_service
    from velkor_service_manager.services import vantel as vantel_service

    from velkor_api.cli.process import signals_deferred

    vantel_service.get_service().install()
    api = sync_api_service.get_service()
    api.install()
    # The sync API runs whenever the suite is installed; the agent is started on request.
    # Started whole or not at all: an interrupt meanwhile would leave a process the
    # service manager has not recorded yet.
    with signals_deferred():
        api.start()
    status = run(vantel.get_sync_status())
    _emit(
        args,
        status,
        "Installed the sync agent and the sync API services; the sync API runs.\n"
        f"Start the agent with '{PROG} start'.\n" + render.sync_status(status),
    )
    return 0


def cmd_services_uninstall(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel
    from velkor_service_manager.services import sync_api as sync_api_service
    from velkor_service_manager.services import vantel as vantel_service

    vantel_service.get_service().uninstall()
    sync_api_service.get_service().uninstall()
    status = run(vantel.get_sync_status())
    _emit(args, status, "Stopped and removed both services.\n" + render.sync_status(status))
    return 0


# --- the sync API and its dashboard --------------------------------------------


def cmd_serve(args: argparse.Namespace) -> int:
    from velkor_api.cli.problems import UserError
    from velkor_service_manager.programs import sync_api as program
    from velkor_service_manager.services import sync_api as sync_api_service
    from velkor_service_manager.status import RunningStatus

    if sync_api_service.get_service().status.running_status == RunningStatus.RUNNING:
        raise UserError(f"the sync API service already runs; '{PROG} open' prints its address")
    if args.port is not None:
        os.environ[program.PORT_ENV] = str(args.port)
    _print(f"Serving the sync API on 127.0.0.1 until Ctrl-C; '{PROG} open' prints the dashboard's address.")
    return program.main()


def _listening(host: str, port: int) -> bool:
    """Whether something accepts connections there: files left by a killed service say nothing."""
    import socket

    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def cmd_open(args: argparse.Namespace) -> int:
    from velkor_api.app.access import ACCESS_QUERY, read_access_token
    from velkor_api.cli.problems import UserError
    from velkor_service_manager.programs.sync_api import HOST, read_port_file

    port = read_port_file()
    token = read_access_token()
    if port is None or token is None or not _listening(HOST, port):
        raise UserError(f"the sync API is not running; start it with '{PROG} serve' or '{PROG} services install'")
    # The address holds the access token: the dashboard trades it for a cookie at once.
    url = f"http://{HOST}:{port}/?{ACCESS_QUERY}={token}"
    _emit(args, {"url": url}, url)
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from velkor_api.cli.demo import run_demo

    home: str | None = args.home
    keep: bool = args.keep
    return run_demo(home=home, keep=keep, as_json=args.json)


# --- the parser -----------------------------------------------------------------

# What a command needs of the suite's home folder: one that exists (reading
# commands: a mistyped --home must not leave a folder tree behind), one made when
# missing (the commands that set the suite up), or none at all.
HOME_EXISTING, HOME_CREATED, HOME_UNUSED = "existing", "created", "unused"


def _integer(text: str, minimum: int = SQLITE_INT_MIN) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < minimum:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    if value > SQLITE_INT_MAX or value < SQLITE_INT_MIN:
        raise argparse.ArgumentTypeError(f"out of range: {value} (at most {SQLITE_INT_MAX})")
    return value


def _id(text: str) -> int:
    return _integer(text)


def _non_negative_int(text: str) -> int:
    return _integer(text, minimum=0)


def _needs_subcommand(args: argparse.Namespace) -> int:
    parser: argparse.ArgumentParser = args.parser
    parser.error("a subcommand is required")


class _VersionAction(argparse.Action):
    """--version: the installed package's version, looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any, **kwargs: Any) -> NoReturn:
        from importlib import metadata

        try:
            version = metadata.version("velkor-api")
        except metadata.PackageNotFoundError:
            version = "(not installed: running from the sources)"
        _print(f"{PROG} {version}")
        parser.exit()


class _Parser(argparse.ArgumentParser):
    def _print_message(self, message: str, file: Any = None) -> None:
        # argparse drops an OSError here; a closed pipe must end the tool as it does elsewhere.
        if message:
            (file or sys.stderr).write(message)


def _parser(**kwargs: Any) -> argparse.ArgumentParser:
    # No abbreviated options: "--res" must not quietly mean "--reset".
    return _Parser(allow_abbrev=False, **kwargs)


def _common_options() -> argparse.ArgumentParser:
    """--json and --home, accepted after every command as well as before it."""
    common = _parser(add_help=False)
    # SUPPRESS: when not given after the command, the value given before it stands.
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help="print JSON")
    common.add_argument(
        "--home", metavar="DIR", default=argparse.SUPPRESS, help="the suite's root folder for this run (sets VELKOR_HOME)"
    )
    return common


TOKENS_CHECK_HELP = (
    f"Ask the server whether an API token is valid. Exit status: {TOKEN_VALID} valid, {TOKEN_INVALID} not valid"
    f" (or no such token here), {SERVER_UNREACHABLE} the server cannot be reached."
)


def build_parser() -> argparse.ArgumentParser:
    parser = _parser(
        prog=PROG,
        description="Control the sync agent, inspect sync items, manage API tokens and read service logs.",
        epilog=f"'{PROG} COMMAND --help' tells more about each command; '{PROG} demo' shows all of it at work.",
    )
    parser.add_argument("--version", action=_VersionAction, help="print the version and exit")
    parser.add_argument("--json", action="store_true", help="print JSON instead of text")
    parser.add_argument("--home", metavar="DIR", help="the suite's root folder for this run (sets VELKOR_HOME)")
    parser.set_defaults(handler=None, parser=parser)
    common = _common_options()
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    def add(
        group: "argparse._SubParsersAction[argparse.ArgumentParser]",
        name: str,
        handler: Handler,
        help_text: str,
        home: str = HOME_EXISTING,
    ) -> argparse.ArgumentParser:
        sub = group.add_parser(name, parents=[common], help=help_text, description=help_text, allow_abbrev=False)
        sub.set_defaults(handler=handler, parser=sub, home_use=home)
        return sub

    # sync agent
    add(commands, "status", cmd_status, "Show the status of the sync agent and of the sync API.")
    add(commands, "start", cmd_start, "Start the sync agent (its service and its sync loop); nothing to do if it runs.")
    add(commands, "stop", cmd_stop, "Stop the sync agent's service; nothing to do if it does not run.")

    errors = add(commands, "errors", cmd_errors, "List the sync agent's error log, newest first.")
    errors.add_argument("--limit", type=_non_negative_int, default=10, help="page size (default 10)")
    errors.add_argument("--skip", type=_non_negative_int, default=0, help="records to skip (default 0)")
    errors.add_argument("--unread", action="store_true", help="only errors not yet acknowledged")
    error_commands = errors.add_subparsers(dest="errors_command", metavar="SUBCOMMAND")
    ack = add(error_commands, "ack", cmd_errors_ack, "Acknowledge one error, or all of them.")
    ack.add_argument("id", type=_id, nargs="?", metavar="ID", help="the error to acknowledge")
    ack.add_argument("--all", action="store_true", help="acknowledge every error")
    ack.add_argument("--unread", dest="mark_unread", action="store_true", help="mark the error unread again instead")

    report = add(commands, "report", cmd_report, "Print a diagnostic report of the sync agent, or send it.")
    report.add_argument("message", help="why the report is made")
    report.add_argument("--send", action="store_true", help="send it to the server instead of printing it")

    # sync sources and items
    sources = add(commands, "sources", cmd_sources_list, "List the local-folder sync sources.")
    source_commands = sources.add_subparsers(dest="sources_command", metavar="SUBCOMMAND")
    add(source_commands, "list", cmd_sources_list, "List the local-folder sync sources.")
    source_add = add(
        source_commands,
        "add",
        cmd_sources_add,
        "Add a sync source for a folder on this computer, with an item for each file in it.",
        home=HOME_CREATED,
    )
    source_add.add_argument("name", metavar="NAME", help="a name to know it by")
    source_add.add_argument("path", metavar="PATH", help="the folder")
    source_remove = add(
        source_commands, "remove", cmd_sources_remove, "Remove a sync source and its items (the files stay)."
    )
    source_remove.add_argument("id", type=_id, metavar="ID")

    items = add(commands, "items", cmd_items, "List the sync items of one sync source.")
    items.add_argument("source_id", type=_id, metavar="SOURCE_ID")
    synchronized = items.add_mutually_exclusive_group()
    synchronized.add_argument(
        "--synchronized", dest="is_synchronized", action="store_const", const=True, help="only synchronized items"
    )
    synchronized.add_argument(
        "--not-synchronized", dest="is_synchronized", action="store_const", const=False, help="only items still to sync"
    )
    priority = items.add_mutually_exclusive_group()
    priority.add_argument(
        "--priority", dest="has_priority", action="store_const", const=True, help="only prioritised items"
    )
    priority.add_argument(
        "--no-priority", dest="has_priority", action="store_const", const=False, help="only items without priority"
    )
    items.set_defaults(is_synchronized=None, has_priority=None)
    items.add_argument("--scope", metavar="SCOPE", help="only items of this scope")
    items.add_argument("--query", metavar="TEXT", help="only items whose data identifier contains TEXT")
    items.add_argument("--order-by", choices=SORT_KEYS, help="sort key (default: queue order, highest priority first)")
    items.add_argument("--order", choices=ORDER_DIRECTIONS, help="sort direction of --order-by (default asc)")
    items.add_argument("--offset", type=_non_negative_int, default=0, help="items to skip (default 0)")
    items.add_argument("--limit", type=_non_negative_int, default=100, help="page size (default 100)")

    item = add(commands, "item", cmd_item, "Show one sync item; reset it, prioritise it or report on it.")
    item.add_argument("id", type=_id, metavar="ID")
    change = item.add_mutually_exclusive_group()
    change.add_argument("--reset", action="store_true", help="clear its attempts and sync state, then show it")
    change.add_argument("--prioritize", action="store_true", help="move it to the front of the queue, then show it")
    change.add_argument("--report", metavar="MESSAGE", help="print a diagnostic report on it")
    item.add_argument("--send", action="store_true", help="with --report: send the report to the server")

    # API tokens
    tokens = add(commands, "tokens", cmd_tokens, "List the API tokens stored locally.")
    token_commands = tokens.add_subparsers(dest="tokens_command", metavar="SUBCOMMAND")
    create = add(token_commands, "create", cmd_tokens_create, "Create an API token for the logged-in user.")
    create.add_argument("--name", help="the token's name (default: one naming this user and computer)")
    delete = add(token_commands, "delete", cmd_tokens_delete, "Revoke an API token on the server and remove it.")
    delete.add_argument("uid", metavar="UID")
    check = add(token_commands, "check", cmd_tokens_check, TOKENS_CHECK_HELP)
    check.add_argument("uid", metavar="UID")

    # logs
    log = add(commands, "logs", cmd_logs, "Print the last records of a service's log.")
    log.add_argument("service", choices=LOG_SERVICES, help="whose log")
    log.add_argument(
        "-n",
        "--lines",
        type=_integer,
        default=DEFAULT_LOG_RECORDS,
        metavar="N",
        help=f"number of records (default {DEFAULT_LOG_RECORDS}; a negative N prints all)",
    )

    # setting up
    login = add(
        commands, "login", cmd_login, "Log in at the suite's server (needed for tokens and reports).", home=HOME_CREATED
    )
    login.add_argument("server_url", metavar="SERVER_URL", help="http:// or https:// and a host, like http://127.0.0.1:8000")
    login.add_argument("username", metavar="USERNAME")
    login.add_argument(
        "--password",
        help=f"visible to other users, avoid it (default: ${PASSWORD_ENV}, else asked for, else the first line of standard input)",
    )

    services = add(commands, "services", _needs_subcommand, "Install or remove the background services.")
    service_commands = services.add_subparsers(dest="services_command", metavar="SUBCOMMAND")
    add(
        service_commands,
        "install",
        cmd_services_install,
        "Install the sync agent and sync API services; start the API.",
        home=HOME_CREATED,
    )
    add(service_commands, "uninstall", cmd_services_uninstall, "Stop and remove both services.")

    server = add(
        commands,
        "server",
        cmd_server,
        "Run a loopback server in the foreground to try the suite out (Ctrl-C stops it).",
        home=HOME_UNUSED,
    )
    server.add_argument("--port", type=_port, default=0, help="the port to listen on (default: a free one)")

    serve = add(
        commands,
        "serve",
        cmd_serve,
        "Run the sync API and its dashboard in the foreground until Ctrl-C.",
        home=HOME_CREATED,
    )
    serve.add_argument(
        "--port", type=_port, metavar="PORT", help="port on 127.0.0.1 (default: $VELKOR_SYNC_API_PORT, else any free one)"
    )
    add(commands, "open", cmd_open, "Print the dashboard's address, with the access token it needs.")

    demo = add(
        commands, "demo", cmd_demo, "Walk through every module in a sandbox (takes a few seconds).", home=HOME_UNUSED
    )
    demo.add_argument("--keep", action="store_true", help="keep the sandbox folder afterwards")

    completion = add(
        commands,
        "completion",
        cmd_completion,
        f"Print a shell completion script: eval \"$({PROG} completion bash)\" in ~/.bashrc,"
        f" or {PROG} completion zsh > ~/.zfunc/_{PROG}.",
        home=HOME_UNUSED,
    )
    completion.add_argument("shell", choices=("bash", "zsh"))
    return parser


def _port(text: str) -> int:
    value = _non_negative_int(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a port: {value} (0 to 65535)")
    return value


def cmd_completion(args: argparse.Namespace) -> int:
    import shtab

    _print(shtab.complete(build_parser(), shell=args.shell).rstrip("\n"))
    return 0


def cmd_sources_list(args: argparse.Namespace) -> int:
    from velkor_api.cli.getting_started import sources_list

    return sources_list(args)


def cmd_sources_add(args: argparse.Namespace) -> int:
    from velkor_api.cli.getting_started import sources_add

    return sources_add(args)


def cmd_sources_remove(args: argparse.Namespace) -> int:
    from velkor_api.cli.getting_started import sources_remove

    return sources_remove(args)


def cmd_server(args: argparse.Namespace) -> int:
    from velkor_api.cli.getting_started import server

    return server(args)


def _prepare_home(args: argparse.Namespace) -> None:
    """Points VELKOR_HOME at --home; checks the folder against what the command needs of it."""
    from velkor_api.cli.problems import UserError, home_folder

    if args.home is not None:
        if not args.home.strip():
            args.parser.error("--home is empty: name a folder")
        # Every component resolves its folders from VELKOR_HOME at each use,
        # and background services inherit it when they are installed.
        from pathlib import Path

        from velkor_client.settings.folders import HOME_ENV

        os.environ[HOME_ENV] = str(Path(args.home).expanduser().absolute())
    use = getattr(args, "home_use", HOME_UNUSED)
    if use == HOME_UNUSED:
        return
    home = home_folder()
    if home.exists() and not home.is_dir():
        raise UserError(f"the suite's folder {home} is a file, not a folder: name another one with --home")
    if use == HOME_CREATED:
        # For the owner only, whatever the umask.
        home.mkdir(mode=0o700, parents=True, exist_ok=True)
    elif not home.exists():
        raise UserError(
            f"there is no suite folder at {home}: check --home (or VELKOR_HOME), or set one up with"
            f" '{PROG} login SERVER_URL USERNAME' or '{PROG} services install'"
        )


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one command; the exit status (BROKEN_PIPE once standard output is closed)."""
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        handler: Handler | None = args.handler
        if handler is None:
            # A bare `velkor`: what there is to do.
            parser.print_help()
            return 0
        try:
            _prepare_home(args)
            return handler(args)
        except BrokenPipeError:
            raise  # a ConnectionError too, but no problem of the user's: the reader left
        except Exception as error:
            from velkor_api.cli.problems import describe

            line = describe(error)
            if line is None:
                raise  # a fault of the tool or of a module: the traceback helps whoever fixes it
            print(f"{PROG}: error: {render.terminal_safe(line)}", file=sys.stderr, flush=True)
            return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return INTERRUPTED
    except BrokenPipeError:
        # The reader is gone (`velkor status | head -1`): nothing more to say to anyone.
        return BROKEN_PIPE


def _flush_stdout() -> None:
    from velkor_api.cli.process import end_by_broken_pipe

    try:
        sys.stdout.flush()
    except BrokenPipeError:
        end_by_broken_pipe()


def console_main() -> NoReturn:
    """Runs `main` and exits (the console script has made interrupts unwind by then)."""
    from velkor_api.cli.process import end_by_broken_pipe

    try:
        status = main()
    except SystemExit:
        # The parser's own exits (help, usage mistakes): their output may meet a closed pipe too.
        _flush_stdout()
        raise
    if status == BROKEN_PIPE:
        end_by_broken_pipe()
    _flush_stdout()
    if status == INTERRUPTED:
        # CPython remembers a KeyboardInterrupt that passed through an exec() of source
        # text (creating a dataclass does that) and then ends the process by SIGINT at
        # exit, although the interrupt was handled. Leave with the chosen status instead;
        # everything to clean up has been cleaned up by now.
        sys.stderr.flush()
        os._exit(status)
    # The interpreter's collections at exit would walk every object the command leaves
    # behind (all of SQLAlchemy and pydantic once loaded), some 70 ms of a `velkor status`;
    # frozen, they are simply freed with the process. Everything to close is closed by now.
    import gc

    gc.freeze()
    sys.exit(status)
