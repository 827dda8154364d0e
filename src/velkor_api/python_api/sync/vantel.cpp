// velkor_api.python_api.sync.vantel: status, start and stop, error log and reports of
// the background sync agent.
//
// Every outside name and every call to a sibling operation is looked up in the module
// namespace where it is used. Keyword arguments that read what a caller can observe go in one
// braced Keywords list, which C++ computes left to right.
#include "reports.hpp"
#include "store_session.hpp"

#include "velkor/module.hpp"

#include <optional>

namespace {

using namespace velkor;
using namespace velkor::sync;

// _get_service_status_safe(service_module) -> ServiceStatus
// Any Exception of the service manager reads as "not installed".
Ref _get_service_status_safe(const Globals& g, const Args& args) {
    const Ref& service_module = args[0];
    std::optional<Error> dropped;
    try {
        Ref status = service_module.method("get_service"_n)().attr("status"_n);
        Ref installation_status = status.attr("installation_status"_n);
        if (eq(installation_status, g["InstallationStatus"_n].attr("NOT_INSTALLED"_n)))
            return g["ServiceStatus"_n].attr("NOT_INSTALLED"_n);
        Ref running_status = status.attr("running_status"_n);
        if (eq(running_status, g["RunningStatus"_n].attr("RUNNING"_n)))
            return g["ServiceStatus"_n].attr("RUNNING"_n);
        Ref enablement_status = status.attr("enablement_status"_n);
        if (eq(enablement_status, g["EnablementStatus"_n].attr("DISABLED"_n)))
            return g["ServiceStatus"_n].attr("NOT_ENABLED"_n);
        return g["ServiceStatus"_n].attr("NOT_RUNNING"_n);
    } catch (const Error& error) {
        if (!error.matches(PyExc_Exception))
            throw;
        dropped = error;
    }
    // Looked up while the dropped error is handled: it shows only as the context of a
    // failure of this lookup.
    Handling handling(*dropped);
    return g["ServiceStatus"_n].attr("NOT_INSTALLED"_n);
}

// _create_response(status_model) -> SyncStatusReadV1
// The store's loop status is trusted only while the agent's service runs.
Ref _create_response(const Globals& g, const Args& args) {
    const Ref& status_model = args[0];
    Ref agent_status = g["_get_service_status_safe"_n](g["vantel"_n]);
    Ref api_status = g["_get_service_status_safe"_n](g["sync_api"_n]);
    Ref vantel_status = g["SyncAgentStatus"_n].attr("UNAVAILABLE"_n);
    if (eq(agent_status, g["ServiceStatus"_n].attr("RUNNING"_n)))
        vantel_status = g["SyncAgentStatus"_n](status_model.attr("status"_n).attr("value"_n));
    return g["SyncStatusReadV1"_n](
        Keywords{kw("vantel_service"_n, agent_status), kw("sync_api_service"_n, api_status),
                 kw("vantel_status"_n, vantel_status),
                 kw("sync_iteration_count"_n, status_model.attr("sync_iteration_count"_n)),
                 kw("last_update"_n, status_model.attr("last_update"_n))});
}

// start_vantel() -> SyncStatusReadV1
// Starts the agent's service unless it runs, then sets the loop status to running.
// A service that runs with a running loop is refused.
Task start_vantel(Globals g, Args) {
    Ref service = g["vantel"_n].method("get_service"_n)();
    Ref status = service.attr("status"_n);
    Ref installation_status = status.attr("installation_status"_n);
    if (eq(installation_status, g["InstallationStatus"_n].attr("NOT_INSTALLED"_n)))
        raise_new(g["SyncAgentNotInstalledError"_n], "Sync agent is not installed, cannot start");
    Ref running_status = status.attr("running_status"_n);
    if (eq(running_status, g["RunningStatus"_n].attr("RUNNING"_n))) {
        // The loop status is read in a session of its own, closed before any refusal.
        Ref loop_status = co_await in_store_session(g, [&](Ref db) -> Task {
            Ref status_model = co_await g["crud_sync_status"_n].method("get_status"_n)(db);
            co_return g["SyncAgentStatus"_n](status_model.attr("status"_n).attr("value"_n));
        });
        if (eq(loop_status, g["SyncAgentStatus"_n].attr("RUNNING"_n)))
            raise_new(g["SyncAgentAlreadyRunningError"_n], "Sync agent is already running");
    } else {
        service.method("start"_n)();
    }
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        Ref status_model = co_await g["crud_sync_status"_n].method("update_status"_n)(
            db, g["SyncLoopStatus"_n].attr("RUNNING"_n));
        co_return g["_create_response"_n](status_model);
    });
}

