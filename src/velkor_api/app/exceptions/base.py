"""Base class of the application's errors: one message text each."""


class VelkorAppError(Exception):
    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message
