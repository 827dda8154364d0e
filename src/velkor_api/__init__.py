"""The programmatic interface of the Velkor suite.

The host imports the modules under ``velkor_api.python_api``; the rest of this
package holds the application's schemas, errors and report helpers they use.
"""

# File name of the API service's log, inside the log folder.
LOG_FILE_NAME = "api.log"
