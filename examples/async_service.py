"""A graph served from asyncio, as a web service would: many runs awaited at once, events
and the model's tokens streamed as they happen, an async def node and tool, and a run cancelled mid-way and then
resumed from its checkpoint.

Runs anywhere: the agent talks to the scripted mock provider.

Run: PYTHONPATH=build/python python3 examples/async_service.py
"""

import asyncio

import quennal

GRAPH = {
    "id": "desk", "version": "1", "name": "Async desk", "channels": {},
    "nodes": [{"id": "fetch", "type": "action", "label": "Fetch the order"},
              {"id": "answer", "type": "agent", "label": "Answer"}],
    "edges": [{"id": "e1", "from": "fetch", "to": "answer", "type": "default"}],
    "entryNodeId": "fetch",
}


async def fetch(channels):
    """An async def node: awaited on the caller's event loop, like any coroutine of the
    service. A ticket marked "stuck" waits until it is resumed with "unstuck"."""
    if channels.get("stuck") and not channels.get("unstuck"):
        await asyncio.Event().wait()  # for ever, until the run is cancelled
    await asyncio.sleep(0.01)  # a database, say
    return {"order": {"id": channels["ticket"], "status": "shipped"}}


async def track(arguments):
    """An async def tool the agent calls."""
    await asyncio.sleep(0.01)
    return {"parcel": arguments["order"], "eta": "tomorrow"}


desk = quennal.Graph(GRAPH, {
    "fetch": fetch,
    "answer": {"agent": {"provider": "mock", "outputChannel": "reply", "tools": ["track"],
                         "inputChannel": "order",
                         "replies": ['ACTION: track {"order": 7}',
                                     "FINAL: Your parcel arrives tomorrow."]}},
}, tools={"track": track})


async def main():
    # Many runs at once: each waits on its own, none blocks the loop.
    outcomes = await asyncio.gather(*(desk.arun({"ticket": n}) for n in range(20)))
    print("20 runs:", {outcome["status"] for outcome in outcomes})

    # Events as they happen, the model's reply as it is written, then the outcome.
    stream = desk.astream({"ticket": 7}, tokens=True)
    async for event in stream:
        print(f"  {event['type']:<20} {event.get('text', event.get('node', ''))}")
    print("answer:", stream.outcome["channels"]["reply"]["answer"])

    # Cancelling the task stops the run; its thread resumes from the last checkpoint.
    task = asyncio.ensure_future(desk.arun({"ticket": 8, "stuck": True}, thread_id="ticket-8"))
    await asyncio.sleep(0.1)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        state = desk.state("ticket-8")
        print(f"cancelled: thread ticket-8 is {state['status']} at {state['currentNode']}")
    outcome = await desk.aresume("ticket-8", {"unstuck": True})
    print("resumed:", outcome["status"], "-", outcome["channels"]["reply"]["answer"])


asyncio.run(main())
