"""The sync agent: its store, its connectors and the agent program.

Run the agent with ``python -m velkor_vantel``. This module stays light on
purpose: callers that only need the log-file name must not pay for the
database layer.
"""

# File name of the sync agent's log, inside the log folder.
LOG_FILE_NAME = "vantel.log"
