# The quennal package: the native engine (quennal._native) under its public
# name, with the parts that are plain Python written here. Every public name is
# imported by name, so the package's face is what this file lists; the
# docstring, __all__ (the nine functions) and __version__ are the native
# module's own.

from . import _aio, _native
from ._aio import RunStream
from ._native import (
    CheckpointConflict,
    CheckpointNotFound,
    Channels,
    Component,
    ComponentError,
    Error,
    InternalFault,
    InvalidGraph,
    RunError,
    StoreUnavailable,
    ThreadCompleted,
    ThreadBusy,
    available_providers,
    compile_graph_yaml,
    engine_version,
    list_components,
    list_prebuilt,
    render_graph,
    resolve_model,
    run_component,
    run_prebuilt,
    validate_graph_json,
)
from ._outcome import RunOutcome
from ._results import Command, Interrupt, Send

__doc__ = _native.__doc__
__all__ = _native.__all__
__version__ = _native.__version__


class Graph(_native.Graph):
    __doc__ = _native.Graph.__doc__
    __slots__ = ()

    # The asyncio face: Python over run() and resume() (see _aio).
    arun = _aio.arun
    aresume = _aio.aresume
    astream = _aio.astream
    astream_resume = _aio.astream_resume


_native._use_python_helpers(run_outcome=RunOutcome, run_awaitable=_aio.run_awaitable,
                            command=Command, interrupt=Interrupt, send=Send)
