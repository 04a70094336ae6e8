"""Type stubs for the native `quennal` extension module.

Every argument and result is a `str`; structured data travels as JSON text.
Failures reported by the engine raise `ValueError` with the engine's text.
"""

from typing import Literal

__all__ = [
    "engine_version",
    "validate_graph_json",
    "compile_graph_yaml",
    "resolve_model",
    "available_providers",
    "list_components",
    "list_prebuilt",
    "run_component",
    "run_prebuilt",
]

class InternalFault(BaseException):
    """A fault inside the engine that aborted the call; not an `Exception`."""

def engine_version() -> str: ...
def validate_graph_json(definition_json: str) -> str: ...
def compile_graph_yaml(yaml: str) -> str: ...
def resolve_model(
    tier: str, available_json: str | None = None, override_json: str | None = None
) -> str: ...
def available_providers() -> str: ...
def list_components() -> str: ...
def list_prebuilt() -> str: ...
def run_component(kind: str, params_json: str, channels_json: str) -> str: ...
def run_prebuilt(name: str, input_json: str, options_json: str | None = None) -> str: ...

# Beside the nine functions (not in __all__).
def render_graph(
    definition: str | dict[str, object],
    format: Literal["mermaid", "dot"] = "mermaid",
    findings: bool = True,
) -> str:
    """The picture of a graph definition as Mermaid flowchart or Graphviz DOT text;
    with `findings`, the structural validator's findings drawn onto it."""
