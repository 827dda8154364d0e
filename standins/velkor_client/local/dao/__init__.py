"""Data access objects of the local database; each takes the session to work in."""
