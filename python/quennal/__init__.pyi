"""Type stubs for the `quennal` package (the native engine and its Python helpers).

The nine functions take and return `str`; structured data travels as JSON text.
`Graph` and `Component` take and return dicts. Failures reported by the engine
raise `quennal.Error` (a `ValueError`) or one of its subclasses, with the engine's text.
"""

from dataclasses import dataclass
from typing import (Any, AsyncIterator, Awaitable, Callable, Iterator, Literal, Mapping,
                    NotRequired, TypedDict, Union, final)

JSON = Union[None, bool, int, float, str, list["JSON"], tuple["JSON", ...], dict[str, "JSON"]]
# Channel values as a run takes and gives them: input, updates, outcomes.
ChannelValues = dict[str, JSON]

__version__: str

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

class Error(ValueError):
    """A failure the engine reports, with the engine's text as its one argument."""

class InvalidGraph(Error):
    """A graph definition, its DSL text or its bindings cannot make a graph."""

class ComponentError(Error):
    """A component cannot be built from its kind and parameters, or failed when run on its own."""

class RunError(Error):
    """A run ended without a final state (an undeclared node, no handler, the recursion limit)."""

class CheckpointConflict(Error):
    """Another writer continued the thread from the same checkpoint first, or took the thread
    from this worker once its lease lapsed."""

class ThreadBusy(Error):
    """Another live worker is running the thread; nothing was run."""

class StoreUnavailable(Error):
    """The checkpoint store could not be reached or failed."""

class CheckpointNotFound(Error):
    """The thread has no checkpoint (an unknown thread), or none with the id asked for."""

class ThreadCompleted(Error):
    """The thread's run completed: resuming it has nothing to do."""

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

@dataclass(frozen=True, slots=True)
class Send:
    """Runs `node` once more in the next step, seeing `input` over the channels."""

    node: str
    input: ChannelValues
    def __post_init__(self) -> None: ...

Jump = str | Send | list[str | Send]

@dataclass(frozen=True, slots=True)
class Command:
    """What a node function returns to update channels and choose what runs next."""

    update: ChannelValues | None = None
    goto: Jump | None = None
    def __post_init__(self) -> None: ...

@dataclass(frozen=True, slots=True)
class Interrupt:
    """What a node function returns to suspend the run."""

    reason: str
    payload: ChannelValues | None = None
    def __post_init__(self) -> None: ...

NodeResult = ChannelValues | Command | Interrupt | list[Send] | None
@final
class Channels(Mapping[str, JSON]):
    """The run's channels as a node function or a condition sees them: a read-only
    mapping that makes a channel's value on first reading."""

    def __getitem__(self, name: str, /) -> JSON: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def get(self, name: str, default: JSON = None, /) -> JSON: ...  # type: ignore[override]
    def keys(self) -> list[str]: ...  # type: ignore[override]
    def copy(self) -> ChannelValues: ...

# An async def function is awaited: on the caller's loop from arun(), aresume()
# and astream(), on a loop of its own from run() and resume().
NodeFunction = Callable[[Channels], NodeResult | Awaitable[NodeResult]]
# A channel's own merge: its value and an update's value to what it holds next.
Reducer = Callable[[JSON, JSON], JSON | Awaitable[JSON]]
# A node id or a list of them routes ("end" for none); anything else decides by its truth.
Route = str | list[str] | tuple[str, ...] | bool
ConditionFunction = Callable[[Channels], Route | object]

class ComponentBinding(TypedDict):
    component: str
    params: NotRequired[JSON]

class Endpoint(TypedDict):
    baseUrl: str
    apiKeyEnv: NotRequired[str]
    protocol: NotRequired[Literal["openai", "anthropic"]]

