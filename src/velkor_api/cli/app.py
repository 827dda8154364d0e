"""The ``velkor`` command: the operations of the four host modules, from a terminal.

Every operation goes through the modules under ``velkor_api.python_api``; the
modules are imported by the command that needs them, so ``--help`` and a usage
mistake never wait for (or trip over) the store or the client library.
"""

from __future__ import annotations

import argparse
import asyncio
import getpass
import os
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NoReturn

from velkor_api.cli import render

PROG = "velkor"
HOME_ENV = "VELKOR_HOME"

# Values of the store's SyncItemSortKey and OrderDirection. Spelled out here so
# that building the parser needs no database layer; a test keeps them in step.
SORT_KEYS = ("id", "data_identifier", "sync_priority", "attempts", "status", "last_update")
ORDER_DIRECTIONS = ("asc", "desc")
LOG_SERVICES = ("api", "vantel")

DEFAULT_LOG_RECORDS = 20

Handler = Callable[[argparse.Namespace], int]


def _print(text: str) -> None:
    print(text, flush=True)


def _emit(args: argparse.Namespace, result: Any, text: str) -> None:
    _print(render.to_json(result) if args.json else text)


# --- sync agent (vantel) --------------------------------------------------------


def cmd_status(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    status = asyncio.run(vantel.get_sync_status())
    _emit(args, status, render.sync_status(status))
    return 0


def cmd_start(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    status = asyncio.run(vantel.start_vantel())
    _emit(args, status, "Sync agent started.\n" + render.sync_status(status))
    return 0


def cmd_stop(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    status = asyncio.run(vantel.stop_vantel())
    _emit(args, status, "Sync agent stopped.\n" + render.sync_status(status))
    return 0


def cmd_errors(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    viewed = False if args.unread else None
    errors = asyncio.run(vantel.get_sync_errors(args.limit, args.skip, viewed))
    _emit(args, errors, render.sync_errors(errors))
    return 0


def cmd_errors_ack(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    if args.all == (args.id is not None):
        args.parser.error("give either an error ID or --all")
    if args.all:
        count = asyncio.run(vantel.mark_all_sync_status_errors_viewed())
        _emit(args, {"marked_viewed": count}, f"Marked {count} error(s) as viewed.")
    else:
        error = asyncio.run(vantel.set_sync_status_error_viewed(args.id, not args.mark_unread))
        state = "viewed" if error.viewed else "unread"
        _emit(args, error, f"Marked error {error.id} as {state}.\n" + render.sync_errors([error]))
    return 0


def cmd_report(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import vantel

    if args.send:
        asyncio.run(vantel.report_vantel(args.message))
        _emit(args, {"sent": True}, "Report sent to the server.")
    else:
        report = asyncio.run(vantel.get_vantel_error_report(args.message))
        _emit(args, {"report": report}, report)
    return 0


# --- sync items (pelorins) ------------------------------------------------------


def cmd_items(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import pelorins

    items = asyncio.run(
        pelorins.list_pelorins(
            args.source_id,
            is_synchronized=args.is_synchronized,
            has_priority=args.has_priority,
            scope_identifier=args.scope,
            query=args.query,
            order_by=None if args.order_by is None else pelorins.SyncItemSortKey(args.order_by),
            order_direction=None if args.order is None else pelorins.OrderDirection(args.order),
            offset=args.offset,
            limit=args.limit,
        )
    )
    _emit(args, items, render.sync_items(items))
    return 0


def cmd_item(args: argparse.Namespace) -> int:
    from velkor_api.python_api.sync import pelorins

    if args.send and args.report is None:
        args.parser.error("--send goes with --report MESSAGE")

    if args.report is not None:
        if args.send:
            asyncio.run(pelorins.report_sync_item(args.id, args.report))
            _emit(args, {"sent": True}, "Report sent to the server.")
        else:
            report = asyncio.run(pelorins.get_sync_item_error_report(args.id, args.report))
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

    note, item = asyncio.run(change_then_read())
    _emit(args, item, note + render.sync_item(item))
    return 0


# --- API tokens (kestrins) ------------------------------------------------------


def cmd_tokens(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    tokens = asyncio.run(kestrins.list_kestrins())
    _emit(args, tokens, render.local_tokens(tokens))
    return 0


def cmd_tokens_create(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    token = asyncio.run(kestrins.create_api_token(args.name))
    _emit(args, token, render.created_token(token))
    return 0


def cmd_tokens_delete(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    asyncio.run(kestrins.delete_api_token(args.uid))
    _emit(args, {"deleted": args.uid}, f"API token {args.uid} revoked on the server and removed locally.")
    return 0


def cmd_tokens_check(args: argparse.Namespace) -> int:
    from velkor_api.python_api.auth.local import kestrins

    check = asyncio.run(kestrins.check_api_token(args.uid))
    verdict = "valid" if check.valid else "NOT valid: the server rejected it"
    _emit(args, check, f"API token {args.uid} is {verdict}.")
    # Like a test command: scripts can branch on the exit status.
    return 0 if check.valid else 1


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
    if sys.stdin.isatty():
        return getpass.getpass(f"Password for {username}: ")
    # Piped in (scripts): the first line is the password.
    return sys.stdin.readline().rstrip("\r\n")


def cmd_login(args: argparse.Namespace) -> int:
    from velkor_client.settings.user_settings import login

    password = args.password if args.password is not None else _read_password(args.username)
    settings = login(args.server_url, args.username, password)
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

    vantel_service.get_service().install()
    api = sync_api_service.get_service()
    api.install()
    # The sync API runs whenever the suite is installed; the agent is started on request.
    api.start()
    status = asyncio.run(vantel.get_sync_status())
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
    status = asyncio.run(vantel.get_sync_status())
    _emit(args, status, "Stopped and removed both services.\n" + render.sync_status(status))
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from velkor_api.cli.demo import run_demo

    home: str | None = args.home
    keep: bool = args.keep
    return run_demo(home=home, keep=keep)


def user_errors() -> tuple[type[Exception], ...]:
    """Refusals that a user can act on: shown as one line, without a traceback.

    Imported when an error is being handled, so that starting the tool stays light.
    """
    from velkor_api.app.exceptions.base import VelkorAppError
    from velkor_client.exceptions import (
        APIKeyInvalidException,
        NoServerConfiguredError,
        NotLoggedInError,
        RemoteServerError,
    )
    from velkor_service_manager.exceptions import ServiceManagerError
    from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError

    return (
        VelkorAppError,  # the application's refusals, with their fixed messages
        ConnectionError,  # the client library's "cannot reach the server"
        RemoteServerError,
        NotLoggedInError,
        NoServerConfiguredError,
        APIKeyInvalidException,
        SyncItemNotFoundError,  # the store's answer to an unknown id
        SyncSourceNotFoundError,
        ServiceManagerError,
    )


# --- the parser -----------------------------------------------------------------


def _non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {value}")
    return value


def _needs_subcommand(args: argparse.Namespace) -> int:
    parser: argparse.ArgumentParser = args.parser
    parser.error("a subcommand is required")


def _common_options() -> argparse.ArgumentParser:
    """--json and --home, accepted after every command as well as before it."""
    common = argparse.ArgumentParser(add_help=False)
    # SUPPRESS: when not given after the command, the value given before it stands.
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS, help="print JSON")
    common.add_argument(
        "--home", metavar="DIR", default=argparse.SUPPRESS, help="the suite's root folder for this run (sets VELKOR_HOME)"
    )
    return common


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Control the sync agent, inspect sync items, manage API tokens and read service logs.",
        epilog=f"'{PROG} COMMAND --help' tells more about each command; '{PROG} demo' shows all of it at work.",
    )
    parser.add_argument("--json", action="store_true", help="print JSON instead of text")
    parser.add_argument("--home", metavar="DIR", help="the suite's root folder for this run (sets VELKOR_HOME)")
    common = _common_options()
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(
        group: "argparse._SubParsersAction[argparse.ArgumentParser]", name: str, handler: Handler, help_text: str
    ) -> argparse.ArgumentParser:
        sub = group.add_parser(name, parents=[common], help=help_text, description=help_text)
        sub.set_defaults(handler=handler, parser=sub)
        return sub

    # sync agent
    add(commands, "status", cmd_status, "Show the status of the sync agent and of the sync API.")
    add(commands, "start", cmd_start, "Start the sync agent (its service and its sync loop).")
    add(commands, "stop", cmd_stop, "Stop the sync agent's service.")

    errors = add(commands, "errors", cmd_errors, "List the sync agent's error log, newest first.")
    errors.add_argument("--limit", type=_non_negative_int, default=10, help="page size (default 10)")
    errors.add_argument("--skip", type=_non_negative_int, default=0, help="records to skip (default 0)")
    errors.add_argument("--unread", action="store_true", help="only errors not yet acknowledged")
    error_commands = errors.add_subparsers(dest="errors_command", metavar="SUBCOMMAND")
    ack = add(error_commands, "ack", cmd_errors_ack, "Acknowledge one error, or all of them.")
    ack.add_argument("id", type=int, nargs="?", metavar="ID", help="the error to acknowledge")
    ack.add_argument("--all", action="store_true", help="acknowledge every error")
    ack.add_argument("--unread", dest="mark_unread", action="store_true", help="mark the error unread again instead")

    report = add(commands, "report", cmd_report, "Print a diagnostic report of the sync agent, or send it.")
    report.add_argument("message", help="why the report is made")
    report.add_argument("--send", action="store_true", help="send it to the server instead of printing it")

    # sync items
    items = add(commands, "items", cmd_items, "List the sync items of one sync source.")
    items.add_argument("source_id", type=int, metavar="SOURCE_ID")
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
    items.add_argument("--order-by", choices=SORT_KEYS, help="sort key (default: queue order)")
    items.add_argument("--order", choices=ORDER_DIRECTIONS, help="sort direction")
    items.add_argument("--offset", type=_non_negative_int, default=0, help="items to skip (default 0)")
    items.add_argument("--limit", type=_non_negative_int, default=100, help="page size (default 100)")

    item = add(commands, "item", cmd_item, "Show one sync item; reset it, prioritise it or report on it.")
    item.add_argument("id", type=int, metavar="ID")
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
    check = add(
        token_commands, "check", cmd_tokens_check, "Ask the server whether an API token is valid (exit 1 if not)."
    )
    check.add_argument("uid", metavar="UID")

    # logs
    log = add(commands, "logs", cmd_logs, "Print the last records of a service's log.")
    log.add_argument("service", choices=LOG_SERVICES, help="whose log")
    log.add_argument(
        "-n",
        "--lines",
        type=int,
        default=DEFAULT_LOG_RECORDS,
        metavar="N",
        help=f"number of records (default {DEFAULT_LOG_RECORDS}; a negative N prints all)",
    )

    # helpers
    login = add(commands, "login", cmd_login, "Log in at the suite's server (needed for tokens and reports).")
    login.add_argument("server_url", metavar="SERVER_URL")
    login.add_argument("username", metavar="USERNAME")
    login.add_argument("--password", help="default: asked for, or read from standard input")

    services = add(commands, "services", _needs_subcommand, "Install or remove the background services.")
    service_commands = services.add_subparsers(dest="services_command", metavar="SUBCOMMAND", required=True)
    add(service_commands, "install", cmd_services_install, "Install the sync agent and sync API services; start the API.")
    add(service_commands, "uninstall", cmd_services_uninstall, "Stop and remove both services.")

    demo = add(commands, "demo", cmd_demo, "Walk through every module in a sandbox (takes a few seconds).")
    demo.add_argument("--keep", action="store_true", help="keep the sandbox folder afterwards")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.home:
        # Every component resolves its folders from VELKOR_HOME at each use,
        # and background services inherit it when they are installed.
        os.environ[HOME_ENV] = str(Path(args.home).expanduser().absolute())
    handler: Handler = args.handler
    try:
        return handler(args)
    except Exception as error:
        if not isinstance(error, user_errors()):
            raise  # a fault of the tool or of a module: the traceback helps whoever fixes it
        print(f"{PROG}: error: {error}", file=sys.stderr, flush=True)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr, flush=True)
        return 130


def console_main() -> NoReturn:
    """The console script ``velkor`` and ``python -m velkor_api``: runs `main` and exits."""
    status = main()
    if status == 130:
        # CPython remembers a KeyboardInterrupt that passed through an exec() of source
        # text (creating a dataclass does that) and then ends the process by SIGINT at
        # exit, although the interrupt was handled. Leave with the chosen status instead;
        # everything to clean up has been cleaned up by now.
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)
