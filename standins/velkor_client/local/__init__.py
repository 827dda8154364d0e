"""The client's local database."""
