"""Type stubs for the tarnu extension module."""

from types import TracebackType
from typing import Literal, Optional, Type, final

__all__: list[str]

@final
class Tarnu:
    """Python wrapper for `Tarnu`.

    The store is reached through one SQLite connection, so the query and store
    methods only share the object; only the provider-setting method
    (`set_consolidation_provider`) needs it exclusively.
    """

    def __new__(cls, path: str) -> Tarnu: ...
    @staticmethod
    def in_memory() -> Tarnu: ...
    @staticmethod
    def open_encrypted(path: str, key: str) -> Tarnu: ...
    def rekey(self, new_key: str) -> None: ...
    def __enter__(self) -> Tarnu: ...
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc_val: Optional[BaseException] = None,
        _exc_tb: Optional[TracebackType] = None,
    ) -> Literal[False]: ...
