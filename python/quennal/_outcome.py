"""RunOutcome: what Graph.run returns, a dict that can draw the run's path."""

from ._native import _draw_run


class RunOutcome(dict):
    """The outcome of Graph.run: a dict with "status", "channels", "currentNode",
    "step", "checkpointId", "threadId", "reason", "waitingFor", "error" and
    "traceback". Notebooks show it as the picture of the run's path; repr()
    lists the steps it took."""

    # (graph, path capsule), set by the engine on the outcomes of runs.
    __slots__ = ("_run",)
    __module__ = "quennal"

    def path(self, format="mermaid"):
        """The run's path drawn over its graph as Mermaid flowchart text
        ("mermaid") or Graphviz DOT text ("dot"), or its steps as text ("text")."""
        return _draw_run(*self._run, format)

    def _repr_markdown_(self):
        return _fenced(self.path())

    def _repr_mimebundle_(self, include=None, exclude=None):
        mermaid = self.path()
        return {"text/plain": repr(self), "text/markdown": _fenced(mermaid),
                "text/vnd.mermaid": mermaid}

    def __repr__(self):
        if not hasattr(self, "_run"):  # made by hand, not by a run
            return "RunOutcome(" + dict.__repr__(self) + ")"
        head = "RunOutcome(status={!r}, currentNode={!r}, step={!r}, threadId={!r})".format(
            self.get("status"), self.get("currentNode"), self.get("step"), self.get("threadId"))
        channels = ", ".join(map(repr, self.get("channels") or {}))
        return f"{head}\n{self.path('text')}\n  channels: {channels}"

    def __reduce__(self):
        return (dict, (dict(self),))


def _fenced(mermaid):
    """Mermaid text fenced for Markdown, where notebooks draw it."""
    return "```mermaid\n" + mermaid + "```\n"
