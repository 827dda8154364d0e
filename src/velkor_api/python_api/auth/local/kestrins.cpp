// velkor_api.python_api.auth.local.kestrins: the API tokens of the local users, issued
// by the remote server and kept in the client's local database.
//
// The operations are coroutine functions whose bodies never suspend: every outside call
// (settings, local database, remote endpoints) is a plain blocking call. Keyword arguments
// that read what a caller can observe go in one braced Keywords list, which C++ computes left
// to right.
#include "velkor/context.hpp"
#include "velkor/module.hpp"

namespace {

using namespace velkor;

// The guard around a remote call: a ConnectionError means the server cannot be reached,
// any other Exception is a failure of the operation on the server (its text is kept);
// errors outside the Exception family (interruption, cancellation) go on unchanged.
[[noreturn]] void raise_remote_failure(const Globals& g, const Error& caught,
                                       const char* unreachable_message,
                                       const char* failure_prefix) {
    Handling handling(caught);
    if (caught.matches(PyExc_ConnectionError))
        raise_while_handling(caught, g["ServerUnreachableError"_n](unreachable_message));
    if (caught.matches(PyExc_Exception))
        raise_while_handling(
            caught, g["ServerOperationError"_n](join({str(failure_prefix), text(caught.value())})));
    throw caught;
}

// with get_db_session_context() as session: body(session), in the client's local database
template <class Body>
Ref in_local_session(const Globals& g, Body body) {
    return with(g["get_db_session_context"_n](), std::move(body));
}

// The local users holding a token, as the database returns them (no order requested).
Ref token_holders(const Globals& g, const Ref& session) {
    Ref where = g["select"_n](g["Users"_n]).attr("where"_n);
    Ref statement = where(g["Users"_n].attr("api_token"_n).method("isnot"_n)(none()));
    return session.method("scalars"_n)(statement).method("all"_n)();
}

struct TokenHolder {
    Ref user;  // empty when nobody holds the token
    Ref token; // the user's token record
};

// The first user whose token record is truthy and carries `uid`; later users are not
// looked at.
TokenHolder find_token_holder(const Ref& users, const Ref& uid) {
    Ref walk = iter(users);
    while (Ref user = next(walk)) {
        Ref token = user.attr("api_token"_n);
        if (truthy(token) && eq(token.method("get"_n)("uid"_n), uid))
            return {user, token};
    }
    return {};
}

[[noreturn]] void raise_token_not_found(const Globals& g, const Ref& uid) {
    raise_new(g["TokenNotFoundError"_n],
              join({str("No local token found with uid '"_n), uid, str("'."_n)}));
}

// "First Last", leaving out a part that is missing (None or empty).
Ref display_name(std::initializer_list<Ref> names) {
    Ref parts = list();
    for (const Ref& part : names) {
        if (is_none(part))
            continue;
        Ref part_text = text(part);
        if (PyUnicode_GET_LENGTH(part_text.get()) > 0)
            append(parts, part_text);
    }
    return Ref::steal(PyUnicode_Join(str(" "_n).get(), parts.get()));
}

// create_api_token(name: str | None = None) -> APITokenCreateResponse
Task create_api_token(Globals g, Args args) {
    const Ref& name = args[0];
    Ref settings = g["get_user_settings"_n]();
    if (!truthy(settings.attr("user_sub"_n)))
        raise_new(g["NoUserLoggedInError"_n], "No user is currently logged in.");
    if (!truthy(settings.attr("server_url"_n)))
        raise_new(g["NoUserLoggedInError"_n], "No server URL configured.");

    Ref existing = in_local_session(g, [&](Ref session) {
        return g["dao_api_token"_n].method("read"_n)(settings.attr("user_sub"_n), session);
    });
    if (!is_none(existing))
        raise_new(g["UserAlreadyHasTokenError"_n],
                  join({str("User '"_n), text(settings.attr("user_sub"_n)),
                        str("' already has a local API token. Delete it first."_n)}));

    Ref token_name = truthy(name) ? name : g["generate_token_name"_n]();
    Ref created;
    try {
        created = g["api_token_create"_n](kw("name"_n, token_name));
    } catch (const Error& error) {
        raise_remote_failure(g, error, "Cannot reach the server to create the token.",
                             "Server error while creating token: ");
    }

    // The local record and the response each read the token and the server address anew.
    auto token_fields = [&] {
        return Keywords{kw("uid"_n, created.attr("uid"_n)), kw("name"_n, created.attr("name"_n)),
                        kw("api_token"_n, created.attr("api_token"_n)),
                        kw("server_url"_n, settings.attr("server_url"_n))};
    };
    Ref record = g["APIKeyInfo"_n](token_fields());
    g["store_API_token"_n](record);
    co_return g["APITokenCreateResponse"_n](token_fields());
}

// token.get(key) if token else None
template <Literal Key>
Ref token_entry(const Ref& token, Name<Key> key) {
    return truthy(token) ? token.method("get"_n)(key) : none();
}

// list_kestrins() -> List[APITokenReadLocal]
Task list_kestrins(Globals g, Args) {
    co_return in_local_session(g, [&](Ref session) {
        Ref users = token_holders(g, session);
        return list_of(users, [&](const Ref& user) {
            Ref token = user.attr("api_token"_n);
            return g["APITokenReadLocal"_n](
                Keywords{kw("user_sub"_n, user.attr("username"_n)),
                         kw("user_name"_n,
                            display_name({user.attr("firstname"_n), user.attr("lastname"_n)})),
                         kw("api_key_name"_n, token_entry(token, "name"_n)),
                         kw("api_key_uid"_n, token_entry(token, "uid"_n)),
                         kw("server_url"_n, token_entry(token, "server_url"_n))});
        });
    });
}

// delete_api_token(api_key_uid: str) -> None
// The server is asked first; a failed revoke leaves the local record in place.
Task delete_api_token(Globals g, Args args) {
    const Ref& api_key_uid = args[0];
    Ref target_user = in_local_session(g, [&](Ref session) {
        TokenHolder holder = find_token_holder(token_holders(g, session), api_key_uid);
        return holder.user ? holder.user.attr("username"_n) : none();
    });
    if (is_none(target_user))
        raise_token_not_found(g, api_key_uid);

    try {
        g["api_token_delete"_n](api_key_uid);
    } catch (const Error& error) {
        raise_remote_failure(g, error, "Cannot reach the server to revoke the token.",
                             "Server error while revoking token: ");
    }

    in_local_session(g, [&](Ref session) {
        g["dao_api_token"_n].method("delete"_n)(target_user, session);
        return none();
    });
    g["TOKEN_CACHE"_n].method("pop"_n)(target_user, none());
    co_return none();
}

// The outcome of a failed token check, decided inside its handler.
Ref check_failure_outcome(const Globals& g, const Error& caught) {
    Handling handling(caught);
    if (caught.matches(g["APIKeyInvalidException"_n].get()))
        return g["APITokenCheckResponse"_n](kw("valid"_n, boolean(false)));
    if (caught.matches(PyExc_Exception))
        raise_while_handling(caught, g["ServerUnreachableError"_n](
                                         "Cannot reach the server to validate the token."));
    throw caught;
}

// check_api_token(api_key_uid: str) -> APITokenCheckResponse
// Valid unless the server rejects the token; its value goes only into the check request.
Task check_api_token(Globals g, Args args) {
    const Ref& api_key_uid = args[0];
    Ref target_user, target_token;
    in_local_session(g, [&](Ref session) {
        TokenHolder holder = find_token_holder(token_holders(g, session), api_key_uid);
        if (holder.user) {
            target_user = holder.user.attr("username"_n);
            const Ref& token = holder.token;
            target_token = g["APIKeyInfo"_n](
                Keywords{kw("uid"_n, token.method("get"_n)("uid"_n)),
                         kw("name"_n, token.method("get"_n)("name"_n)),
                         kw("api_token"_n, token.method("get"_n)("api_token"_n)),
                         kw("server_url"_n, token.method("get"_n)("server_url"_n))});
        }
        return none();
    });
    if (!target_token || !target_user || is_none(target_user))
        raise_token_not_found(g, api_key_uid);

    std::optional<Error> failure;
    try {
        g["test_api_token"_n](target_user, target_token);
        co_return g["APITokenCheckResponse"_n](kw("valid"_n, boolean(true)));
    } catch (const Error& error) {
        failure = error;
    }
    co_return check_failure_outcome(g, *failure);
}

const ModuleDef module{
    .name = "velkor_api.python_api.auth.local.kestrins",
    .doc = "The API tokens of the local users: created on the remote server for the logged-in "
           "user, kept in the local database, listed, revoked and checked.",
    .signature_lines = SignatureLine::Annotated,
    .imports =
        {
            {"typing", {{"List"}}},
            {"velkor_client.local.database", {{"get_db_session_context"}}},
            {"velkor_client.local.dao.api_token", {{"dao_api_token"}}},
            {"velkor_client.local.model", {{"Users"}}},
            {"velkor_client.remote.kestrins",
             {{"generate_token_name"}, {"store_API_token"}, {"test_api_token"}, {"TOKEN_CACHE"}}},
            {"velkor_client.remote.endpoints.kestrins",
             {{"api_token_create"}, {"api_token_delete"}}},
            {"velkor_client.local.models.kestrins", {{"APIKeyInfo"}}},
            {"velkor_client.settings.user_settings", {{"get_user_settings"}}},
            {"velkor_client.exceptions", {{"APIKeyInvalidException"}}},
            {"sqlalchemy", {{"select"}}},
            {"velkor_api.app.schemas.auth.local.kestrins",
             {{"APITokenCreateResponse"}, {"APITokenReadLocal"}, {"APITokenCheckResponse"}}},
            {"velkor_api.app.exceptions.auth.local.kestrins_handler",
             {{"UserAlreadyHasTokenError"}, {"TokenNotFoundError"}}},
            {"velkor_api.app.exceptions.auth.general_handler", {{"NoUserLoggedInError"}}},
            {"velkor_api.app.exceptions.general_handler",
             {{"ServerUnreachableError"}, {"ServerOperationError"}}},
        },
    .functions =
        {
            coroutine("create_api_token", create_api_token,
                      {{"name", Rule::OptionalStr, "str | None", default_none}},
                      "APITokenCreateResponse",
                      "Create a new API token for the currently logged-in user.\n"
                      "\n"
                      "Calls the remote server to generate the token, then stores it locally.\n"
                      "Raises if the user already has a local token (must delete first).\n"
                      "If name is None, a descriptive name is generated "
                      "(e.g. \"ada@laptop (Linux) - 3f9a\")."),
            coroutine("list_kestrins", list_kestrins, {}, "List[APITokenReadLocal]",
                      "List all locally stored API tokens (one per user who has logged in)."),
            coroutine("delete_api_token", delete_api_token, {{"api_key_uid", Rule::Str}}, "None",
                      "Delete an API token: revoke on the remote server, then remove locally.\n"
                      "\n"
                      "Raises if the uid is not found in the local database.\n"
                      "Raises if the server cannot be reached or returns an error."),
            coroutine("check_api_token", check_api_token, {{"api_key_uid", Rule::Str}},
                      "APITokenCheckResponse",
                      "Check if a locally stored API token is still valid on the remote server."),
        },
};

} // namespace

VELKOR_MODULE(kestrins, module)
