#include "graph-runtime/runtime.h"

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <utility>

#include "base/excerpt.h"
#include "graph-runtime/activity.h"
#include "graph-runtime/channels.h"
#include "graph-runtime/node_trace.h"

namespace quennal::runtime {

using graph::GraphStatus;

namespace {

// A random number in [0, 1] for the jitter of waits between attempts.
double jitter() {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

// An outside text in an error, cut past a bounded length.
std::string cut(std::string_view text) {
  constexpr std::size_t kShown = 100;
  if (text.size() <= kShown) return std::string(text);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

// Where a node's output asks to go instead of its edges: its jump's nodes,
// then its Sends.
std::optional<std::vector<Task>> jump_of(NodeOutput& output) {
  if (!output.goto_nodes && output.sends.empty()) return std::nullopt;
  std::vector<Task> tasks;
  for (NodeId& node : output.goto_nodes.value_or(std::vector<NodeId>{})) {
    tasks.push_back(Task{std::move(node), std::nullopt});
  }
  std::move(output.sends.begin(), output.sends.end(), std::back_inserter(tasks));
  return tasks;
}

// The step that runs the node alone.
Superstep alone(const NodeId& node) { return Superstep{{Task{node, std::nullopt}}, {}, {}}; }

// Whether each of the step's tasks, by index, has finished.
std::vector<bool> finished_tasks(const Superstep& step) {
  std::vector<bool> finished(step.tasks.size(), false);
  for (const FinishedTask& task : step.finished) {
    if (task.index < finished.size()) finished[task.index] = true;
  }
  return finished;
}

// The nodes of the step's finished tasks, in task order: those whose updates
// the step's end merges.
std::vector<NodeId> writers_of(const Superstep& step) {
  std::vector<std::size_t> indexes;
  for (const FinishedTask& task : step.finished) indexes.push_back(task.index);
  std::ranges::sort(indexes);
  std::vector<NodeId> writers;
  for (const std::size_t i : indexes) writers.push_back(step.tasks[i].node);
  return writers;
}

// The indexes of the step's tasks that have not finished, in task order.
std::vector<std::size_t> unfinished(const Superstep& step) {
  const std::vector<bool> finished = finished_tasks(step);
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < step.tasks.size(); ++i) {
    if (!finished[i]) indexes.push_back(i);
  }
  return indexes;
}

// The step an update written as node finishes. When the thread stopped in a
// step of several (a failure, an interrupt, a stop), the work its tasks
// finished stays: the update finishes the first unfinished task of node, or,
// when node has none there, joins the finished ones as one more task in place
// of every unfinished one. Otherwise it is a step of node alone.
Superstep written_as(std::optional<Superstep> stopped, const NodeId& node, UpdateMap update) {
  FinishedTask written{0, std::move(update), std::nullopt};
  if (!stopped) return Superstep{{Task{node, std::nullopt}}, std::nullopt, {std::move(written)}};
  for (const std::size_t i : unfinished(*stopped)) {
    if (stopped->tasks[i].node != node) continue;
    written.index = i;
    stopped->finished.push_back(std::move(written));
    return std::move(*stopped);
  }
  Superstep step{{}, std::move(stopped->join_at), {}};
  std::ranges::sort(stopped->finished, {}, &FinishedTask::index);
  for (FinishedTask& task : stopped->finished) {
    step.tasks.push_back(std::move(stopped->tasks[task.index]));
    task.index = step.tasks.size() - 1;
    step.finished.push_back(std::move(task));
  }
  written.index = step.tasks.size();
  step.tasks.push_back(Task{node, std::nullopt});
  step.finished.push_back(std::move(written));
  return step;
}

Failure failure_of(NodeOutput& output) {
  return Failure{std::move(*output.error), std::move(output.trace)};
}

// Why a run's control stopped it: its caller cancelled it, or it was asked
// to stop (Ctrl-C, a thread of the run that failed).
RuntimeError stop_error(const RunControl& control, const RunId& run) {
  return control.cancelled_by_caller() ? RuntimeError::cancelled(run) : RuntimeError::stopped(run);
}

// Whether the calling thread's task must give up: its run stopped, or a task
// running beside it failed for good (which ends the step's waits).
bool task_stopped(const RunControl& control) {
  const CancelToken* current = current_cancel_token();
  return control.stopped() || (current != nullptr && current->cancelled());
}

}  // namespace

std::string now_string() { return timestamp_string(std::chrono::system_clock::now()); }

std::string timestamp_string(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < since_epoch.zero()) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

RuntimeError RuntimeError::node_not_declared(const NodeId& node) {
  return {Kind::kNodeNotDeclared,
          "node '" + escaped_excerpt(node.str()) + "' is not declared in graph"};
}

RuntimeError RuntimeError::no_handler(const NodeId& node) {
  return {Kind::kNoHandler, "no node handler registered for '" + node.str() + "'"};
}

RuntimeError RuntimeError::no_checkpoint(const RunId& run) {
  return {Kind::kNoCheckpoint, "no checkpoint found for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::checkpoint_not_found(std::string_view checkpoint_id, const RunId& run) {
  return {Kind::kCheckpointNotFound,
          "checkpoint '" + std::string(checkpoint_id) + "' not found for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::recursion_limit_exceeded(const RunId& run) {
  return {Kind::kRecursionLimitExceeded, "recursion limit exceeded for run '" + run.str() + "'"};
}

RuntimeError RuntimeError::run_completed(const RunId& run) {
  return {Kind::kRunCompleted, "run '" + run.str() + "' is completed and cannot be resumed"};
}

RuntimeError RuntimeError::cancelled(const RunId& run) {
  return {Kind::kCancelled, "run '" + run.str() + "' was cancelled"};
}

RuntimeError RuntimeError::unknown_route(std::string_view condition, const NodeId& from,
                                         std::string_view chosen, std::vector<NodeId> targets) {
  std::string listed;
  for (const NodeId& target : targets) {
    listed += (listed.empty() ? "'" : ", '") + target.str() + "'";
  }
  return {Kind::kUnknownRoute, "condition '" + std::string(condition) + "' at node '" + from.str() +
                                   "' chose '" + cut(chosen) +
                                   "', which none of its edges leads to (they lead to " + listed +
                                   ", or \"end\")"};
}

RuntimeError RuntimeError::stopped(const RunId& run) {
  return {Kind::kStopped, "run '" + run.str() + "' was stopped"};
}

RuntimeError RuntimeError::unknown_channel(std::string_view channel, const RunId& thread) {
  return {Kind::kInvalidUpdate, "channel '" + escaped_excerpt(channel) +
                                    "' is neither declared in graph nor held by thread '" +
                                    thread.str() + "'"};
}

RuntimeError RuntimeError::mistyped(std::string message) {
  return {Kind::kInvalidUpdate, std::move(message)};
}

RuntimeError RuntimeError::checkpoint_store(StoreError error) {
  const Kind kind = [&] {
    switch (error.kind()) {
      case StoreError::Kind::kConflict: return Kind::kCheckpointConflict;
      case StoreError::Kind::kBusy: return Kind::kThreadBusy;
      case StoreError::Kind::kInvalid: return Kind::kCheckpointInvalid;
      case StoreError::Kind::kUnavailable: break;
    }
    return Kind::kCheckpointStore;
  }();
  return {kind, std::string(error.message())};
}

GraphRuntime::GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry registry,
                           InMemoryConditionRegistry conditions,
                           std::shared_ptr<Checkpointer> checkpointer, RuntimeOptions options)
    : definition_(std::move(definition)),
      recursion_limit_(definition_.recursion_limit.value_or(kDefaultRecursionLimit)),
      options_(options),
      registry_(std::move(registry)),
      conditions_(std::move(conditions)),
      checkpointer_(checkpointer ? std::move(checkpointer)
                                 : std::make_shared<InMemoryCheckpointer>()) {
  for (const graph::NodeDefinition& node : definition_.nodes) {
    node_index_.insert_or_assign(node.id, node);
  }
  for (const graph::EdgeDefinition& edge : definition_.edges) {
    outgoing_[edge.from].push_back(&edge);
  }
}

std::expected<RunEnd, RuntimeError> GraphRuntime::start(RunId run_id, UpdateMap input) {
  const CancelScope scope(cancel_.get());
  if (auto checked = check_types(input); !checked) return std::unexpected(checked.error());
  auto previous = latest(run_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  if (!*previous) {  // the numbers of an erased thread are not given out again
    auto first = checkpointer_->first_number(run_id);
    if (!first) return std::unexpected(RuntimeError::checkpoint_store(std::move(first.error())));
    for (std::uint64_t counter = checkpoint_counter_.load();
         counter < *first && !checkpoint_counter_.compare_exchange_weak(counter, *first);) {
    }
  }
  std::string now = now_string();
  GraphState state{
      .run_id = std::move(run_id),
      .graph_id = definition_.id,
      .current_node = definition_.entry_node_id,
      .status = GraphStatus::kRunning,
      .channels = build_initial_channels(definition_.channels, std::move(input)),
      .step = 0,
      // The checkpoint the run's first one follows in the thread's history.
      .checkpoint_id = *previous ? std::optional((*previous)->id) : std::nullopt,
      .created_at = now,
      .updated_at = std::move(now),
  };
  Step saved = persist_checkpoint(std::move(state));
  if (!saved) return saved;
  Superstep first = alone(saved->state.current_node);
  return run_loop(std::move(*saved), std::move(first));
}

// A human gate of the step that waited goes on with the update; once every
// task of the step is done, the run moves past it.
std::expected<RunEnd, RuntimeError> GraphRuntime::resume(RunId thread, UpdateMap update,
                                                         std::optional<std::string> checkpoint_id) {
  const CancelScope scope(cancel_.get());  // the conditions past a gate see it too
  if (auto checked = check_types(update); !checked) return std::unexpected(checked.error());
  auto newest = latest_checkpoint(thread);
  if (!newest) return std::unexpected(std::move(newest.error()));
  std::string follows = newest->id;
  auto from = !checkpoint_id || *checkpoint_id == newest->id
                  ? std::move(newest)
                  : find_checkpoint(thread, *checkpoint_id);
  if (!from) return std::unexpected(std::move(from.error()));

  GraphState state = std::move(from->state);
  Checkpoint record{.parent = std::move(from->id)};
  if (state.status == GraphStatus::kCompleted) {
    return std::unexpected(RuntimeError::run_completed(thread));
  }
  Superstep step = from->superstep ? std::move(*from->superstep) : alone(state.current_node);
  if (auto declared = check_declared(step); !declared) return std::unexpected(declared.error());
  if (state.status == GraphStatus::kSuspended) {
    const std::vector<bool> finished = finished_tasks(step);
    for (std::size_t i = 0; i < step.tasks.size(); ++i) {
      auto node = node_index_.find(step.tasks[i].node);
      if (finished[i] || node == node_index_.end() ||
          node->second.type != graph::NodeType::kHumanGate) {
        continue;
      }
      emit(NodeCompleted{state.run_id, node->first, update, now_string()});
      step.finished.push_back(FinishedTask{i, {}, std::nullopt});
    }
  }
  merge_update(definition_.channels, state, std::move(update), options_.reducers);
  state.status = GraphStatus::kRunning;
  state.updated_at = now_string();
  state.checkpoint_id = std::move(follows);
  if (step.finished.size() == step.tasks.size()) {
    // A gate's checkpoint names it already; what goes on past it is the update.
    record.writers = writers_of(step);
    std::erase_if(record.writers, [this](const NodeId& node) {
      return node_index_.at(node).type == graph::NodeType::kHumanGate;
    });
    auto next = advance(state, std::move(step));
    if (!next) return std::unexpected(std::move(next.error()));
    step = std::move(*next);
  }
  Step saved = persist_checkpoint(std::move(state), &step, std::move(record));
  if (!saved) return saved;
  return run_loop(std::move(*saved), std::move(step));
}

// A node given as the writer finishes a step of its own; the checkpoint's
// parent is the latest, as for any step.
std::expected<GraphState, RuntimeError> GraphRuntime::update_state(RunId thread, UpdateMap update,
                                                                   std::optional<NodeId> as_node) {
  if (as_node && !node_index_.contains(*as_node)) {
    return std::unexpected(RuntimeError::node_not_declared(*as_node));
  }
  if (auto checked = check_types(update); !checked) return std::unexpected(checked.error());
  auto latest = latest_checkpoint(thread);
  if (!latest) return std::unexpected(std::move(latest.error()));
  GraphState state = std::move(latest->state);
  for (const auto& [name, value] : update) {
    if (!definition_.channels.contains(name) && !state.channels.contains(name)) {
      return std::unexpected(RuntimeError::unknown_channel(name, thread));
    }
  }
  state.updated_at = now_string();
  const auto saved_state = [](Step saved) -> std::expected<GraphState, RuntimeError> {
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::move(saved->state);
  };
  if (!as_node) {
    merge_update(definition_.channels, state, std::move(update), options_.reducers);
    Checkpoint record{.suspension = std::move(latest->suspension),
                      .failure = std::move(latest->failure),
                      .step_pending = latest->step_pending};
    const Superstep* step = latest->superstep ? &*latest->superstep : nullptr;
    return saved_state(persist_checkpoint(std::move(state), step, std::move(record)));
  }
  const CancelScope scope(cancel_.get());  // the conditions it asks see it
  state.status = GraphStatus::kRunning;
  Superstep step = written_as(std::move(latest->superstep), *as_node, std::move(update));
  Checkpoint record{.writers = {*as_node}, .step_pending = true};
  if (step.finished.size() < step.tasks.size()) {
    // Tasks the stopped step began are still owed: a resume runs them.
    record.step_pending = false;
    state.current_node = step.tasks[unfinished(step).front()].node;
    return saved_state(persist_checkpoint(std::move(state), &step, std::move(record)));
  }
  auto next = advance(state, std::move(step));
  if (!next) return std::unexpected(std::move(next.error()));
  return saved_state(persist_checkpoint(std::move(state), &*next, std::move(record)));
}

std::expected<Checkpoint, RuntimeError> GraphRuntime::latest_checkpoint(const RunId& run_id) const {
  auto found = latest(run_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(RuntimeError::no_checkpoint(run_id));
  return std::move(**found);
}

std::expected<Checkpoint, RuntimeError> GraphRuntime::find_checkpoint(
    const RunId& run_id, std::string_view checkpoint_id) const {
  auto found = checkpointer_->find(run_id, checkpoint_id);
  if (!found) return std::unexpected(RuntimeError::checkpoint_store(std::move(found.error())));
  if (!*found) return std::unexpected(RuntimeError::checkpoint_not_found(checkpoint_id, run_id));
  return std::move(**found);
}

std::expected<std::optional<Checkpoint>, RuntimeError> GraphRuntime::latest(
    const RunId& thread) const {
  auto found = checkpointer_->latest(thread);
  if (!found) return std::unexpected(RuntimeError::checkpoint_store(std::move(found.error())));
  return std::move(*found);
}

GraphRuntime::Step GraphRuntime::run_loop(RunEnd saved, Superstep next) {
  const auto control = std::make_shared<RunControl>(options_.backoff_budget, cancel_);
  const CancelScope scope(&control->token());
  while (saved.state.status == GraphStatus::kRunning) {
    if (control->stopped()) return std::unexpected(stop_error(*control, saved.state.run_id));
    Step stepped = options_.concurrent ? run_superstep(*control, std::move(saved.state), next)
                                       : execute_node(*control, std::move(saved.state));
    if (!stepped) return stepped;
    saved = std::move(*stepped);
  }
  if (saved.state.status == GraphStatus::kCompleted) {
    emit(RunCompleted{saved.state.run_id, now_string()});
  }
  return saved;
}

// One step: the node at state.current_node, with its retries, and the choice
// of what runs next.
GraphRuntime::Step GraphRuntime::execute_node(RunControl& control, GraphState state) {
  const NodeId id = state.current_node;
  auto indexed = node_index_.find(id);
  if (indexed == node_index_.end()) return std::unexpected(RuntimeError::node_not_declared(id));
  const graph::NodeDefinition& node = indexed->second;
  if (auto counted = consume_step(state.run_id); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  const TaskPlace place{state.step + 1, 0};
  emit(NodeStarted{state.run_id, id, now_string(), place});
  if (node.type == graph::NodeType::kHumanGate) {
    return suspend(std::move(state), id, Interrupt{"human-gate", {}});
  }

  Output output = attempt(
      node, state, nullptr, place, [this](RunEvent event) { emit(std::move(event)); }, control);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->error) {
    ++state.step;
    return fail(std::move(state), id, failure_of(*output));
  }
  if (output->interrupt) {
    merge_update(definition_.channels, state, output->interrupt->payload, options_.reducers);
    ++state.step;
    return suspend(std::move(state), id, std::move(*output->interrupt));
  }
  return complete_step(std::move(state), node, std::move(*output));
}

// The node succeeded: merge its update, then move on by fan-out, goto or edges.
GraphRuntime::Step GraphRuntime::complete_step(GraphState state, const graph::NodeDefinition& node,
                                               NodeOutput output) {
  merge_update(definition_.channels, state, output.update, options_.reducers);
  emit(NodeCompleted{state.run_id, node.id, std::move(output.update), now_string(),
                     TaskPlace{state.step + 1, 0}});
  ++state.step;
  state.updated_at = now_string();

  std::optional<NodeId> next;
  if (node.fan_out) {
    run_branches(*node.fan_out, state);
    next = node.fan_out->join_at;
  } else if (output.goto_nodes) {
    if (!output.goto_nodes->empty()) next = std::move(output.goto_nodes->front());
  } else {
    auto chosen = chosen_edges(node.id, state);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!chosen->empty()) next = std::move(chosen->front());
  }
  if (cancel_->cancelled()) return std::unexpected(RuntimeError::cancelled(state.run_id));
  if (next) state.current_node = std::move(*next);
  else state.status = GraphStatus::kCompleted;
  return persist_checkpoint(std::move(state), nullptr, Checkpoint{.writers = {node.id}});
}

// Branches run one after another, each seeing the updates before it. Their
// errors, interrupts and jumps are ignored; a branch without a handler is
// skipped after its NodeStarted.
void GraphRuntime::run_branches(const graph::FanOut& fan_out, GraphState& state) {
  const TaskPlace place{state.step, 0};
  for (const NodeId& branch : fan_out.parallel_to) {
    emit(NodeStarted{state.run_id, branch, now_string(), place});
    NodeHandler handler = registry_.resolve(branch);
    if (!handler) continue;
    const NodeTrace trace(state.run_id, branch, 1, 1);
    const SentInputScope sent(nullptr);
    NodeOutput output = (*handler)(state);
    trace.finish(output);
    merge_update(definition_.channels, state, output.update, options_.reducers);
    emit(NodeCompleted{state.run_id, branch, std::move(output.update), now_string(), place});
  }
}

// One step in steps: every task not yet finished runs, at once when there
// are several, on the state as it was when the step began.
GraphRuntime::Step GraphRuntime::run_superstep(RunControl& control, GraphState state,
                                               Superstep& step) {
  if (auto declared = check_declared(step); !declared) return std::unexpected(declared.error());
  if (auto counted = consume_step(state.run_id); !counted) {
    return std::unexpected(std::move(counted.error()));
  }
  const std::vector<std::size_t> todo = unfinished(step);
  std::vector<Output> outcomes(step.tasks.size(),
                               std::unexpected(RuntimeError::stopped(state.run_id)));
  // A task that fails for good fails the step, whatever the tasks after it
  // do: their waits (a model's stream) end at once, and a resume runs them
  // again. Tasks before it go on, as the lowest failing one names the error.
  // Shared: a task given up once the run stopped keeps its token.
  auto stops = std::make_shared<std::deque<CancelToken>>();
  for (std::size_t k = 0; k < todo.size(); ++k) stops->emplace_back(&control.token());
  auto work = [&](std::size_t k, const Emit& emit) {
    if ((*stops)[k].cancelled()) return;  // an earlier task failed before this one began
    const std::size_t i = todo[k];
    const CancelScope scope(&(*stops)[k]);
    outcomes[i] = run_task(control, state, step.tasks[i],
                           TaskPlace{state.step + 1, static_cast<std::uint32_t>(i)}, emit);
    if (!outcomes[i] || !outcomes[i]->error) return;
    for (std::size_t later = k + 1; later < todo.size(); ++later) (*stops)[later].cancel();
  };
  const Emit deliver = [this](RunEvent event) { emit(std::move(event)); };
  try {
    if (todo.size() == 1) work(0, deliver);
    else run_at_once(todo.size(), options_.max_parallel, control, work, deliver, stops);
  } catch (const GivenUp&) {
    throw;  // this thread works for a run that gave it up: it touches nothing more
  } catch (...) {
    keep_finished(std::move(state), step, outcomes);
    throw;
  }
  if (control.stopped()) {
    RuntimeError stopped = stop_error(control, state.run_id);
    keep_finished(std::move(state), step, outcomes);
    return std::unexpected(std::move(stopped));
  }
  for (std::size_t k = 0; k < todo.size(); ++k) {
    Output& outcome = outcomes[todo[k]];
    if (!outcome && !(*stops)[k].cancelled()) return std::unexpected(std::move(outcome.error()));
  }
  return end_superstep(std::move(state), step, std::move(outcomes));
}

// The task's NodeStarted, its attempts, and its NodeCompleted when it did its
// work; a human gate yields its interrupt at once.
GraphRuntime::Output GraphRuntime::run_task(RunControl& control, const GraphState& state,
                                            const Task& task, TaskPlace place,
                                            const Emit& emit) const {
  const graph::NodeDefinition& node = node_index_.at(task.node);
  emit(NodeStarted{state.run_id, task.node, now_string(), place});
  if (node.type == graph::NodeType::kHumanGate) {
    return NodeOutput{.interrupt = Interrupt{"human-gate", {}}};
  }
  Output output;
  if (task.input) {
    GraphState seen = state;
    for (const auto& [name, value] : *task.input) seen.channels.set(name, value);
    output = attempt(node, seen, &*task.input, place, emit, control);
  } else {
    output = attempt(node, state, nullptr, place, emit, control);
  }
  if (output && !output->error && !output->interrupt) {
    emit(NodeCompleted{state.run_id, task.node, output->update, now_string(), place});
  }
  return output;
}

// The run stopped in the middle of the step: the work of the tasks that
// finished first is saved as the step's, so that a resume runs only the rest.
// The thread's latest checkpoint stays as it was when none finished, or when
// the store fails (the stop is what the caller hears of).
void GraphRuntime::keep_finished(GraphState state, Superstep& step, std::vector<Output>& outcomes) {
  Checkpoint record;
  for (const std::size_t i : unfinished(step)) {
    if (!outcomes[i] || outcomes[i]->error || outcomes[i]->interrupt) continue;
    record.writers.push_back(step.tasks[i].node);
    step.finished.push_back(FinishedTask{i, std::move(outcomes[i]->update), jump_of(*outcomes[i])});
  }
  if (record.writers.empty()) return;
  state.updated_at = now_string();
  const CancelScope unstopped(nullptr);  // the save must not end with the run it saves
  (void)persist_checkpoint(std::move(state), &step, std::move(record));
}

// Records what the tasks did and ends the step: failed when one failed for
// good, suspended when one was interrupted (the others' work kept for the
// resume), else on to the next step.
GraphRuntime::Step GraphRuntime::end_superstep(GraphState state, Superstep& step,
                                               std::vector<Output> outcomes) {
  std::optional<std::size_t> failed;
  std::vector<std::size_t> interrupted;
  bool ran = false;
  const std::vector<bool> finished_before = finished_tasks(step);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i] || finished_before[i]) continue;
    NodeOutput& output = *outcomes[i];
    ran = ran || node_index_.at(step.tasks[i].node).type != graph::NodeType::kHumanGate;
    if (output.error) {
      if (!failed) failed = i;
    } else if (output.interrupt) {
      interrupted.push_back(i);
    } else {
      step.finished.push_back(FinishedTask{i, std::move(output.update), jump_of(output)});
    }
  }
  if (ran) ++state.step;
  state.updated_at = now_string();
  if (failed) {
    state.current_node = step.tasks[*failed].node;
    return fail(std::move(state), step.tasks[*failed].node, failure_of(*outcomes[*failed]), &step);
  }
  if (!interrupted.empty()) {
    for (const std::size_t i : interrupted) {
      merge_update(definition_.channels, state, outcomes[i]->interrupt->payload, options_.reducers);
    }
    const NodeId& node = step.tasks[interrupted.front()].node;
    state.current_node = node;
    return suspend(std::move(state), node, std::move(*outcomes[interrupted.front()]->interrupt),
                   &step);
  }
  Checkpoint record{.writers = writers_of(step)};
  auto next = advance(state, std::move(step));
  if (!next) return std::unexpected(std::move(next.error()));
  step = std::move(*next);
  return persist_checkpoint(std::move(state), &step, std::move(record));
}

// Merges the finished tasks' updates in task order and chooses the next
// step: the join, else where each task leads, in task order, a node reached
// twice running once (a Send runs every time); none: the run completes.
std::expected<Superstep, RuntimeError> GraphRuntime::advance(GraphState& state,
                                                             Superstep step) const {
  std::ranges::sort(step.finished, {}, &FinishedTask::index);
  for (FinishedTask& task : step.finished) {
    merge_update(definition_.channels, state, std::move(task.update), options_.reducers);
  }
  Superstep next;
  if (step.join_at) {
    next.tasks.push_back(Task{*step.join_at, std::nullopt});
  } else {
    std::set<NodeId> reached;
    ChosenEdges chosen;
    for (const FinishedTask& task : step.finished) {
      auto tasks = successors(task, step, state, chosen);
      if (!tasks) return std::unexpected(std::move(tasks.error()));
      for (Task& successor : *tasks) {
        if (successor.input || reached.insert(successor.node).second) {
          next.tasks.push_back(std::move(successor));
        }
      }
      const graph::NodeDefinition& node = node_index_.at(step.tasks[task.index].node);
      if (options_.concurrent && node.fan_out && !next.join_at) {
        next.join_at = node.fan_out->join_at;
      }
    }
    if (next.join_at && next.tasks.empty()) next.tasks.push_back(Task{*next.join_at, {}});
  }
  if (next.tasks.empty()) {
    state.status = GraphStatus::kCompleted;
    return next;
  }
  state.current_node = next.tasks.front().node;
  return next;
}

// Where one finished task leads: in steps, a fan-out's branches, else its
// jump, else its edges; one node at a time, only the first of them.
std::expected<std::vector<Task>, RuntimeError> GraphRuntime::successors(const FinishedTask& task,
                                                                        const Superstep& step,
                                                                        const GraphState& state,
                                                                        ChosenEdges& chosen) const {
  const graph::NodeDefinition& node = node_index_.at(step.tasks[task.index].node);
  std::vector<Task> tasks;
  if (options_.concurrent && node.fan_out) {
    for (const NodeId& branch : node.fan_out->parallel_to) tasks.push_back(Task{branch, {}});
    return tasks;
  }
  if (task.jump) {
    tasks = *task.jump;
  } else {
    auto targets = chosen.find(node.id);
    if (targets == chosen.end()) {
      auto edges = chosen_edges(node.id, state);
      if (!edges) return std::unexpected(std::move(edges.error()));
      targets = chosen.emplace(node.id, std::move(*edges)).first;
    }
    for (const NodeId& target : targets->second) tasks.push_back(Task{target, std::nullopt});
  }
  if (!options_.concurrent && tasks.size() > 1) tasks.resize(1);
  return tasks;
}

// Each failed attempt's NodeFailed; in steps, the wait its retry policy asks
// for before the next, when the run's budget for waits still allows it.
GraphRuntime::Output GraphRuntime::attempt(const graph::NodeDefinition& node,
                                           const GraphState& state, const json::Object* sent,
                                           TaskPlace place, const Emit& emit,
                                           RunControl& control) const {
  const std::uint32_t backoff_ms = node.retry_policy ? node.retry_policy->backoff_ms : 0;
  const std::uint32_t attempt_limit = node.retry_policy && node.retry_policy->max_attempts >= 1
                                          ? node.retry_policy->max_attempts
                                          : 1;
  for (std::uint32_t attempt = 1;; ++attempt) {
    NodeHandler handler = registry_.resolve(node.id);
    if (!handler) return std::unexpected(RuntimeError::no_handler(node.id));
    const NodeTrace trace(state.run_id, node.id, attempt, attempt_limit);
    NodeOutput output;
    {
      const ActivityScope activity(state.run_id, node.id, place, emit);
      const SentInputScope sent_scope(sent);
      output = (*handler)(state);
    }
    if (!output.error && options_.check_types) {
      const UpdateMap& merged = output.interrupt ? output.interrupt->payload : output.update;
      output.error = type_mismatch(definition_.channels, merged, options_.reducers);
    }
    trace.finish(output);
    if (task_stopped(control)) return std::unexpected(stop_error(control, state.run_id));
    if (!output.error) return output;
    emit(NodeFailed{state.run_id, node.id, *output.error, now_string(), attempt, place});
    if (attempt >= attempt_limit) return output;
    if (!options_.concurrent) continue;  // one node at a time: no wait
    const std::chrono::milliseconds delay = backoff_delay(backoff_ms, attempt, jitter());
    if (!control.reserve(delay)) return output;
    if (!control.pause(delay)) return std::unexpected(stop_error(control, state.run_id));
  }
}

// Conditional edges naming one condition ask it once. A router's names must
// be targets of the edges from the node that name it, or "end".
std::expected<std::vector<NodeId>, RuntimeError> GraphRuntime::chosen_edges(
    const NodeId& from, const GraphState& state) const {
  auto edges = outgoing_.find(from);
  if (edges == outgoing_.end()) return std::vector<NodeId>{};
  std::map<std::string_view, Route> asked;
  for (auto edge = edges->second.begin(); edge != edges->second.end(); ++edge) {
    if ((*edge)->type == graph::EdgeType::kDefault) {
      std::vector<NodeId> targets{(*edge)->to};
      if (!options_.concurrent) return targets;
      for (auto later = std::next(edge); later != edges->second.end(); ++later) {
        if ((*later)->type == graph::EdgeType::kDefault) targets.push_back((*later)->to);
      }
      return targets;
    }
    if (!(*edge)->condition) continue;
    const std::string& name = *(*edge)->condition;
    auto answer = asked.find(name);
    if (answer == asked.end()) {
      EdgeCondition condition = conditions_.find(name);
      if (!condition) continue;
      answer = asked.emplace(name, (*condition)(state)).first;
    }
    if (const bool* holds = std::get_if<bool>(&answer->second)) {
      if (*holds) return std::vector<NodeId>{(*edge)->to};
      continue;
    }
    return routed(from, name, std::get<std::vector<std::string>>(answer->second));
  }
  return std::vector<NodeId>{};
}

// The targets the router chose, once each, in its order; "end" adds none
// unless an edge leads to a node of that name.
std::expected<std::vector<NodeId>, RuntimeError> GraphRuntime::routed(
    const NodeId& from, std::string_view condition, const std::vector<std::string>& names) const {
  std::vector<NodeId> targets;
  for (const graph::EdgeDefinition* edge : outgoing_.at(from)) {
    if (edge->type == graph::EdgeType::kConditional && edge->condition == condition &&
        std::ranges::find(targets, edge->to) == targets.end()) {
      targets.push_back(edge->to);
    }
  }
  std::vector<NodeId> chosen;
  for (const std::string& name : names) {
    auto target = std::ranges::find(targets, NodeId(name));
    if (target == targets.end()) {
      if (name == "end") continue;
      return std::unexpected(RuntimeError::unknown_route(condition, from, name, targets));
    }
    if (std::ranges::find(chosen, *target) == chosen.end()) chosen.push_back(*target);
  }
  return chosen;
}

std::expected<void, RuntimeError> GraphRuntime::check_types(const UpdateMap& update) const {
  if (!options_.check_types) return {};
  if (auto mismatch = type_mismatch(definition_.channels, update, options_.reducers)) {
    return std::unexpected(RuntimeError::mistyped(std::move(*mismatch)));
  }
  return {};
}

std::expected<void, RuntimeError> GraphRuntime::check_declared(const Superstep& step) const {
  for (const Task& task : step.tasks) {
    if (!node_index_.contains(task.node)) {
      return std::unexpected(RuntimeError::node_not_declared(task.node));
    }
  }
  return {};
}

GraphRuntime::Step GraphRuntime::fail(GraphState state, const NodeId& node, Failure failure,
                                      const Superstep* step) {
  state.status = GraphStatus::kFailed;
  state.updated_at = now_string();
  Step saved =
      persist_checkpoint(std::move(state), step, Checkpoint{.writers = {node}, .failure = failure});
  if (saved) {
    emit(RunFailed{saved->state.run_id, std::move(failure.error), now_string(),
                   std::move(failure.trace)});
  }
  return saved;
}

// Counts one node execution for the run; the count is kept even past the limit.
std::expected<void, RuntimeError> GraphRuntime::consume_step(const RunId& run_id) {
  std::uint64_t count;
  {
    const PoisonableMutex::Guard guard(step_counts_mutex_);
    count = ++step_counts_[run_id];
  }
  if (count > recursion_limit_)
    return std::unexpected(RuntimeError::recursion_limit_exceeded(run_id));
  return {};
}

GraphRuntime::Step GraphRuntime::persist_checkpoint(GraphState state, const Superstep* step,
                                                    Checkpoint record) {
  std::optional<std::string> previous = std::move(state.checkpoint_id);
  if (!record.parent) record.parent = previous;
  const std::uint64_t number = next_checkpoint_number(previous);
  state.checkpoint_id = state.run_id.str() + ":" + std::to_string(number);
  for (const auto& [name, value] : state.channels) {
    graph::ChannelVersion& version = state.channel_versions[name];
    if (!version.saved) version.saved = number;
  }
  const bool recorded = step != nullptr && state.status != GraphStatus::kCompleted &&
                        *step != alone(state.current_node);
  record.id = *state.checkpoint_id;
  record.run_id = state.run_id;
  RunEnd end{.state = state, .suspension = record.suspension, .failure = record.failure};
  record.state = std::move(state);
  record.created_at = now_string();
  if (recorded) record.superstep = *step;
  auto saved = checkpointer_->save(std::move(record), previous);
  if (!saved) return std::unexpected(RuntimeError::checkpoint_store(std::move(saved.error())));
  return end;
}

// The runtime's counter, or the number after the checkpoint this one
// follows when that is higher: a thread continued by a fresh runtime (in
// another process, say) keeps its ids distinct and increasing.
std::uint64_t GraphRuntime::next_checkpoint_number(const std::optional<std::string>& previous) {
  const std::uint64_t number = checkpoint_counter_.fetch_add(1);
  const std::optional<std::uint64_t> before =
      previous ? checkpoint_number(*previous) : std::nullopt;
  return before && *before >= number ? *before + 1 : number;
}

GraphRuntime::Step GraphRuntime::suspend(GraphState state, const NodeId& node, Interrupt interrupt,
                                         const Superstep* step) {
  state.status = GraphStatus::kSuspended;
  state.updated_at = now_string();
  Step saved = persist_checkpoint(
      std::move(state), step,
      Checkpoint{.writers = {node}, .suspension = Suspension{interrupt.reason, interrupt.payload}});
  if (saved) {
    emit(RunSuspended{saved->state.run_id, node, std::move(interrupt.reason), now_string(),
                      std::move(interrupt.payload)});
  }
  return saved;
}

}  // namespace quennal::runtime