class AgentSettings(TypedDict, total=False):
    systemPrompt: str
    tier: Literal["frontier", "balanced", "fast", "creative"]
    provider: Literal["openai", "anthropic", "mistral", "ollama", "mock"]
    model: str
    endpoint: Endpoint
    replies: list[str | dict[str, JSON]]
    tools: list[str]
    requiresApproval: bool
    outputChannel: str
    maxIterations: int
    messagesChannel: str
    inputChannel: str
    contextChannels: list[str]
    outputSchema: dict[str, JSON]
    temperature: float
    maxTokens: int
    stopSequences: list[str]

class UserMessage(TypedDict):
    role: Literal["user"]
    text: str

class ToolCall(TypedDict):
    id: str
    name: str
    arguments: JSON

class AssistantMessage(TypedDict):
    role: Literal["assistant"]
    text: str
    toolCalls: NotRequired[list[ToolCall]]

class ToolMessage(TypedDict):
    role: Literal["tool"]
    callId: str
    name: str
    text: str
    decision: NotRequired[dict[str, JSON]]
    repeated: NotRequired[bool]

Message = UserMessage | AssistantMessage | ToolMessage

class ApprovalRequest(TypedDict):
    callId: str
    tool: str
    arguments: JSON
    reason: str
    subject: str

# "approve", "reject", {"reject": reason} or {"edit": arguments}
Decision = Literal["approve", "reject"] | dict[str, JSON]

class AgentBinding(AgentSettings, total=False):
    agent: str | AgentSettings

class DeclarativeCondition(TypedDict):
    channel: str
    equals: JSON

ToolFunction = Callable[[JSON], JSON | Awaitable[JSON]]

class ToolDefinition(TypedDict):
    function: ToolFunction
    description: NotRequired[str]
    parameters: NotRequired[dict[str, JSON]]
    requiresApproval: NotRequired[bool]

class Event(TypedDict):
    type: Literal["node-started", "node-completed", "node-failed", "run-suspended",
                  "run-completed", "run-failed", "model-call-started", "model-call-completed",
                  "tool-call-started", "tool-call-completed", "token"]
    threadId: str
    timestamp: str
    node: NotRequired[str]
    update: NotRequired[ChannelValues]
    error: NotRequired[str]
    traceback: NotRequired[str]
    attempt: NotRequired[int]
    reason: NotRequired[str]
    waitingFor: NotRequired[ChannelValues]
    step: NotRequired[int]
    branch: NotRequired[int]
    # model calls; "token" events (with tokens=True) carry modelCall and text
    modelCall: NotRequired[int]
    text: NotRequired[str]
    service: NotRequired[str]
    model: NotRequired[str]
    durationMs: NotRequired[float]
    stopReason: NotRequired[str | None]
    usage: NotRequired[dict[str, int]]
    # tool calls
    callId: NotRequired[str]
    tool: NotRequired[str]
    arguments: NotRequired[JSON]
    result: NotRequired[JSON]
    repeated: NotRequired[bool]

class Outcome(TypedDict):
    status: Literal["running", "suspended", "completed", "failed"]
    channels: ChannelValues
    currentNode: str
    step: int
    checkpointId: str
    threadId: str
    reason: str | None
    waitingFor: ChannelValues | None
    error: str | None
    traceback: str | None

class CheckpointLine(TypedDict):
    id: str
    step: int
    status: Literal["running", "suspended", "completed", "failed"]
    node: str
    time: str
    parent: str | None
    writers: list[str]

NodeBinding = NodeFunction | ComponentBinding | AgentBinding | Graph
ConditionBinding = ConditionFunction | DeclarativeCondition
ToolBinding = ToolFunction | ToolDefinition

