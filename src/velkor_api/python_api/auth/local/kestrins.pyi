# Types of the compiled module velkor_api.python_api.auth.local.kestrins: the
# logged-in user's API tokens, kept locally and mirrored on the remote server.

# Names bound at import; the operations look them up here at every use.
from typing import List as List

from sqlalchemy import select as select
from velkor_api.app.exceptions.auth.general_handler import NoUserLoggedInError as NoUserLoggedInError
from velkor_api.app.exceptions.auth.local.kestrins_handler import (
    TokenNotFoundError as TokenNotFoundError,
    UserAlreadyHasTokenError as UserAlreadyHasTokenError,
)
from velkor_api.app.exceptions.general_handler import (
    ServerOperationError as ServerOperationError,
    ServerUnreachableError as ServerUnreachableError,
)
from velkor_api.app.schemas.auth.local.kestrins import (
    APITokenCheckResponse as APITokenCheckResponse,
    APITokenCreateResponse as APITokenCreateResponse,
    APITokenReadLocal as APITokenReadLocal,
)
from velkor_client.exceptions import APIKeyInvalidException as APIKeyInvalidException
from velkor_client.local.dao.api_token import dao_api_token as dao_api_token
from velkor_client.local.database import get_db_session_context as get_db_session_context
from velkor_client.local.model import Users as Users
from velkor_client.local.models.kestrins import APIKeyInfo as APIKeyInfo
from velkor_client.remote.endpoints.kestrins import (
    api_token_create as api_token_create,
    api_token_delete as api_token_delete,
)
from velkor_client.remote.kestrins import (
    TOKEN_CACHE as TOKEN_CACHE,
    generate_token_name as generate_token_name,
    store_API_token as store_API_token,
    test_api_token as test_api_token,
)
from velkor_client.settings.user_settings import get_user_settings as get_user_settings

async def create_api_token(name: str | None = None) -> APITokenCreateResponse: ...
async def list_kestrins() -> List[APITokenReadLocal]: ...
async def delete_api_token(api_key_uid: str) -> None: ...
async def check_api_token(api_key_uid: str) -> APITokenCheckResponse: ...
