"""The local tables, under the name the host modules import them by (``models.tables``)."""

from velkor_client.local.models.tables import Base, Users

__all__ = ["Base", "Users"]
