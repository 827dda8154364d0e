"""Talking to the remote server."""
