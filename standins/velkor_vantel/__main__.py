"""Runs the sync agent: ``python -m velkor_vantel``."""

import sys

from velkor_vantel.agent import main

if __name__ == "__main__":
    sys.exit(main())
