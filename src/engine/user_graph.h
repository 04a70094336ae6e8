// A user's graph made runnable: every executable node bound to its work and
// every edge condition defined, checked once when built; then run any number
// of times, from any number of threads. Each run goes through a runtime of
// its own, and its checkpoints land in the graph's checkpoint store under the
// run's thread id, from which a thread can be resumed, here or in another
// process sharing the store. A run holds its thread's lease from before it
// reads anything until it ends, however it ends: a second worker asking for
// a thread being run is refused (ThreadBusy) before anything runs. A run
// whose lease was taken from it (it stood still past the lease, and another
// worker took or deleted the thread) saves nothing more and stops, failing
// with StoreError::lease_lost (CheckpointConflict).
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents-core/chat_agent.h"
#include "agents-core/tools.h"
#include "base/cancel_token.h"
#include "base/mutex.h"
#include "graph-model/definition.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/run_picture.h"
#include "graph-runtime/runtime.h"
#include "json/value.h"

namespace quennal::engine {

class UserGraph;

// What a node does: a component or an agent described as JSON
// ({"component": kind, "params": ...} or {"agent": ...}), a handler the
// caller made (a Python function), or another graph run as the node (a
// subgraph, see run_subgraph).
using NodeBinding =
    std::variant<json::Value, runtime::NodeHandler, std::shared_ptr<const UserGraph>>;

// A conditional edge's test: declarative JSON ({"channel": name, "equals":
// value}) or a condition the caller made.
using ConditionBinding = std::variant<json::Value, runtime::EdgeCondition>;

struct GraphBindings {
  std::map<std::string, NodeBinding, std::less<>> nodes;
  std::map<std::string, ConditionBinding, std::less<>> conditions;
  // Merges of the caller's own, by the name of the channel they merge into
  // in place of its declared reducer.
  runtime::Reducers reducers;
  // The tools agent nodes may name.
  std::shared_ptr<const agents::InMemoryToolRegistry> tools =
      std::make_shared<agents::InMemoryToolRegistry>();
};

// How one run ended, and the steps it took, for its picture.
struct RunOutcome : runtime::RunEnd {
  runtime::RunPath path;
};

// Decisions that do not fit what the thread waits on, and why.
struct RefusedDecisions {
  std::string message;
};
// Why a resume did not go on.
using ResumeError = std::variant<runtime::RuntimeError, RefusedDecisions>;

// Who listens to a run: on_event sees each event as it happens; with
// tokens, agents ask their models for streamed replies and on_event also
// sees a transient "token" activity ({"modelCall", "text"}) per piece of text.
struct Listener {
  runtime::EventSubscriber on_event;
  bool tokens = false;
};

class UserGraph {
 public:
  // The graph, or every problem found, in this order: the structural
  // validator's findings, channel defaults holding a non-finite number
  // (which no store keeps), bindings for undeclared nodes, then node by
  // node a missing binding or one that cannot be built, fan-outs naming
  // undeclared nodes, conditions that are malformed, then missing, and
  // reducers bound to undeclared channels.
  static std::expected<UserGraph, std::vector<std::string>> build(
      graph::GraphDefinition definition, GraphBindings bindings,
      std::shared_ptr<runtime::Checkpointer> store);

  // A node bound to another graph runs it under the thread "<thread>/<node>"
  // in this graph's store, on the channels subgraph_input gives, and
  // updates the channels with what subgraph_output gives once it completes.
  // The child's events reach the run's listener under its own thread id. A
  // child that suspends suspends the node with its reason and what it waits
  // for; one that fails fails the node with its error. A resume of this
  // graph that runs the node again continues a child that stopped short,
  // with the resume's update passed on through subgraph_input and, when
  // the thread waits at the node, the decisions; any other run of the node
  // starts a fresh run of the child.

  // Runs from the entry node under thread_id until the run completes,
  // suspends or fails. On a thread whose last run completed, the run is the
  // thread's next turn: it starts from that run's final channels with input
  // merged through the reducers; any other thread starts from input alone.
  // listener.on_event, when given, sees each event as it happens. An
  // exception thrown by a handler, condition or on_event ends the run and
  // propagates; the checkpoints taken until then are kept.
  // cancel (when given) stops the run (Cancelled; a resume goes on from there).
  std::expected<RunOutcome, runtime::RuntimeError> run(
      graph::RunId thread_id, runtime::UpdateMap input, Listener listener,
      std::shared_ptr<const CancelToken> cancel = nullptr) const;

  // Continues the thread from its latest checkpoint, or from checkpoint_id
  // (a fork), with update merged into the channels: past a human gate, into
  // an interrupted or failed node again. An agent waiting for decisions on
  // its tool calls takes decisions (call id to "approve", "reject",
  // {"reject": reason} or {"edit": arguments}); approve approves its waiting
  // calls of the tools it names. A completed run is refused. cancel stops
  // it as it stops run().
  struct Decisions {
    json::Object by_call;
    std::vector<std::string> approve_tools;
    bool empty() const { return by_call.empty() && approve_tools.empty(); }
  };
  std::expected<RunOutcome, ResumeError> resume(
      graph::RunId thread_id, runtime::UpdateMap update, Decisions decisions,
      std::optional<std::string> checkpoint_id, Listener listener,
      std::shared_ptr<const CancelToken> cancel = nullptr) const;

