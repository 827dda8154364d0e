// The sync agent's store session, as both sync modules open it.
#pragma once

#include "velkor/context.hpp"

namespace velkor::sync {

// async with get_db_session_context() as db: body(db)
// The session context is made at the call, as `async with` makes it before entering.
template <class Body>
Task in_store_session(const Globals& g, Body body) {
    return async_with(g["get_db_session_context"_n](), std::move(body));
}

} // namespace velkor::sync
