// velkor_api.python_api.sync.pelorins: listing, reading, resetting, prioritising and
// reporting single sync items of the sync agent's store.
//
// Keyword arguments that read what a caller can observe go in one braced Keywords list, which
// C++ computes left to right.
#include "reports.hpp"
#include "store_session.hpp"

#include "velkor/module.hpp"

namespace {

using namespace velkor;
using namespace velkor::sync;

// list_pelorins(source_id, is_synchronized=None, has_priority=None, scope_identifier=None,
//               query=None, order_by=None, order_direction=None, offset=0, limit=100)
//     -> List[SyncItemReadSummaryV1]
// Filtering, ordering and paging belong to the store; the list keeps the store's order.
Task list_pelorins(Globals g, Args args) {
    // The arguments arrive in the order the registration below declares them, so args[0] to
    // args[8] run from source_id to limit; the lambda captures these references and is awaited
    // before this coroutine returns, so they stay in use only while args lives.
    const Ref& source_id = args[0];
    const Ref& is_synchronized = args[1];
    const Ref& has_priority = args[2];
    const Ref& scope_identifier = args[3];
    const Ref& query = args[4];
    const Ref& order_by = args[5];
    const Ref& order_direction = args[6];
    const Ref& offset = args[7];
    const Ref& limit = args[8];
    // in_store_session makes the session context at this call and runs the body inside it, and the
    // body's list becomes this coroutine's result.
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        // Every filter is passed by keyword, so query may sit last here though it is the fifth
        // argument; None filters and the defaults offset 0 and limit 100 go through unchanged,
        // leaving their meaning to the store.
        Ref records = co_await g["crud_pelorins"_n].method("list_pelorins"_n)(
            db,
            Keywords{kw("source_id"_n, source_id), kw("is_synchronized"_n, is_synchronized),
                     kw("has_priority"_n, has_priority), kw("scope_identifier"_n, scope_identifier),
                     kw("order_by"_n, order_by), kw("order_direction"_n, order_direction),
                     kw("offset"_n, offset), kw("limit"_n, limit), kw("query"_n, query)});
        // Built while the session is open: the records may need it to load.
        co_return list_of(records, [&](const Ref& record) {
            // Each record becomes a SyncItemReadSummaryV1 in the order list_of walks them, so the
            // store's sorting and paging reach the caller as they are.
            return g["SyncItemReadSummaryV1"_n].method("model_validate"_n)(record);
        });
    });
}

// get_sync_item(sync_item_id) -> SyncItemReadV1
Task get_sync_item(Globals g, Args args) {
    // The one argument is declared an int through sync_item_id_param.
    const Ref& sync_item_id = args[0];
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        // The id goes to the store unchanged, so what an unknown id does is decided by
        // read_sync_item.
        Ref record = co_await g["crud_pelorins"_n].method("read_sync_item"_n)(db, sync_item_id);
        // The model is built inside the body, while db is still open, as in list_pelorins.
        co_return g["SyncItemReadV1"_n].method("model_validate"_n)(record);
    });
}

// reset_sync_item(sync_item_id) -> None
// Clears the attempt count, the synchronized flag and the priority flag at once.
Task reset_sync_item(Globals g, Args args) {
    // Declared an int through sync_item_id_param, like every single-item function here.
    const Ref& sync_item_id = args[0];
    co_await in_store_session(g, [&](Ref db) -> Task {
        // The three values travel in one update_sync_item call in one session; for example, an
        // item with 5 attempts, synchronized true and priority set ends with 0 attempts, false and
        // false.
        co_await g["crud_pelorins"_n].method("update_sync_item"_n)(
            db, sync_item_id,
            Keywords{kw("attempts"_n, integer(0)), kw("synchronized"_n, boolean(false)),
                     kw("has_priority"_n, boolean(false))});
        // The update's return value is not used, so the body yields None.
        co_return none();
    });
    // The session's result is dropped; once the update succeeds the function returns None.
    co_return none();
}

// prioritize_sync_item(sync_item_id) -> None
// The store turns has_priority=True into the largest sync priority.
Task prioritize_sync_item(Globals g, Args args) {
    const Ref& sync_item_id = args[0];
    co_await in_store_session(g, [&](Ref db) -> Task {
        // Only has_priority is passed, as a single keyword, so attempts and the synchronized flag
        // keep their stored values.
        co_await g["crud_pelorins"_n].method("update_sync_item"_n)(
            db, sync_item_id, kw("has_priority"_n, boolean(true)));
        co_return none();
    });
    co_return none();
}

