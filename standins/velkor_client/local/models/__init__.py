"""The local data: its tables (``tables``) and the records read from them (``kestrins``)."""
