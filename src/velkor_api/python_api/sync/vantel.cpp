// velkor_api.python_api.sync.vantel: status, start and stop, error log and reports of
// the background sync agent.
#include "velkor/context.hpp"
#include "velkor/module.hpp"

namespace {

using namespace velkor;

// _get_service_status_safe(service_module) -> ServiceStatus
// Any Exception of the service manager reads as "not installed".
Ref _get_service_status_safe(const Globals& g, const Args& args) {
    const Ref& service_module = args[0];
    Ref service_status = g["ServiceStatus"];
    try {
        Ref status = service_module.attr("get_service")().attr("status");
        if (eq(status.attr("installation_status"), g["InstallationStatus"].attr("NOT_INSTALLED")))
            return service_status.attr("NOT_INSTALLED");
        if (eq(status.attr("running_status"), g["RunningStatus"].attr("RUNNING")))
            return service_status.attr("RUNNING");
        if (eq(status.attr("enablement_status"), g["EnablementStatus"].attr("DISABLED")))
            return service_status.attr("NOT_ENABLED");
        return service_status.attr("NOT_RUNNING");
    } catch (const Error& error) {
        if (!error.matches(PyExc_Exception))
            throw;
    }
    return g["ServiceStatus"].attr("NOT_INSTALLED");
}

// _create_response(status_model) -> SyncStatusReadV1
// The store's loop status is trusted only while the agent's service runs.
Ref _create_response(const Globals& g, const Args& args) {
    const Ref& status_model = args[0];
    Ref agent_status = g["_get_service_status_safe"](g["vantel"]);
    Ref api_status = g["_get_service_status_safe"](g["sync_api"]);
    Ref vantel_status = g["SyncAgentStatus"].attr("UNAVAILABLE");
    if (eq(agent_status, g["ServiceStatus"].attr("RUNNING")))
        vantel_status = g["SyncAgentStatus"](status_model.attr("status").attr("value"));
    return g["SyncStatusReadV1"](
        kw("vantel_service", agent_status), kw("sync_api_service", api_status),
        kw("vantel_status", vantel_status),
        kw("sync_iteration_count", status_model.attr("sync_iteration_count")),
        kw("last_update", status_model.attr("last_update")));
}

// get_sync_status() -> SyncStatusReadV1
Task get_sync_status(Globals g, Args) {
    co_return co_await async_with(g["get_db_session_context"](), [&](Ref db) -> Task {
        Ref status_model = co_await g["crud_sync_status"].attr("get_status")(db);
        co_return g["_create_response"](status_model);
    });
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
                  "ServiceStatus", "_get_service_status_safe(service_module) -> ServiceStatus"),
            plain("_create_response", _create_response, {{"status_model"}}, "SyncStatusReadV1",
                  "_create_response(status_model) -> SyncStatusReadV1"),
            coroutine("get_sync_status", get_sync_status, {}, "SyncStatusReadV1",
                      "get_sync_status() -> SyncStatusReadV1"),
        },
};

} // namespace

VELKOR_MODULE(vantel, module)
