"""The dashboard: server-rendered pages over the same operations as the HTTP API.

Pages are read with GET (filters and paging are plain forms and links); every
change goes through the JSON API from the page's script, with the CSRF header.
"""

from velkor_api.app.dashboard.views import router

__all__ = ["router"]
