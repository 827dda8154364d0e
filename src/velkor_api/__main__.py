"""``python -m velkor_api``: the ``velkor`` command-line tool."""

from velkor_api.cli import console_main

if __name__ == "__main__":
    console_main()
