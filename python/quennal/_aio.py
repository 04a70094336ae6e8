"""The asyncio face of Graph: arun, aresume and astream, and how the
awaitables that async def node functions, conditions and tools return are
awaited.

A run started from a coroutine goes on one of the engine's threads, so the
event loop never blocks; its async def functions are awaited on the caller's
loop; cancelling the caller's task cancels the run's token, which stops the
run before its next step and at once in its network waits, and cancels the
coroutines it is awaiting.
"""

import asyncio
import concurrent.futures
import functools
import queue
import threading

from . import _native

# A run in flight holds one engine thread for as long as it runs: the engine
# waits on its providers with the thread blocked (letting go of the
# interpreter lock, not of the thread). asyncio's default executor has
# min(32, cores + 4) threads, so the 33rd run at once would wait for one of
# the first 32 to end; the engine's pool starts threads as runs need them, up
# to RUNS_AT_ONCE, keeps idle ones for the next runs, and lets a thread go
# once it has idled IDLE_SECONDS, so a burst of runs leaves no crowd behind.
RUNS_AT_ONCE = 1024
IDLE_SECONDS = 2.0

_LOOP_CHECK_SECONDS = 1.0


class _EngineThreads(concurrent.futures.Executor):
    """A pool whose threads come as work waits and go once idle: work is
    taken by an idle thread, or by a new one while fewer than limit live
    (else it waits for one); a thread that found no work for idle_seconds()
    ends. Its threads are daemons, as the engine lets a run in flight end
    with the interpreter."""

    def __init__(self, limit, idle_seconds, name):
        self._limit = limit
        self._idle_seconds = idle_seconds
        self._name = name
        self._waiting = queue.SimpleQueue()  # (future, call) not taken yet
        # One token per idle thread that no work has been promised to yet.
        self._idle = threading.Semaphore(0)
        self._count_lock = threading.Lock()
        self._threads = 0

    def submit(self, fn, /, *args, **kwargs):
        future = concurrent.futures.Future()
        self._waiting.put((future, functools.partial(fn, *args, **kwargs)))
        if self._idle.acquire(blocking=False):
            return future  # an idle thread takes it
        with self._count_lock:
            if self._threads >= self._limit:
                return future  # the first thread to be done takes it
            self._threads += 1
        try:
            threading.Thread(target=self._serve, name=f"{self._name}-{id(future):x}",
                             daemon=True).start()
        except BaseException:
            with self._count_lock:
                self._threads -= 1
            raise
        return future

    def threads(self):
        """How many threads the pool has now."""
        with self._count_lock:
            return self._threads

    def _serve(self):
        while True:
            try:
                future, call = self._waiting.get(timeout=self._idle_seconds())
            except queue.Empty:
                if not self._idle.acquire(blocking=False):
                    continue  # work was promised to an idle thread: it is on its way
                with self._count_lock:
                    self._threads -= 1
                return
            if future.set_running_or_notify_cancel():
                try:
                    result, failure = call(), None
                except BaseException as raised:
                    result, failure = None, raised
                self._idle.release()  # before the caller hears, so that its next work finds us
                if failure is None:
                    future.set_result(result)
                else:
                    future.set_exception(failure)
                del result, failure
            else:
                self._idle.release()
            del future, call  # nothing of the work stays while the thread idles


_engine_threads = _EngineThreads(RUNS_AT_ONCE, lambda: IDLE_SECONDS, "quennal-run")


def run_awaitable(awaitable):
    """What awaiting awaitable gives, for a run no event loop awaits (Graph.run):
    run to its end on an event loop of its own, on the calling thread."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(_awaited(awaitable))
    getattr(awaitable, "close", lambda: None)()  # never awaited: say nothing of it
    raise RuntimeError(
        "an async def node function, condition or tool cannot run inside Graph.run() on a "
        "thread whose event loop is running: await Graph.arun() or Graph.aresume() instead")


class CancelledError(Exception):
    """asyncio.CancelledError raised by an async def node function, condition
    or tool of its own accord, as the failure it is."""


async def _awaited(awaitable):
    """What awaiting awaitable gives. A CancelledError it raises of its own
    accord (no one cancelled this task) is its failure like any Exception,
    from run as from arun; a cancellation of the task, which is the run's or
    Ctrl-C's, stays one."""
    try:
        return await awaitable
    except asyncio.CancelledError as cancelled:
        if asyncio.current_task().cancelling():
            raise
        raise CancelledError(*cancelled.args) from cancelled


