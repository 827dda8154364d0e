"""The HTTP API: one router per area, each endpoint awaiting one module operation."""
