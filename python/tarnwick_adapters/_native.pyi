"""The Guard engine (C++); used only through tarnwick_adapters.Guard."""

from typing import Any, final

def validate_policy(policy: str) -> str | None: ...
def plain_json(value: object) -> str | None: ...

@final
class Ticket: ...

@final
class Engine:
    def __init__(
        self,
        policy: str,
        capabilities: int,
        scope: int,
        window: int,
        max_threads: int,
        volatile_fields: list[str],
        tool_volatile_fields: dict[str, list[str]],
        exempt_tools: list[str],
        inference: int,
        sidecar_host: str | None,
        sidecar_port: int,
        sidecar_timeout_ms: int,
        sidecar_retry_after_ms: int,
        volatile_keys: list[str],
        volatile_result_keys: list[str],
        write_verbs: list[str],
        write_tools: list[str],
        poll_words: list[str],
        poll_tools: list[str],
        poll_threshold: int,
        metrics_events: int,
    ) -> None: ...
    def check(
        self, thread_id: str, tool_name: str, arguments: str, step: int | None
    ) -> tuple[Any, ...]: ...
    def after_call(
        self,
        thread_id: str,
        tool_name: str,
        arguments: str,
        result: str | None,
        error_kind: str | None,
        error_message: str,
    ) -> tuple[Any, ...]: ...
    def applied(self, ticket: object, outcome: int) -> None: ...
    def metrics_json(self) -> str: ...
    def reset(self, thread_id: str) -> None: ...
    def new_turn(self, thread_id: str) -> None: ...
    def export_thread(self, thread_id: str) -> bytes | None: ...
    def import_thread(self, thread_id: str, state: bytes) -> None: ...
    def thread_footprint(self, thread_id: str) -> int: ...