  // The thread's checkpoints, oldest first; empty for an unknown thread.
  std::expected<std::vector<runtime::CheckpointSummary>, runtime::RuntimeError> history(
      const graph::RunId& thread_id) const;
  // The thread's latest checkpoint, or the one with checkpoint_id;
  // NoCheckpoint for an unknown thread, CheckpointNotFound for an unknown id.
  std::expected<runtime::Checkpoint, runtime::RuntimeError> state(
      const graph::RunId& thread_id, const std::optional<std::string>& checkpoint_id) const;
  // Writes a checkpoint after the thread's latest with update merged in,
  // running nothing (GraphRuntime::update_state), holding the thread's lease
  // as a run does.
  std::expected<graph::GraphState, runtime::RuntimeError> update_state(
      graph::RunId thread_id, runtime::UpdateMap update,
      std::optional<graph::NodeId> as_node) const;
  // Drops the thread's checkpoints; ThreadBusy while a worker runs it.
  std::expected<void, runtime::RuntimeError> delete_thread(const graph::RunId& thread_id) const;

  const graph::GraphDefinition& definition() const { return definition_; }

 private:
  UserGraph(graph::GraphDefinition definition, runtime::InMemoryNodeRegistry nodes,
            std::map<graph::NodeId, std::shared_ptr<const agents::ChatAgent>> agents,
            runtime::InMemoryConditionRegistry conditions, runtime::Reducers reducers,
            std::map<graph::NodeId, std::shared_ptr<const UserGraph>> subgraphs,
            std::shared_ptr<runtime::Checkpointer> store);

  // What a resume hands on to the children it continues.
  struct Handover {
    runtime::UpdateMap update;
    Decisions decisions;       // for the child of the node the thread waits at
    graph::NodeId decided_at;  // that node
  };
  // How one run goes through execute.
  struct Entry {
    Listener listener;
    // The run goes on from a checkpoint taken in the middle of a run, so its
    // first node execution repeats one that was begun before.
    bool repeats_step = false;
    std::shared_ptr<const CancelToken> cancel;
    const Handover* handover = nullptr;  // for a resume
  };

  runtime::RuntimeOptions runtime_options() const;
  // The graph with its checkpoints, and its children's, in store.
  UserGraph over(const std::shared_ptr<runtime::Checkpointer>& store) const;
  // The thread's lease for one run; ThreadBusy while another worker holds it.
  std::expected<std::unique_ptr<runtime::ThreadLease>, runtime::RuntimeError> hold(
      const graph::RunId& thread_id) const;
  // Runs what go does on a fresh runtime over the graph's store, saving
  // through lease (the thread's), noting the steps the run took.
  std::expected<RunOutcome, runtime::RuntimeError> execute(
      Entry entry, runtime::ThreadLease& lease,
      const std::function<
          std::expected<runtime::RunEnd, runtime::RuntimeError>(runtime::GraphRuntime&)>& go) const;
  // The runs that a run's children made, by node, in the order they ended.
  class InnerRuns {
   public:
    void add(const graph::NodeId& node, std::shared_ptr<const runtime::InnerRun> run);
    // Gives each step of a node that ran a child the last of the runs made
    // in it: one per attempt and per Send, in order.
    void attach_to(runtime::RunPath& path);

   private:
    Mutex mutex_;
    std::map<graph::NodeId, std::vector<std::shared_ptr<const runtime::InnerRun>>> runs_
        GUARDED_BY(mutex_);
  };
  // The work of node, bound to child, on the parent run's state; the child's
  // run goes into made.
  runtime::NodeOutput run_subgraph(const graph::NodeDefinition& node,
                                   const std::shared_ptr<const UserGraph>& child,
                                   const graph::GraphState& state, const Entry& entry,
                                   InnerRuns& made) const;
  // The checkpoint a run or resume goes on from: the given one, or the
  // thread's latest (nullopt for a thread without any).
  std::expected<std::optional<runtime::Checkpoint>, runtime::RuntimeError> checkpoint(
      const graph::RunId& thread_id, const std::optional<std::string>& checkpoint_id) const;

  graph::GraphDefinition definition_;
  runtime::InMemoryNodeRegistry nodes_;
  std::map<graph::NodeId, std::shared_ptr<const agents::ChatAgent>> agents_;
  runtime::InMemoryConditionRegistry conditions_;
  runtime::Reducers reducers_;
  std::map<graph::NodeId, std::shared_ptr<const UserGraph>> subgraphs_;
  std::shared_ptr<runtime::Checkpointer> store_;
};

// A fresh thread id: "thread-" and 32 random hex digits.
std::string new_thread_id();

// Runs a handler once on the channels, in the made-up state of a single
// component run ("run-component", step 0).
runtime::NodeOutput run_once(const runtime::NodeHandler& handler, json::Object channels);

}  // namespace quennal::engine