// generate_sync_item_report(sync_item_id, message) -> str
// Everything is read and formatted inside one store session.
Task generate_sync_item_report(Globals g, Args args) {
    // The id is declared an int and the message a str by the parameters registered below.
    const Ref& sync_item_id = args[0];
    const Ref& message = args[1];
    co_return co_await in_store_session(g, [&](Ref db) -> Task {
        // The item is read first because its sync_source_id is the key for the second read; both
        // reads share the same db.
        Ref sync_item = co_await g["crud_pelorins"_n].method("read_sync_item"_n)(db, sync_item_id);
        Ref sync_source = co_await g["crud_sync_sources"_n].method("read_sync_source"_n)(
            db, sync_item.attr("sync_source_id"_n));
        // get_sync_connectors takes no session, and its result is only used through its get
        // method.
        Ref connectors = g["get_sync_connectors"_n]();
        // The lookup key is the connector name stored on the sync source.
        Ref connector_data = connectors.method("get"_n)(sync_source.attr("connector"_n));
        // A falsy connector_data skips validation and leaves connector as None, and that None is
        // what format_connector_info then receives.
        Ref connector = truthy(connector_data)
                            ? g["ConnectorRead"_n].method("model_validate"_n)(connector_data)
                            : none();
        // The item's report fields are read from this validated model under its own names such as
        // dataIdentifier, while the source's fields come straight from the stored record.
        Ref item = g["SyncItemReadV1"_n].method("model_validate"_n)(sync_item);

        // Empty values become text: a falsy last_update gives "N/A" instead of an isoformat
        // string, an empty owner or default_scope gives "N/A", and a source status with a value
        // attribute gives that value, otherwise the status itself.
        Ref report = g["REPORT_TEMPLATE_SYNC_ITEM"_n].attr("format"_n)(
            Keywords{kw("message"_n, message), kw("sync_item_id"_n, item.attr("id"_n)),
                     kw("data_identifier"_n, item.attr("dataIdentifier"_n)),
                     kw("dataset_uuid"_n, item.attr("datasetUUID"_n)),
                     kw("sync_priority"_n, item.attr("syncPriority"_n)),
                     kw("has_priority"_n, item.attr("hasPriority"_n)),
                     kw("attempts"_n, item.attr("attempts"_n)),
                     kw("status"_n, item.attr("status"_n).attr("value"_n)),
                     kw("last_update"_n, isoformat_or_na(item, "last_update"_n)),
                     kw("sync_source_name"_n, sync_source.attr("name"_n)),
                     kw("sync_source_connector"_n, sync_source.attr("connector"_n)),
                     kw("sync_source_status"_n, value_or_itself(sync_source, "status"_n)),
                     kw("sync_source_owner"_n, or_na(sync_source.attr("owner"_n))),
                     kw("sync_source_default_scope"_n, or_na(sync_source.attr("default_scope"_n))),
                     kw("sync_source_config_data"_n, sync_source.attr("config_data"_n)),
                     kw("connector_info"_n, g["format_connector_info"_n](connector)),
                     kw("logs"_n, g["format_sync_record_logs"_n](item.attr("sync_record"_n)))});
        // The check runs inside the session, so a result that fails it leaves the session with its
        // error.
        co_return check_str_result(report);
    });
}

// get_sync_item_error_report(sync_item_id, message) -> str
// The same text as generate_sync_item_report, for a user who sends it by hand.
Task get_sync_item_error_report(Globals g, Args args) {
    // generate_sync_item_report is looked up in the module namespace, so this runs the same
    // coroutine Python callers reach; only the first two arguments pass on, and the text is
    // checked as a str again.
    co_return check_str_result(co_await g["generate_sync_item_report"_n](args[0], args[1]));
}

// report_sync_item(sync_item_id, message) -> None
// The report's session is closed before the bug report is built and sent.
Task report_sync_item(Globals g, Args args) {
    // If building the report fails, the error leaves here and send_bug_report is never reached, so
    // nothing is sent.
    Ref report = co_await g["generate_sync_item_report"_n](args[0], args[1]);
    // send_bug_report makes a BugReportCreateV3 with this fixed subject and the report as
    // description, and calls report_bug without awaiting it; the function then returns None.
    co_return send_bug_report(g, "Sync Item BUG REPORT"_n, report);
}

