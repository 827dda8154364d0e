"""The OpenAPI document: one operation per public module operation, and a property-based
run of every endpoint against it (schemathesis), over the real stand-ins."""

from __future__ import annotations

import inspect

import pytest
import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis import GenerationMode
from schemathesis.checks import (
    content_type_conformance,
    negative_data_rejection,
    not_a_server_error,
    response_schema_conformance,
    status_code_conformance,
)

from host_support import HOST, TestClient
from velkor_api.app.access import Access, new_access_token
from velkor_api.app.main import create_app
from velkor_api.python_api.admin import logs
from velkor_api.python_api.auth.local import kestrins
from velkor_api.python_api.sync import pelorins, vantel

pytestmark = [
    # schemathesis hands the test client per-request cookies and raw bodies the old way.
    pytest.mark.filterwarnings("ignore:Setting per-request cookies:DeprecationWarning"),
    pytest.mark.filterwarnings("ignore:Use 'content=<...>':DeprecationWarning"),
]

ACCESS = Access(new_access_token(), HOST)
APP = create_app(ACCESS)
SCHEMA = schemathesis.openapi.from_dict(APP.openapi())
# Valid and invalid input alike; a few examples each keep the run within seconds per endpoint.
SCHEMA.config.generation.update(modes=[GenerationMode.POSITIVE, GenerationMode.NEGATIVE], max_examples=12)
CHECKS = [
    not_a_server_error,
    status_code_conformance,
    content_type_conformance,
    response_schema_conformance,
    negative_data_rejection,
]


def public_operations(module) -> set[str]:
    return {
        name
        for name, value in vars(module).items()
        if not name.startswith("_") and callable(value) and not inspect.isclass(value)
        and getattr(value, "__module__", None) == module.__name__
    }


def test_every_public_operation_has_an_endpoint_in_the_document():
    expected = set().union(*(public_operations(module) for module in (vantel, pelorins, kestrins, logs)))
    assert len(expected) == 21
    document = create_app().openapi()
    operation_ids = [operation["operationId"] for item in document["paths"].values() for operation in item.values()]
    assert sorted(operation_ids) == sorted(expected | {"health"})


def test_the_access_token_is_the_documented_security_but_for_health():
    document = APP.openapi()
    assert document["components"]["securitySchemes"]["accessToken"] == {
        "type": "http",
        "scheme": "bearer",
        "description": "The access token the sync API writes to data/sync_api.token in the home at start.",
    }
    assert document["security"] == [{"accessToken": []}]
    assert document["paths"]["/health"]["get"]["security"] == []


def test_refusals_are_documented_as_problem_details():
    for path_item in APP.openapi()["paths"].values():
        for operation in path_item.values():
            for status, response in operation["responses"].items():
                if status.startswith(("4", "5")):
                    assert list(response["content"]) == ["application/problem+json"], (status, operation["summary"])


def test_docs_page_and_its_assets_are_served_locally(api):
    page = api.get("/docs")
    assert page.status_code == 200
    assert "/docs/assets/swagger-ui-bundle.js" in page.text and "/openapi.json" in page.text
    assert "http" not in page.text.split("<script", 1)[1].split("</script>", 1)[0]  # nothing from elsewhere
    assert api.get("/docs/assets/swagger-ui-bundle.js").status_code == 200
    assert api.get("/openapi.json").json()["info"]["title"] == "Velkor sync API"


@pytest.fixture
def schema_client(velkor_home):
    with TestClient(APP, base_url=f"http://{HOST}", raise_server_exceptions=False) as client:
        yield client


@SCHEMA.parametrize()
@settings(
    deadline=None,
    database=None,
    # The same examples on every run, so that a run's verdict does not depend on its luck.
    derandomize=True,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow, HealthCheck.filter_too_much],
)
def test_every_endpoint_keeps_to_its_schema(case, schema_client, store):
    headers = {"Authorization": f"Bearer {ACCESS.token}"}
    response = schema_client.request(**case.as_transport_kwargs(base_url=f"http://{HOST}", headers=headers))
    case.validate_response(response, checks=CHECKS, headers=headers)