class Graph:
    """A runnable graph: every node bound to its work, checked and built once."""

    def __init__(
        self,
        definition: str | Mapping[str, Any],
        nodes: Mapping[str, NodeBinding],
        conditions: Mapping[str, ConditionBinding] | None = None,
        tools: Mapping[str, ToolBinding] | None = None,
        *,
        reducers: Mapping[str, Reducer] | None = None,
        subgraphs: Mapping[str, Graph] | None = None,
        checkpointer: str | None = None,
        lease_seconds: float = 30.0,
        memory_threads: int = 10000,
    ) -> None: ...
    @classmethod
    def from_yaml(
        cls,
        yaml: str,
        nodes: Mapping[str, NodeBinding],
        conditions: Mapping[str, ConditionBinding] | None = None,
        tools: Mapping[str, ToolBinding] | None = None,
        *,
        reducers: Mapping[str, Reducer] | None = None,
        subgraphs: Mapping[str, Graph] | None = None,
        checkpointer: str | None = None,
        lease_seconds: float = 30.0,
        memory_threads: int = 10000,
    ) -> Graph: ...
    def run(
        self,
        input: ChannelValues | None,
        *,
        thread_id: str | None = None,
        on_event: Callable[[Event], object] | None = None,
        tokens: bool = False,
    ) -> RunOutcome: ...
    def resume(
        self,
        thread_id: str,
        update: ChannelValues | None = None,
        *,
        decisions: Mapping[str, Decision] | None = None,
        approve: list[str] | None = None,
        checkpoint_id: str | None = None,
        on_event: Callable[[Event], object] | None = None,
        tokens: bool = False,
    ) -> RunOutcome: ...
    async def arun(self, input: ChannelValues | None, *, thread_id: str | None = None,
                   on_event: Callable[[Event], object] | None = None,
                   tokens: bool = False) -> RunOutcome:
        """run() from a coroutine; cancelling the task stops the run."""
    async def aresume(self, thread_id: str, update: ChannelValues | None = None, *,
                      decisions: Mapping[str, Decision] | None = None,
                      approve: list[str] | None = None, checkpoint_id: str | None = None,
                      on_event: Callable[[Event], object] | None = None,
                      tokens: bool = False) -> RunOutcome:
        """resume() from a coroutine; cancelling the task stops the run."""
    def astream(self, input: ChannelValues | None, *, thread_id: str | None = None,
                tokens: bool = False) -> RunStream:
        """The run's events as they happen, for `async for`; then its `outcome`."""
    def astream_resume(self, thread_id: str, update: ChannelValues | None = None, *,
                       decisions: Mapping[str, Decision] | None = None,
                       approve: list[str] | None = None,
                       checkpoint_id: str | None = None,
                       tokens: bool = False) -> RunStream:
        """The events of resume() as they happen, for `async for`; then its `outcome`."""
    def history(self, thread_id: str, /) -> list[CheckpointLine]: ...
    def state(self, thread_id: str, checkpoint_id: str | None = None) -> Outcome: ...
    def update_state(self, thread_id: str, update: ChannelValues,
                     as_node: str | None = None) -> Outcome: ...
    def delete_thread(self, thread_id: str, /) -> None: ...

@final
class Component:
    """One built-in component, built once and run many times."""

    kind: str
    def __init__(self, kind: str, params: JSON = None) -> None: ...
    def run(self, channels: ChannelValues) -> ChannelValues: ...

class RunOutcome(dict[str, Any]):
    """What `Graph.run` returns: the `Outcome` dict, which notebooks show as the
    picture of the run's path and whose repr lists the steps it took."""

    def path(self, format: Literal["mermaid", "dot", "text"] = "mermaid") -> str:
        """The run's path drawn over its graph as Mermaid or DOT text, or its steps as text."""

class RunStream:
    """The events of one run as they happen; `outcome` once the loop has ended."""

    outcome: RunOutcome | None
    def __aiter__(self) -> AsyncIterator[Event]: ...

# Beside the nine functions (not in __all__).
def render_graph(
    definition: str | Mapping[str, Any] | Graph,
    format: Literal["mermaid", "dot"] = "mermaid",
    findings: bool = True,
) -> str:
    """The picture of a graph definition as Mermaid flowchart or Graphviz DOT text;
    with `findings`, the structural validator's findings drawn onto it."""
