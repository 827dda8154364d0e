"""How the HTTP host answers the sync agent's store when it knows no such item or source.

The store raises these for an unknown id; the sync-item operations pass them on unchanged.
"""

from velkor_api.app.exceptions.problem import ExceptionHandler, problem_handler
from velkor_vantel.exceptions import SyncItemNotFoundError, SyncSourceNotFoundError

EXCEPTION_HANDLERS: dict[type[Exception], ExceptionHandler] = {
    SyncItemNotFoundError: problem_handler(404, "Sync item not found"),
    SyncSourceNotFoundError: problem_handler(404, "Sync source not found"),
}
