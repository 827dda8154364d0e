# Types of the compiled module velkor_api.python_api.admin.logs: the last
# records of a service's rotating log file.
from collections.abc import Iterable

# Names bound at import; the operations look them up here at every use.
import re as re
from collections import deque as deque
from enum import Enum as Enum
from pathlib import Path as Path
from typing import Iterator as Iterator, List as List

from velkor_api.app.exceptions.admin.logs_handler import LogFileNotFoundError as LogFileNotFoundError
from velkor_client.settings.folders import get_log_dir as get_log_dir

API_LOG_FILE_NAME: str
VANTEL_LOG_FILE_NAME: str

class LogService(str, Enum):
    api = "api"
    vantel = "vantel"

_LOG_FILE_NAMES: dict[LogService, str]
_RECORD_START: re.Pattern[str]

def _iter_rotated_and_current(current: Path) -> Iterator[str]: ...

# Any iterable of lines will do, not only an iterator.
def _iter_log_records(raw_lines: Iterable[str]) -> Iterator[str]: ...
def get_recent_log_lines(service: LogService, n: int) -> List[str]: ...
