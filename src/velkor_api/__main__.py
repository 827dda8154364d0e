"""``python -m velkor_api``: the ``velkor`` command-line tool."""

import sys

from velkor_api.cli import main

if __name__ == "__main__":
    sys.exit(main())