// Shared by the five single-item functions, so each declares sync_item_id with the same name and
// int rule.
const Param sync_item_id_param{"sync_item_id", Rule::Int};
// Shared by the three report functions, so each declares message as a str.
const Param message_param{"message", Rule::Str};

// The imported names become the module globals that each g lookup above reads when it is called,
// and each coroutine entry gives a function its parameters, defaults, return annotation and
// docstring.
const ModuleDef module{
    .name = "velkor_api.python_api.sync.pelorins",
    .doc = "Listing, reading, resetting, prioritising and reporting single sync items.",
    .imports =
        {
            {"typing", {{"List"}, {"Optional"}}},
            {"velkor_vantel.db", {{"get_db_session_context"}}},
            {"velkor_vantel.crud.pelorins",
             {{"crud_pelorins"}, {"SyncItemSortKey"}, {"OrderDirection"}}},
            {"velkor_vantel.crud.sync_sources", {{"crud_sync_sources"}}},
            {"velkor_vantel.connectors", {{"get_sync_connectors"}}},
            {"velkor_client.remote.endpoints.bug_report", {{"report_bug"}, {"BugReportCreateV3"}}},
            {"velkor_api.app.schemas.sync.pelorins",
             {{"SyncItemReadV1"}, {"SyncItemReadSummaryV1"}}},
            {"velkor_api.app.schemas.sync.connectors", {{"ConnectorRead"}}},
            {"velkor_api.python_api.sync.utils",
             {{"REPORT_TEMPLATE_SYNC_ITEM"},
              {"format_connector_info"},
              {"format_sync_record_logs"}}},
        },
    .functions =
        {
            coroutine("list_pelorins", list_pelorins,
                      {{"source_id", Rule::Int},
                       {"is_synchronized", Rule::OptionalBool, default_none},
                       {"has_priority", Rule::OptionalBool, default_none},
                       {"scope_identifier", Rule::OptionalStr, default_none},
                       {"query", Rule::OptionalStr, default_none},
                       {"order_by", "Optional[SyncItemSortKey]", default_none},
                       {"order_direction", "Optional[OrderDirection]", default_none},
                       {"offset", Rule::Int, default_int(0)},
                       {"limit", Rule::Int, default_int(100)}},
                      "List[SyncItemReadSummaryV1]",
                      "List sync items using the CRUD layer with optional filters and pagination."),
            coroutine("get_sync_item", get_sync_item, {sync_item_id_param}, "SyncItemReadV1",
                      "Get a single sync item by id using the CRUD layer."),
            coroutine("reset_sync_item", reset_sync_item, {sync_item_id_param}, "None",
                      "Reset attempts and synchronized state for a sync item."),
            coroutine("prioritize_sync_item", prioritize_sync_item, {sync_item_id_param}, "None",
                      "Prioritize a sync item by setting its sync priority to the maximum float "
                      "value."),
            coroutine("generate_sync_item_report", generate_sync_item_report,
                      {sync_item_id_param, message_param}, "str",
                      "Generate a detailed report for a sync item.\n"
                      "\n"
                      "Args:\n"
                      "    sync_item_id: The ID of the sync item to report on.\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description).\n"
                      "\n"
                      "Returns:\n"
                      "    The generated report content as a string."),
            coroutine("get_sync_item_error_report", get_sync_item_error_report,
                      {sync_item_id_param, message_param}, "str",
                      "Get an error report for a sync item without sending it.\n"
                      "\n"
                      "This is useful when the server cannot send the report automatically,\n"
                      "allowing the user to retrieve and send it manually.\n"
                      "\n"
                      "Args:\n"
                      "    sync_item_id: The ID of the sync item to report on.\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description).\n"
                      "\n"
                      "Returns:\n"
                      "    The generated report content as a string."),
            coroutine("report_sync_item", report_sync_item, {sync_item_id_param, message_param},
                      "None",
                      "Generate and send a detailed report for a sync item to Tellmar.\n"
                      "\n"
                      "Args:\n"
                      "    sync_item_id: The ID of the sync item to report on.\n"
                      "    message: A message describing the reason for the report (e.g., error "
                      "description)."),
        },
};

} // namespace

// Registers the module definition above under the name pelorins.
VELKOR_MODULE(pelorins, module)
