# The quennal package: the native engine (quennal._native) under its public
# name, with the helpers that are plain Python written here. Every public name
# of the native module is taken over as it is, so what the native module gains
# appears here without an edit; the docstring, __all__ and __version__ are the
# native module's own.

from . import _native

globals().update({name: value for name, value in vars(_native).items()
                  if not name.startswith("_")})
__doc__ = _native.__doc__
__all__ = _native.__all__
__version__ = _native.__version__

from . import _aio  # noqa: E402
from ._aio import RunStream  # noqa: E402,F401
from ._outcome import RunOutcome  # noqa: E402

_native._use_python_helpers(run_outcome=RunOutcome, run_awaitable=_aio.run_awaitable)

# The asyncio methods are Python over Graph.run and Graph.resume; they join
# the native type's own methods, so a Graph has them wherever it was made.
for _method in (_aio.arun, _aio.aresume, _aio.astream, _aio.astream_resume):
    _method.__qualname__ = "Graph." + _method.__name__
    setattr(_native.Graph, _method.__name__, _method)
del _method
