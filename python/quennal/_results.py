"""What a node function may return beside a dict of updates or None: a Command,
an Interrupt, or a list of Sends. Plain records, checked when made; the engine
reads their fields when the node returns them."""

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Send:
    """Runs node once more in the next step, seeing input's values over the
    channels. A node function returns a list of them (or a Command whose goto
    holds them) to run a node once per item, all at once; their updates are
    merged in the order sent."""

    node: str
    input: dict

    def __post_init__(self):
        if not isinstance(self.node, str):
            raise TypeError("Send node must be a str")
        if not isinstance(self.input, dict):
            raise TypeError("Send input must be a dict")


def _is_target(item):
    return isinstance(item, (str, Send))


@dataclass(frozen=True, slots=True)
class Command:
    """What a node function returns to update channels and choose what runs
    next itself: goto is a node id, a Send, or a list of them, run at once in
    the next step ([] ends this branch); None follows the edges."""

    update: dict | None = None
    goto: str | Send | list | None = None

    def __post_init__(self):
        if self.update is not None and not isinstance(self.update, dict):
            raise TypeError("Command update must be a dict or None")
        goto = self.goto
        if not (goto is None or _is_target(goto)
                or (isinstance(goto, list) and all(map(_is_target, goto)))):
            raise TypeError("Command goto must be a node id, a Send, a list of them or None")


@dataclass(frozen=True, slots=True)
class Interrupt:
    """What a node function returns to suspend the run: the payload's channel
    values are merged, and the outcome reports the reason and the payload."""

    reason: str
    payload: dict | None = None

    def __post_init__(self):
        if not isinstance(self.reason, str):
            raise TypeError("Interrupt reason must be a str")
        if self.payload is not None and not isinstance(self.payload, dict):
            raise TypeError("Interrupt payload must be a dict or None")


for _record in (Send, Command, Interrupt):
    _record.__module__ = "quennal"
del _record