// stop_vantel() -> SyncStatusReadV1
// Stops the agent's service; the store's loop status is left as it is.
Task stop_vantel(Globals g, Args) {
    Ref service = g["vantel"_n].method("get_service"_n)();
    Ref status = service.attr("status"_n);
    Ref running_status = status.attr("running_status"_n);
    if (ne(running_status, g["RunningStatus"_n].attr("RUNNING"_n)))
        raise_new(g["SyncAgentAlreadyStoppedError"_n], "Sync agent is not running, cannot stop");
    service.method("stop"_n)();
    co_return co_await g["get_sync_status"_n]();
}

// get_sync_status() -> SyncStatusReadV1
Task get_sync_status(Globals g, Args) {
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        Ref status_model = co_await g["crud_sync_status"_n].method("get_status"_n)(db);
        co_return g["_create_response"_n](status_model);
    });
}

// get_sync_errors(limit=10, skip=0, viewed=None) -> List[SyncStatusErrors]
// Filtering, ordering and paging belong to the store; the list keeps the store's order.
Task get_sync_errors(Globals g, Args args) {
    const Ref& limit = args[0];
    const Ref& skip = args[1];
    const Ref& viewed = args[2];
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        Ref errors = co_await g["crud_sync_status"_n].method("read_sync_status_errors"_n)(
            db, skip, limit, kw("viewed"_n, viewed));
        // Built while the session is open: the records may need it to load.
        co_return list_of(errors, [&](const Ref& error) {
            return g["SyncStatusErrors"_n].method("model_validate"_n)(error);
        });
    });
}

// set_sync_status_error_viewed(error_id, viewed) -> SyncStatusErrors
Task set_sync_status_error_viewed(Globals g, Args args) {
    const Ref& error_id = args[0];
    const Ref& viewed = args[1];
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        Ref updated = co_await g["crud_sync_status"_n].method("set_sync_status_error_viewed"_n)(
            db, error_id, viewed);
        co_return g["SyncStatusErrors"_n].method("model_validate"_n)(updated);
    });
}

// mark_all_sync_status_errors_viewed() -> int
// The count is checked inside the session, so a bad count exits the session with its error.
Task mark_all_sync_status_errors_viewed(Globals g, Args) {
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        Ref count =
            co_await g["crud_sync_status"_n].method("mark_all_sync_status_errors_viewed"_n)(db);
        co_return check_int_result(count);
    });
}

// generate_vantel_report(message) -> str
// The status and the first page of errors are read in two sessions, one after the other.
Task generate_vantel_report(Globals g, Args args) {
    const Ref& message = args[0];
    Ref status = co_await g["get_sync_status"_n]();
    Ref errors = co_await g["get_sync_errors"_n](
        Keywords{kw("limit"_n, integer(10)), kw("skip"_n, integer(0))});
    Ref report = g["REPORT_TEMPLATE_VANTEL"_n].attr("format"_n)(
        Keywords{kw("message"_n, message),
                 kw("sync_api_service"_n, status.attr("sync_api_service"_n).attr("value"_n)),
                 kw("vantel_service"_n, status.attr("vantel_service"_n).attr("value"_n)),
                 kw("vantel_status"_n, value_or_itself(status.attr("vantel_status"_n))),
                 kw("sync_iteration_count"_n, status.attr("sync_iteration_count"_n)),
                 kw("last_update"_n, isoformat_or_na(status.attr("last_update"_n))),
                 kw("errors"_n, g["format_sync_source_errors"_n](errors))});
    co_return check_str_result(report);
}

// get_vantel_error_report(message) -> str
// The same text as generate_vantel_report, for sending by hand; nothing is sent.
Task get_vantel_error_report(Globals g, Args args) {
    co_return check_str_result(co_await g["generate_vantel_report"_n](args[0]));
}

// report_vantel(message) -> None
Task report_vantel(Globals g, Args args) {
    Ref report = co_await g["generate_vantel_report"_n](args[0]);
    co_return send_bug_report(g, "Sync Agent BUG REPORT"_n, report);
}