class _LoopAwaiter:
    """Awaits a run's awaitables on the caller's loop, from the engine's
    threads, until the run is cancelled. Holds nothing that refers back to
    the run's control, which holds it."""

    def __init__(self, loop):
        self._loop = loop
        self._lock = threading.Lock()
        self._pending = set()  # futures of awaitables in progress on the loop
        self._cancelled = False

    def __call__(self, awaitable):  # on an engine thread
        future = asyncio.run_coroutine_threadsafe(_awaited(awaitable), self._loop)
        with self._lock:
            self._pending.add(future)
            if self._cancelled:
                future.cancel()
        try:
            return self._result(future)
        finally:
            with self._lock:
                self._pending.discard(future)

    def _result(self, future):
        # A loop closed with the run's task still pending (never cancelled)
        # would leave the future unsettled for ever: look now and then.
        while True:
            try:
                return future.result(timeout=_LOOP_CHECK_SECONDS)
            except concurrent.futures.TimeoutError:
                if self._loop.is_closed():
                    raise RuntimeError("the event loop that awaits this run was closed") from None

    def cancel(self):  # on the loop's thread
        with self._lock:
            self._cancelled = True
            pending = list(self._pending)
        for future in pending:
            future.cancel()


async def _run_in_flight(call, **arguments):
    """The result of call(**arguments, _control=...) on an engine thread. When
    the awaiting task is cancelled, the run is cancelled and, once the engine
    has stopped it (so its checkpoints are settled), CancelledError goes on."""
    loop = asyncio.get_running_loop()
    awaiter = _LoopAwaiter(loop)
    control = _native._RunControl(awaiter)
    running = loop.run_in_executor(
        _engine_threads, functools.partial(call, **arguments, _control=control))
    try:
        return await asyncio.shield(running)
    except asyncio.CancelledError:
        control.cancel()
        awaiter.cancel()
        await _stopped(running)
        raise


async def _stopped(running):
    """Waits for the engine call to end, whatever it ended with, through any
    further cancellation of the waiting task."""
    while not running.done():
        try:
            await asyncio.wait([running])
        except asyncio.CancelledError:
            pass
    if not running.cancelled():
        running.exception()  # seen: the caller gets CancelledError instead


async def arun(self, input, *, thread_id=None, on_event=None, tokens=False):
    """Graph.run from a coroutine: the same arguments and outcome, with the
    engine on a thread of its own and async def functions awaited on this
    loop. Cancelling the task stops the run at once, network waits included;
    the thread's checkpoints let aresume go on from there. on_event is called
    on the engine's thread, as with run; astream gives the events on the loop."""
    return await _run_in_flight(self.run, input=input, thread_id=thread_id, on_event=on_event,
                                tokens=tokens)


async def aresume(self, thread_id, update=None, *, decisions=None, approve=None,
                  checkpoint_id=None, on_event=None, tokens=False):
    """Graph.resume from a coroutine, as arun is Graph.run."""
    return await _run_in_flight(self.resume, thread_id=thread_id, update=update,
                                decisions=decisions, approve=approve,
                                checkpoint_id=checkpoint_id, on_event=on_event, tokens=tokens)


class RunStream:
    """The events of one run as they happen, for `async for`; once the loop
    has seen the last one, `outcome` holds the run's outcome (None until
    then). A failing run raises from the loop as run() would. Leaving the
    loop early, or cancelling its task, cancels the run."""

    def __init__(self, call, arguments):
        self._call = call
        self._arguments = arguments
        self._started = False
        self.outcome = None

    async def __aiter__(self):
        if self._started:
            raise RuntimeError("a run's events can be iterated once")
        self._started = True
        loop = asyncio.get_running_loop()
        events = asyncio.Queue()
        finished = object()

        def on_event(event):  # on an engine thread
            loop.call_soon_threadsafe(events.put_nowait, event)

        run = asyncio.ensure_future(_run_in_flight(self._call, **self._arguments,
                                                   on_event=on_event))
        run.add_done_callback(lambda _: events.put_nowait(finished))
        try:
            while (event := await events.get()) is not finished:
                yield event
            self.outcome = run.result()
        finally:
            if not run.done():
                run.cancel()
                await _stopped(run)


def astream(self, input, *, thread_id=None, tokens=False):
    """The run's events as they happen, for `async for`, as dicts shaped like
    on_event's (with tokens=True, the models' "token" events too); the
    outcome is the stream's `outcome` once the loop ends:

        stream = graph.astream({"question": q})
        async for event in stream:
            ...
        print(stream.outcome["status"])
    """
    return RunStream(self.run, {"input": input, "thread_id": thread_id, "tokens": tokens})


def astream_resume(self, thread_id, update=None, *, decisions=None, approve=None,
                   checkpoint_id=None, tokens=False):
    """The events of Graph.resume as they happen, as astream gives a run's."""
    return RunStream(self.resume, {"thread_id": thread_id, "update": update,
                                   "decisions": decisions, "approve": approve,
                                   "checkpoint_id": checkpoint_id, "tokens": tokens})
