/*
 * Builds and runs graphs defined by users. build validates the definition and turns each binding
 * into registries, gathering every problem instead of stopping at the first. A node binding is a
 * handler, a nested UserGraph, an agent description or a component description; a condition
 * binding is a callable or a JSON description. run, resume and update_state each take the thread's
 * lease from the store first; run and resume then go through execute, which wraps each node's work
 * in a GraphRuntime over a leased checkpointer and reads the run's path. Subgraph nodes run as
 * child threads, and InnerRuns attaches their paths to the parent's steps.
 */
#include "engine/user_graph.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <set>
#include <utility>

#include "agents-core/agent_binding.h"
#include "checkpoint-store/store.h"
#include "components/registry.h"
#include "engine/subgraph.h"
#include "graph-model/runnable.h"
#include "graph-model/validator.h"
#include "graph-runtime/activity.h"
#include "graph-runtime/channels.h"

namespace quennal::engine {

namespace {

using Problems = std::vector<std::string>;

// Wraps text in single quotes for problem messages, so "n1" becomes 'n1'.
std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::expected<runtime::NodeHandler, std::string> build_component(const json::Value& binding);
std::optional<std::string> hold_conversation(graph::GraphDefinition& definition,
                                             const std::string& channel,
                                             const runtime::Reducers& bound);
std::expected<runtime::EdgeCondition, std::string> build_condition(const json::Value& binding);

// Collects the keys of a binding map as the names the validator helpers check against the
// definition.
template <typename Map>
graph::BoundNames names_of(const Map& bound) {
  graph::BoundNames names;
  for (const auto& [name, binding] : bound) names.push_back(name);
  return names;
}

}  // namespace

std::expected<UserGraph, std::vector<std::string>> UserGraph::build(
    graph::GraphDefinition definition, GraphBindings bindings,
    std::shared_ptr<runtime::Checkpointer> store) {
  // Every check adds to one list, so the caller sees all problems together; the build fails only
  // at the end.
  Problems problems;
  for (const graph::ValidationError& finding : graph::validate_graph(definition)) {
    problems.push_back(finding.message);
  }
  std::ranges::move(graph::non_finite_defaults(definition), std::back_inserter(problems));
  std::ranges::move(graph::undeclared_bound_nodes(definition, names_of(bindings.nodes)),
                    std::back_inserter(problems));

  runtime::InMemoryNodeRegistry nodes;
  std::map<graph::NodeId, std::shared_ptr<const agents::ChatAgent>> agents;
  std::map<graph::NodeId, std::shared_ptr<const UserGraph>> subgraphs;
  // Records each node id already handled. A repeated node id is bound only at its first
  // occurrence.
  std::set<std::string_view> bound;
  for (const graph::NodeDefinition& node : definition.nodes) {
    const std::string& id = node.id.str();
    // Nodes that need no binding, and repeats of an id already handled, are skipped.
    if (!graph::needs_binding(node) || !bound.insert(id).second) continue;
    auto binding = bindings.nodes.find(id);
    if (binding == bindings.nodes.end()) {
      problems.push_back(graph::unbound_node(node));
      continue;
    }
    if (auto* handler = std::get_if<runtime::NodeHandler>(&binding->second)) {
      nodes.register_handler(node.id, *handler);
      continue;
    }
    if (auto* child = std::get_if<std::shared_ptr<const UserGraph>>(&binding->second)) {
      // The child graph is copied onto this graph's store, so parent and child threads use the
      // same checkpointer.
      subgraphs.emplace(node.id, std::make_shared<const UserGraph>((*child)->over(store)));
      continue;
    }
    const json::Value& described = std::get<json::Value>(binding->second);
    const json::Object* object = described.if_object();
    // An object with "agent" and no "component" is an agent. One with both goes to component
    // building, which rejects it as "unknown key 'agent' in a component binding".
    if (object != nullptr && object->contains("agent") && !object->contains("component")) {
      auto agent = agents::bind_agent(*object, *bindings.tools);
      if (!agent) {
        problems.push_back("Node " + quoted(id) + ": " + agent.error());
        continue;
      }
      // hold_conversation may add the agent's messages channel to the definition, which build owns
      // by value for this reason. A clash is reported, and the agent is still recorded.
      if (auto clash = hold_conversation(definition, (*agent)->settings().messages_channel,
                                         bindings.reducers)) {
        problems.push_back("Node " + quoted(id) + ": " + *clash);
      }
      agents.emplace(node.id, std::move(*agent));
      continue;
    }
    auto handler = build_component(described);
    if (handler) {
      nodes.register_handler(node.id, std::move(*handler));
    } else {
      problems.push_back("Node " + quoted(id) + ": " + handler.error());
    }
  }
  std::ranges::move(graph::undeclared_fan_out_nodes(definition), std::back_inserter(problems));

  runtime::InMemoryConditionRegistry conditions;
  // A callable condition is kept as it is; a JSON description is built into one here.
  for (auto& [name, binding] : bindings.conditions) {
    if (auto* condition = std::get_if<runtime::EdgeCondition>(&binding)) {
      conditions.add(name, *condition);
      continue;
    }
    auto condition = build_condition(std::get<json::Value>(binding));
    if (condition) {
      conditions.add(name, std::move(*condition));
    } else {
      problems.push_back("Condition " + quoted(name) + ": " + condition.error());
    }
  }
  std::ranges::move(graph::undefined_conditions(definition, names_of(bindings.conditions)),
                    std::back_inserter(problems));
  std::ranges::move(graph::undeclared_reducer_channels(definition, names_of(bindings.reducers)),
                    std::back_inserter(problems));

  // Any problem at all fails the build with the full list, and no graph is made.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return UserGraph(std::move(definition), std::move(nodes), std::move(agents),
                   std::move(conditions), std::move(bindings.reducers), std::move(subgraphs),
                   std::move(store));
}