const ModuleDef module{
    .name = "velkor_api.python_api.sync.vantel",
    .doc = "Status, start and stop, error log and reports of the background sync agent.",
    .imports =
        {
            {"typing", {{"List"}, {"Optional"}}},
            {"velkor_vantel.db", {{"get_db_session_context"}}},
            {"velkor_vantel.crud.sync_status", {{"crud_sync_status"}}},
            {"velkor_vantel.models.enums", {{"SyncLoopStatus"}}},
            {"velkor_api.app.schemas.sync.sync_status",
             {{"SyncStatusErrors"}, {"SyncStatusReadV1"}, {"ServiceStatus"}, {"SyncAgentStatus"}}},
            {"velkor_api.app.exceptions.sync.vantel_handler",
             {{"SyncAgentNotInstalledError"},
              {"SyncAgentAlreadyRunningError"},
              {"SyncAgentAlreadyStoppedError"}}},
            {"velkor_api.python_api.sync.utils",
             {{"REPORT_TEMPLATE_VANTEL"}, {"format_sync_source_errors"}}},
            {"velkor_client.remote.endpoints.bug_report", {{"report_bug"}, {"BugReportCreateV3"}}},
            {"velkor_service_manager.services", {{"vantel"}, {"sync_api"}}},
            {"velkor_service_manager", {{"ServiceManager"}}},
            {"velkor_service_manager.status",
             {{"InstallationStatus"}, {"EnablementStatus"}, {"RunningStatus"}}},
        },
    .functions =
        {
            plain("_get_service_status_safe", _get_service_status_safe, {{"service_module"}},
                  "ServiceStatus", nullptr),
            plain("_create_response", _create_response, {{"status_model"}}, "SyncStatusReadV1",
                  nullptr),
            coroutine("start_vantel", start_vantel, {}, "SyncStatusReadV1", nullptr),
            coroutine("stop_vantel", stop_vantel, {}, "SyncStatusReadV1", nullptr),
            coroutine("get_sync_status", get_sync_status, {}, "SyncStatusReadV1", nullptr),
            coroutine("get_sync_errors", get_sync_errors,
                      {{"limit", Rule::Int, default_int(10)},
                       {"skip", Rule::Int, default_int(0)},
                       {"viewed", Rule::OptionalBool, default_none}},
                      "List[SyncStatusErrors]",
                      "Read error-log records for the sync agent.\n"
                      "\n"
                      "Args:\n"
                      "    limit: Maximum number of records to return (page size).\n"
                      "    skip: Number of records to skip (offset for pagination).\n"
                      "    viewed: When not None, only errors whose viewed flag matches are "
                      "returned\n"
                      "        (False for unread errors only).\n"
                      "\n"
                      "Returns:\n"
                      "    The error records as SyncStatusErrors models, in the store's order."),
            coroutine("set_sync_status_error_viewed", set_sync_status_error_viewed,
                      {{"error_id", Rule::Int}, {"viewed", Rule::Bool}}, "SyncStatusErrors",
                      "Set the viewed flag on a single sync-status error record.\n"
                      "\n"
                      "Args:\n"
                      "    error_id: The ID of the error record.\n"
                      "    viewed: The new value of the record's viewed flag.\n"
                      "\n"
                      "Returns:\n"
                      "    The updated record as a SyncStatusErrors model.\n"
                      "\n"
                      "Raises:\n"
                      "    SyncStatusErrorRecordNotFoundError: If no record has error_id."),
            coroutine("mark_all_sync_status_errors_viewed", mark_all_sync_status_errors_viewed, {},
                      "int", "Mark every sync-status error as viewed. Returns the number flipped."),
            coroutine("generate_vantel_report", generate_vantel_report, {{"message", Rule::Str}},
                      "str",
                      "Generate a detailed report for the sync agent.\n"
                      "\n"
                      "Args:\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description).\n"
                      "\n"
                      "Returns:\n"
                      "    The generated report content as a string."),
            coroutine("get_vantel_error_report", get_vantel_error_report, {{"message", Rule::Str}},
                      "str",
                      "Get an error report for the sync agent without sending it.\n"
                      "\n"
                      "This is useful when the server cannot send the report automatically,\n"
                      "allowing the user to retrieve and send it manually.\n"
                      "\n"
                      "Args:\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description).\n"
                      "\n"
                      "Returns:\n"
                      "    The generated report content as a string."),
            coroutine("report_vantel", report_vantel, {{"message", Rule::Str}}, "None",
                      "Generate and send a detailed report for the sync agent to Tellmar.\n"
                      "\n"
                      "Args:\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description)."),
        },
};

} // namespace

VELKOR_MODULE(vantel, module)
