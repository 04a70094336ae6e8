/*
 * Builds the JSON records a caller sees for run events, a run's outcome and checkpoint history
 * lines. An event record is built in key order: an activity's details first, then type and
 * threadId, then the fields of that event kind, then timestamp. std::visit chooses the add_fields
 * and type_of overloads for each kind. Every channel map and update passes through visible, which
 * removes the names agents::is_agent_channel picks out.
 */
#include "engine/records.h"

#include <algorithm>
#include <string>
#include <variant>

#include "agents-core/chat_agent.h"

namespace quennal::engine {
namespace {

using json::Value;

// The channels a caller sees: all but the engine's own bookkeeping.
Value visible(const json::Object& channels) {
  // A member is hidden by its name alone, whatever its value.
  const auto hidden = [](const auto& member) { return agents::is_agent_channel(member.first); };
  // When nothing needs hiding, the object is returned whole and no new object is built.
  if (std::ranges::none_of(channels, hidden)) return channels;
  json::Object shown;
  for (const auto& member : channels) {
    // The kept members are set in the order the channels are iterated.
    if (!hidden(member)) shown.set(member.first, member.second);
  }
  return shown;
}

// A text, or null without one.
Value text_or_null(const std::string* text) { return text ? Value(*text) : Value(); }

// Node ids become a JSON array of their strings, in the order given, with no duplicates removed.
Value id_list(const std::vector<graph::NodeId>& ids) {
  json::Array list;
  list.reserve(ids.size());
  for (const graph::NodeId& id : ids) list.emplace_back(id.str());
  return list;
}

// step and branch locate the task within the run; each kind that has them adds them after its own
// keys.
void add_place(Record& record, const runtime::TaskPlace& place) {
  record.emplace_back("step", place.step);
  record.emplace_back("branch", place.branch);
}

// The keys each kind of event carries between "threadId" and "timestamp".
void add_fields(Record& record, const runtime::NodeStarted& event) {
  record.emplace_back("node", event.node_id.str());
  add_place(record, event.place);
}

void add_fields(Record& record, const runtime::NodeCompleted& event) {
  record.emplace_back("node", event.node_id.str());
  // The update is filtered like channels, so writes to an agent's bookkeeping channel do not show.
  record.emplace_back("update", visible(event.update));
  add_place(record, event.place);
}

void add_fields(Record& record, const runtime::NodeFailed& event) {
  record.emplace_back("node", event.node_id.str());
  record.emplace_back("error", event.error);
  record.emplace_back("attempt", event.attempt);
  add_place(record, event.place);
}

void add_fields(Record& record, const runtime::RunSuspended& event) {
  record.emplace_back("node", event.node_id.str());
  record.emplace_back("reason", event.reason);
  // The payload is written unfiltered, so calls an agent is waiting on stay visible under
  // waitingFor.
  record.emplace_back("waitingFor", event.payload);
}

void add_fields(Record&, const runtime::RunCompleted&) {}

void add_fields(Record& record, const runtime::RunFailed& event) {
  record.emplace_back("error", event.error);
  // Without a trace the key is left out entirely, whereas outcome_record writes a null traceback.
  if (event.trace) record.emplace_back("traceback", event.trace->traceback);
}

void add_fields(Record& record, const runtime::NodeActivity& event) {
  record.emplace_back("node", event.node_id.str());
  add_place(record, event.place);
}

std::string_view type_of(const runtime::NodeStarted&) { return "node-started"; }
std::string_view type_of(const runtime::NodeCompleted&) { return "node-completed"; }
std::string_view type_of(const runtime::NodeFailed&) { return "node-failed"; }
std::string_view type_of(const runtime::RunSuspended&) { return "run-suspended"; }
std::string_view type_of(const runtime::RunCompleted&) { return "run-completed"; }
std::string_view type_of(const runtime::RunFailed&) { return "run-failed"; }
// An activity's record type comes from the event itself, for example "token" for a streamed model
// reply.
std::string_view type_of(const runtime::NodeActivity& event) { return event.type; }

// An activity's details, which come before the event's own keys.
void add_details(Record& record, const runtime::RunEvent& event) {
  // Only NodeActivity carries details; every other kind adds nothing here.
  const auto* activity = std::get_if<runtime::NodeActivity>(&event);
  if (activity == nullptr) return;
  // Details go first because a later field of the same name wins, so an event key such as "node"
  // overrides a detail with that name.
  for (const auto& [key, value] : activity->details) record.emplace_back(key, value);
}

}  // namespace

Record event_record(const runtime::RunEvent& event) {
  Record record;
  add_details(record, event);
  // Every event alternative must have run_id and timestamp, because this generic lambda reads both
  // for whichever kind is held.
  std::visit(
      [&record](const auto& e) {
        record.emplace_back("type", type_of(e));
        record.emplace_back("threadId", e.run_id.str());
        add_fields(record, e);
        record.emplace_back("timestamp", e.timestamp);
      },
      event);
  return record;
}

Record outcome_record(const runtime::RunEnd& end) {
  const graph::GraphState& state = end.state;
  const auto& suspension = end.suspension;
  const auto& failure = end.failure;
  // All ten keys are always present; a part the run does not have is written as null, not left
  // out.
  return Record{
      {"status", graph::name_of(state.status)},
      {"channels", visible(state.channels)},
      {"currentNode", state.current_node.str()},
      {"step", state.step},
      {"checkpointId", state.checkpoint_id.value_or("")},
      {"threadId", state.run_id.str()},
      {"reason", text_or_null(suspension ? &suspension->reason : nullptr)},
      {"waitingFor", suspension ? Value(suspension->waiting_for) : Value()},
      {"error", text_or_null(failure ? &failure->error : nullptr)},
      {"traceback", text_or_null(failure && failure->trace ? &failure->trace->traceback : nullptr)},
  };
}

// Each line is one stored checkpoint; parent is null when the line has no parent id.
Record history_line(const runtime::CheckpointSummary& line) {
  return Record{
      {"id", line.id},
      {"step", line.step},
      {"status", graph::name_of(line.status)},
      {"node", line.node.str()},
      {"time", line.created_at},
      {"parent", text_or_null(line.parent ? &*line.parent : nullptr)},
      {"writers", id_list(line.writers)},
  };
}

}  // namespace quennal::engine
