"""CRUD objects of the sync agent's store; every operation takes the session first."""