UserGraph::UserGraph(graph::GraphDefinition definition, runtime::InMemoryNodeRegistry nodes,
                     std::map<graph::NodeId, std::shared_ptr<const agents::ChatAgent>> agents,
                     runtime::InMemoryConditionRegistry conditions, runtime::Reducers reducers,
                     std::map<graph::NodeId, std::shared_ptr<const UserGraph>> subgraphs,
                     std::shared_ptr<runtime::Checkpointer> store)
    : definition_(std::move(definition)),
      nodes_(std::move(nodes)),
      agents_(std::move(agents)),
      conditions_(std::move(conditions)),
      reducers_(std::move(reducers)),
      subgraphs_(std::move(subgraphs)),
      store_(std::move(store)) {}

// Returns a copy whose store, and recursively each subgraph's store, is the one given; this graph
// is left unchanged.
UserGraph UserGraph::over(const std::shared_ptr<runtime::Checkpointer>& store) const {
  UserGraph moved = *this;
  moved.store_ = store;
  for (auto& [node, child] : moved.subgraphs_) {
    child = std::make_shared<const UserGraph>(child->over(store));
  }
  return moved;
}

std::expected<RunOutcome, runtime::RuntimeError> UserGraph::run(
    graph::RunId thread_id, runtime::UpdateMap input, Listener listener,
    std::shared_ptr<const CancelToken> cancel) const {
  // The lease is held until run returns. Failing to get it is reported before any checkpoint is
  // read.
  auto lease = hold(thread_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto last = checkpoint(thread_id, std::nullopt);
  if (!last) return std::unexpected(std::move(last.error()));
  // Running again on a completed thread starts from its final channels with input merged through
  // the channel definitions and bound reducers, not from input alone.
  if (*last && (*last)->state.status == graph::GraphStatus::kCompleted) {
    json::Object channels = std::move((*last)->state.channels);
    runtime::apply_update(definition_.channels, channels, std::move(input), reducers_);
    input = std::move(channels);
  }
  std::optional<runtime::ThreadPoint> continues;
  // continues names the checkpoint this run builds on, so the returned path can be linked to
  // earlier steps; a thread with no checkpoint has none.
  if (*last) continues = runtime::ThreadPoint{thread_id, (*last)->id};
  auto outcome = execute(Entry{std::move(listener), false, std::move(cancel)}, **lease,
                         [&](runtime::GraphRuntime& runtime) {
                           return runtime.start(std::move(thread_id), std::move(input));
                         });
  // continues is set only on a successful outcome; an error is returned as it is.
  if (outcome) outcome->path.continues = std::move(continues);
  return outcome;
}

std::expected<RunOutcome, ResumeError> UserGraph::resume(
    graph::RunId thread_id, runtime::UpdateMap update, Decisions decisions,
    std::optional<std::string> checkpoint_id, Listener listener,
    std::shared_ptr<const CancelToken> cancel) const {
  auto lease = hold(thread_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto from = checkpoint(thread_id, checkpoint_id);
  if (!from) return std::unexpected(std::move(from.error()));
  // The handover carries a copy of the resume's update, taken before any decision is added, down
  // to subgraph nodes.
  Handover handover{update, {}, {}};
  if (!decisions.empty()) {
    // Decisions need a checkpoint to apply to, so a thread without one fails with no_checkpoint.
    if (!*from) return std::unexpected(runtime::RuntimeError::no_checkpoint(thread_id));
    const graph::GraphState& state = (*from)->state;
    // When the waiting node is a subgraph, its decisions are not applied here; they travel in the
    // handover to the child that is resumed.
    if (subgraphs_.contains(state.current_node)) {
      handover.decisions = std::move(decisions);
      handover.decided_at = state.current_node;
    } else {
      // The calls the person was shown: those the node's first waiting task
      // asked about (several Sends to the node may wait in one step).
      json::Object shown = state.channels;
      const std::string book = agents::agent_channel(state.current_node);
      if (const runtime::Suspension* waiting =
              (*from)->suspension ? &*(*from)->suspension : nullptr) {
        // In this copy, the agent's book channel is replaced by what the suspension waits for, so
        // the decisions are checked against the calls that were shown.
        if (const json::Value* asked = waiting->waiting_for.find(book)) shown.set(book, *asked);
      }
      auto decided = agents::with_decisions(shown, state.current_node, decisions.by_call,
                                            decisions.approve_tools);
      // Refused decisions are returned as RefusedDecisions, not as a runtime error, and nothing
      // runs.
      if (!decided) return std::unexpected(RefusedDecisions{std::move(decided.error())});
      // The decided book goes into the update, so the runtime writes it as part of the resume.
      update.set(book, std::move(*decided));
    }
  }
  // A checkpoint still running with no pending step means its step runs again; the first agent to
  // run is told so through step_repeated.
  const bool repeats_step =
      *from && (*from)->state.status == graph::GraphStatus::kRunning && !(*from)->step_pending;
  std::optional<runtime::ThreadPoint> continues;
  if (*from) continues = runtime::ThreadPoint{thread_id, (*from)->id};
  auto outcome = execute(Entry{std::move(listener), repeats_step, std::move(cancel), &handover},
                         **lease, [&](runtime::GraphRuntime& runtime) {
                           return runtime.resume(std::move(thread_id), std::move(update),
                                                 std::move(checkpoint_id));
                         });
  // Errors from the runtime or the store are returned unchanged, as ResumeError.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  outcome->path.continues = std::move(continues);
  return std::move(*outcome);
}

std::expected<std::vector<runtime::CheckpointSummary>, runtime::RuntimeError> UserGraph::history(
    const graph::RunId& thread_id) const {
  // History is read straight from the store without taking the lease; a store failure becomes a
  // checkpoint_store error.
  auto history = store_->history(thread_id);
  if (!history) return std::unexpected(runtime::RuntimeError::checkpoint_store(history.error()));
  return std::move(*history);
}

std::expected<runtime::Checkpoint, runtime::RuntimeError> UserGraph::state(
    const graph::RunId& thread_id, const std::optional<std::string>& checkpoint_id) const {
  auto found = checkpoint(thread_id, checkpoint_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // A found checkpoint is returned. When none is found the error is checkpoint_not_found if an id
  // was asked for, else no_checkpoint.
  if (*found) return std::move(**found);
  if (checkpoint_id) {
    return std::unexpected(runtime::RuntimeError::checkpoint_not_found(*checkpoint_id, thread_id));
  }
  return std::unexpected(runtime::RuntimeError::no_checkpoint(thread_id));
}

std::expected<graph::GraphState, runtime::RuntimeError> UserGraph::update_state(
    graph::RunId thread_id, runtime::UpdateMap update, std::optional<graph::NodeId> as_node) const {
  auto lease = hold(thread_id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  // No node handlers are given, because this runtime only writes state under the thread's lease.
  runtime::GraphRuntime runtime(definition_, {}, conditions_,
                                std::make_shared<runtime::LeasedCheckpointer>(store_, **lease),
                                runtime_options());
  return runtime.update_state(std::move(thread_id), std::move(update), std::move(as_node));
}

std::expected<void, runtime::RuntimeError> UserGraph::delete_thread(
    const graph::RunId& thread_id) const {
  // The thread is erased without taking its lease.
  auto erased = store_->erase(thread_id);
  if (!erased) return std::unexpected(runtime::RuntimeError::checkpoint_store(erased.error()));
  return {};
}

std::expected<std::unique_ptr<runtime::ThreadLease>, runtime::RuntimeError> UserGraph::hold(
    const graph::RunId& thread_id) const {
  // A lease the store refuses, for example one already held by another worker, comes back as a
  // checkpoint_store error.
  auto lease = store_->lease(thread_id);
  if (!lease) return std::unexpected(runtime::RuntimeError::checkpoint_store(lease.error()));
  return std::move(*lease);
}

namespace {

// What stops a child run: a token cancelled with the parent run's caller's,
// the origin of the child's tokens as of the parent's, and, while forward
// lives, with the task that runs the child (the parent's stop, a failing
// sibling). It keeps the caller's token for as long as the child's tokens
// need it, which may be after the task has ended.
struct ChildStop {
  std::shared_ptr<const CancelToken> token;
  std::optional<CancelToken::Registration> forward;
};

ChildStop child_stop(std::shared_ptr<const CancelToken> caller) {
  struct Held {
    explicit Held(std::shared_ptr<const CancelToken> given)
        : caller(std::move(given)), token(caller.get()) {}
    std::shared_ptr<const CancelToken> caller;
    CancelToken token;
  };
  auto held = std::make_shared<Held>(std::move(caller));
  // The child token is an alias into the shared Held, so the caller's token stays alive for as
  // long as anyone holds the child token.
  ChildStop stop{std::shared_ptr<const CancelToken>(held, &held->token), std::nullopt};
  // When this runs inside a task that has its own token, cancelling that task also cancels the
  // child, for as long as forward is kept.
  if (const CancelToken* task = current_cancel_token()) {
    stop.forward.emplace(task->on_cancel([held] { held->token.cancel(); }));
  }
  return stop;
}

// A piece of a model's reply as the run's transient "token" activity.
void report_token(std::uint64_t model_call, std::string_view text) {
  runtime::report_activity(
      "token", json::Object{{"modelCall", model_call}, {"text", std::string(text)}}, true);
}

}  // namespace

// The run stops as soon as its lease is found lost, and fails with that
// (a run its caller cancelled is cancelled all the same); its children stop
// with it.
std::expected<RunOutcome, runtime::RuntimeError> UserGraph::execute(
    Entry entry, runtime::ThreadLease& lease,
    const std::function<
        std::expected<runtime::RunEnd, runtime::RuntimeError>(runtime::GraphRuntime&)>& go) const {
  const std::shared_ptr<const CancelToken> caller = std::move(entry.cancel);
  // Each run gets a new token built on the caller's, which is also cancelled when the lease is
  // found lost.
  auto stop = std::make_shared<CancelToken>(caller.get());
  const CancelToken::Registration stop_when_lost =
      lease.lost().on_cancel([&stop = *stop] { stop.cancel(); });
  entry.cancel = stop;
  // The run is synchronous, so what it notes can live on this stack.
  std::atomic<bool> step_repeated = entry.repeats_step;  // told to the first node that runs
  InnerRuns inner_runs;
  using Work = std::function<runtime::NodeOutput(graph::GraphState)>;
  // Work is chosen in this order: subgraph, then registered handler, then agent. A node with none
  // of these gets no work and is not registered.
  auto work_of = [&](const graph::NodeDefinition& node) -> Work {
    const graph::NodeId& id = node.id;
    if (auto child = subgraphs_.find(id); child != subgraphs_.end()) {
      return [this, &node, &child = child->second, &entry, &step_repeated,
              &inner_runs](graph::GraphState state) {
        // Cleared so that an agent running after this node is not told the step repeats.
        step_repeated = false;
        return run_subgraph(node, child, state, entry, inner_runs);
      };
    }
    if (runtime::NodeHandler handler = nodes_.resolve(id)) {
      return [handler, &step_repeated](graph::GraphState state) {
        step_repeated = false;
        return (*handler)(std::move(state));
      };
    }
    auto agent = agents_.find(id);
    if (agent == agents_.end()) return nullptr;
    return [agent = agent->second, &step_repeated,
            tokens = entry.listener.tokens](graph::GraphState state) {
      agents::StepContext context{[](agents::AgentEvent event) {
                                    runtime::report_activity(std::move(event.type),
                                                             std::move(event.details));
                                  },
                                  step_repeated.exchange(false)};
      // Model reply pieces are streamed as token activity only when the listener asked for tokens.
      if (tokens) context.on_token = report_token;
      return agent->step(state, context);
    };
  };
  // A new registry is built for each run, because the work closures capture this call's locals by
  // reference; the run is synchronous, so those locals outlive it.
  runtime::InMemoryNodeRegistry nodes;
  for (const graph::NodeDefinition& node : definition_.nodes) {
    auto work = work_of(node);
    if (!work) continue;
    nodes.register_handler(
        node.id, std::make_shared<const std::function<runtime::NodeOutput(graph::GraphState)>>(
                     std::move(work)));
  }
  runtime::GraphRuntime runtime(definition_, std::move(nodes), conditions_,
                                std::make_shared<runtime::LeasedCheckpointer>(store_, lease),
                                runtime_options());
  runtime.set_cancel_token(entry.cancel);
  // The path reader follows the run's events and builds the path returned with the outcome.
  runtime::PathReader path(definition_);
  runtime.event_bus().subscribe(
      std::make_shared<const std::function<void(const runtime::RunEvent&)>>(
          [&path](const runtime::RunEvent& event) { path.read(event); }));
  if (entry.listener.on_event) runtime.event_bus().subscribe(entry.listener.on_event);

  auto end = go(runtime);
  // A failed run whose lease was lost is reported as lease_lost, unless the caller had cancelled;
  // then the runtime's own error stands.
  if (!end && lease.lost().cancelled() && !(caller && caller->cancelled())) {
    return std::unexpected(
        runtime::RuntimeError::checkpoint_store(runtime::StoreError::lease_lost(lease.thread())));
  }
  if (!end) return std::unexpected(std::move(end.error()));
  RunOutcome outcome{std::move(*end), path.take()};
  // The child runs recorded during this run are attached to the steps of its path.
  inner_runs.attach_to(outcome.path);
  return outcome;
}

// A child that stopped short is continued only by a resume: any other run
// of the node starts it afresh, its thread's history kept.
runtime::NodeOutput UserGraph::run_subgraph(const graph::NodeDefinition& node,
                                            const std::shared_ptr<const UserGraph>& child,
                                            const graph::GraphState& state, const Entry& entry,
                                            InnerRuns& made) const {
  const UserGraph& sub = *child;
  // The child thread is the parent thread and node joined by "/", so "thread-1" and node "review"
  // give "thread-1/review".
  graph::RunId thread(state.run_id.str() + "/" + node.id.str());
  const json::Object given = subgraph_input(node, sub.definition_, state.channels);
  const ChildStop stop = child_stop(entry.cancel);
  const Entry inner{entry.listener, false, stop.token};
  auto ended = [&]() -> std::expected<RunOutcome, ResumeError> {
    // Only a resume of the parent, which sets handover, may continue the child, and only when the
    // child's last checkpoint is not completed. Otherwise the child starts afresh on the same
    // thread.
    if (entry.handover) {
      auto last = sub.checkpoint(thread, std::nullopt);
      if (!last) return std::unexpected(std::move(last.error()));
      if (*last && (*last)->state.status != graph::GraphStatus::kCompleted) {
        const Handover& handover = *entry.handover;
        // The resume's update is mapped into child names like the input; the decisions are passed
        // on only if this node is the one they were given for.
        return sub.resume(std::move(thread), subgraph_input(node, sub.definition_, handover.update),
                          handover.decided_at == node.id ? handover.decisions : Decisions{},
                          std::nullopt, inner.listener, inner.cancel);
      }
    }
    // A fresh start takes the child's lease here; a resume takes it inside sub.resume.
    auto lease = sub.hold(thread);
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto outcome = sub.execute(inner, **lease, [&](runtime::GraphRuntime& runtime) {
      return runtime.start(std::move(thread), given);
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*outcome);
  }();
  if (ended) {
    runtime::RunPath path = std::move(ended->path);
    // When the child built on earlier checkpoints, their steps are added from its history. If
    // reading the history fails, the path is kept as it is.
    if (path.continues) {
      if (auto history = sub.history(path.continues->thread)) {
        path = runtime::with_earlier_steps(std::move(path), *history);
      }
    }
    // The definition lives as long as the child graph does: shared, not copied.
    made.add(node.id, std::make_shared<const runtime::InnerRun>(
                          std::shared_ptr<const graph::GraphDefinition>(child, &sub.definition_),
                          std::move(path)));
  }
  runtime::NodeOutput output;
  // Decisions the child's agent refused become this node's error text.
  if (auto* refused = ended ? nullptr : std::get_if<RefusedDecisions>(&ended.error())) {
    output.error = std::move(refused->message);
    return output;
  }
  // Any other failure becomes this node's error, carrying the runtime error's message.
  if (!ended) {
    output.error = std::get<runtime::RuntimeError>(ended.error()).message();
    return output;
  }
  switch (ended->state.status) {
    case graph::GraphStatus::kSuspended:
      // A suspended child suspends this node with the same reason and waiting-for, so a later
      // resume of the parent reaches the child through the handover.
      output.interrupt =
          runtime::Interrupt{ended->suspension->reason, std::move(ended->suspension->waiting_for)};
      break;
    case graph::GraphStatus::kFailed:
      output.error = std::move(ended->failure->error);
      output.trace = std::move(ended->failure->trace);
      break;
    default:
      // Every other status maps the child's final channels back into this graph through
      // subgraph_output.
      output.update = subgraph_output(node, definition_, reducers_, given, ended->state.channels);
  }
  return output;
}

void UserGraph::InnerRuns::add(const graph::NodeId& node,
                               std::shared_ptr<const runtime::InnerRun> run) {
  // Locked because subgraph nodes may run concurrently and add here at the same time.
  const MutexLock lock(mutex_);
  runs_[node].push_back(std::move(run));
}

// Walks the path's steps in order and hands out each node's recorded child runs in the order they
// were added. A step uses failed_attempts + runs entries and is given the last one it used.
// Example: with 3 runs recorded, a step with 1 failed attempt and 1 run takes entries 1–2 and gets
// the second; the node's next step, with 1 run, gets the third.
void UserGraph::InnerRuns::attach_to(runtime::RunPath& path) {
  const MutexLock lock(mutex_);
  std::map<graph::NodeId, std::size_t> used;
  for (runtime::PathStep& step : path.steps) {
    auto runs = runs_.find(step.node);
    if (runs == runs_.end()) continue;
    std::size_t& next = used[step.node];
    // Once a node's runs are used up, its later steps get no inner run.
    if (next >= runs->second.size()) continue;
    next = std::min<std::size_t>(next + step.failed_attempts + step.runs, runs->second.size());
    step.inner = runs->second[next - 1];
  }
}

std::expected<std::optional<runtime::Checkpoint>, runtime::RuntimeError> UserGraph::checkpoint(
    const graph::RunId& thread_id, const std::optional<std::string>& checkpoint_id) const {
  // With an id, that checkpoint is looked up; otherwise the latest. Finding none is an empty
  // optional here, not an error.
  auto found = checkpoint_id ? store_->find(thread_id, *checkpoint_id) : store_->latest(thread_id);
  if (!found) return std::unexpected(runtime::RuntimeError::checkpoint_store(found.error()));
  return std::move(*found);
}

// User graphs run tasks at once, check channel types and merge through the
// reducers bound to them.
runtime::RuntimeOptions UserGraph::runtime_options() const {
  return runtime::RuntimeOptions{.concurrent = true, .check_types = true, .reducers = reducers_};
}

// Thread ids are random store names beginning with "thread-".
std::string new_thread_id() { return store::random_name("thread-"); }

// Calls a handler once outside any graph, on a fixed state: run "run-component", graph and node
// "component", status running, step 0.
runtime::NodeOutput run_once(const runtime::NodeHandler& handler, json::Object channels) {
  return (*handler)(graph::GraphState{graph::RunId("run-component"), graph::GraphId("component"),
                                      graph::NodeId("component"), graph::GraphStatus::kRunning,
                                      std::move(channels), 0, std::nullopt, "0", "0"});
}

namespace {

// Returned when a node binding is neither a callable, a component object nor an agent object.
constexpr std::string_view kBindingForms =
    "a binding is a Python callable, {\"component\": kind, \"params\": {...}} or "
    "{\"agent\": ...}";

// The first key of the object that is not one of known, as a problem.
std::optional<std::string> unknown_key(const json::Object& object,
                                       std::initializer_list<std::string_view> known) {
  // Reports the first unknown key in the object's iteration order, not all of them.
  for (const auto& [key, value] : object) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return "unknown key " + quoted(key);
    }
  }
  return std::nullopt;
}

std::expected<runtime::NodeHandler, std::string> build_component_of(const json::Object& binding) {
  // find cannot return null here, because build_component calls this only when "component" is
  // present.
  const std::string* kind = binding.find("component")->if_string();
  if (kind == nullptr) return std::unexpected(std::string("\"component\" must name a kind"));
  if (auto unknown = unknown_key(binding, {"component", "params"})) {
    return std::unexpected(*unknown + " in a component binding");
  }
  const json::Value* params = binding.find("params");
  // Without "params", the component is built from JSON null.
  auto handler =
      components::ComponentRegistry::build_handler(*kind, params ? *params : json::Value());
  if (!handler) {
    return std::unexpected("component " + quoted(*kind) + ": " + handler.error().message());
  }
  return std::move(*handler);
}

std::expected<runtime::NodeHandler, std::string> build_component(const json::Value& binding) {
  const json::Object* object = binding.if_object();
  // Any other value, including an object without "component", gets the message listing the binding
  // forms.
  if (object != nullptr && object->contains("component")) return build_component_of(*object);
  return std::unexpected(std::string(kBindingForms));
}

// Declares the channel an agent keeps its conversation in as a list with
// the "append" reducer, unless the graph declares it so already; a problem
// when the graph declares it otherwise or binds a reducer of its own to it.
std::optional<std::string> hold_conversation(graph::GraphDefinition& definition,
                                             const std::string& channel,
                                             const runtime::Reducers& bound) {
  // try_emplace inserts only when the channel is absent; an existing declaration is kept, and an
  // added one stays even when a problem is reported.
  auto [declared, added] = definition.channels.try_emplace(
      channel, graph::ChannelDefinition{"list", graph::ChannelReducer::kAppend, std::nullopt});
  // Acceptable only when no reducer is bound to the channel and it is new or already appends. For
  // example, a channel declared with another reducer gives the problem below.
  if (!bound.contains(channel) &&
      (added || declared->second.reducer == graph::ChannelReducer::kAppend)) {
    return std::nullopt;
  }
  return "channel " + quoted(channel) +
         " holds the agent's conversation: its reducer must be \"append\"";
}

std::expected<runtime::EdgeCondition, std::string> build_condition(const json::Value& binding) {
  constexpr std::string_view kForm =
      "a condition is a Python callable or {\"channel\": name, \"equals\": value}";
  const json::Object* object = binding.if_object();
  const json::Value* channel = object ? object->find("channel") : nullptr;
  const json::Value* expected = object ? object->find("equals") : nullptr;
  // The form must have a string "channel" and an "equals" value, and no other key.
  if (channel == nullptr || !channel->is_string() || expected == nullptr ||
      unknown_key(*object, {"channel", "equals"})) {
    return std::unexpected(std::string(kForm));
  }
  return std::make_shared<const std::function<runtime::Route(const graph::GraphState&)>>(
      [channel = channel->as_string(),
       expected = *expected](const graph::GraphState& state) -> runtime::Route {
        const json::Value* value = state.channels.find(channel);
        // A channel the state lacks matches only when equals is null, so
        // {"channel":"route","equals":null} is true on a state without "route".
        return value ? *value == expected : expected.is_null();
      });
}

}  // namespace

}  // namespace quennal::engine
