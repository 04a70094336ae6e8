/*
 * Converts a run checkpoint to and from JSON text. Writing appends straight into a string through
 * ObjectWriter keys, with one write_* helper per nested record; optional members go in only when
 * set. Reading mirrors it: json::read_record walks each record against a fixed field table whose
 * true entries are exactly the members the writer always emits. The callback's index, the position
 * in that table, picks the member to fill, and assign moves the parsed value in or passes its
 * error up. write_tail and assemble_value let a stored list be kept as a first piece plus appended
 * tails and merged back on load.
 */
#include "checkpoint-store/checkpoint_json.h"

#include <array>

#include "graph-model/json_form.h"
#include "json/record.h"
#include "json/writer.h"

namespace quennal::store {

namespace {

using graph::GraphState;
using json::Error;
using json::Field;
using json::ObjectWriter;
using json::Parser;
using runtime::Checkpoint;

// Keys go in the same order as read_state's field table; checkpointId and channelVersions are left
// out when absent or empty, so they stay at their defaults on reading.
void write_state(const GraphState& state, std::string& out) {
  ObjectWriter object(out);
  json::write_string(state.run_id.str(), object.key("runId"));
  json::write_string(state.graph_id.str(), object.key("graphId"));
  json::write_string(state.current_node.str(), object.key("currentNode"));
  json::write_string(graph::name_of(state.status), object.key("status"));
  {
    // The braces end the channels writer's scope before "step" is added to the outer object.
    ObjectWriter channels(object.key("channels"));
    for (const auto& [name, value] : state.channels) json::write(value, channels.key(name));
  }
  // step is a bare decimal number, read back by read_u64.
  object.key("step") += std::to_string(state.step);
  if (state.checkpoint_id) json::write_string(*state.checkpoint_id, object.key("checkpointId"));
  json::write_string(state.created_at, object.key("createdAt"));
  json::write_string(state.updated_at, object.key("updatedAt"));
  // Each version is a two-element array holding a number or null for saved and for extends: saved
  // 3 with no extends gives [3,null].
  if (!state.channel_versions.empty()) {
    ObjectWriter versions(object.key("channelVersions"));
    for (const auto& [name, version] : state.channel_versions) {
      std::string& pair = versions.key(name);
      pair += '[';
      pair += version.saved ? std::to_string(*version.saved) : "null";
      pair += ',';
      pair += version.extends ? std::to_string(*version.extends) : "null";
      pair += ']';
    }
  }
}

void write_object(const json::Object& object, std::string& out) {
  ObjectWriter writer(out);
  for (const auto& [name, value] : object) json::write(value, writer.key(name));
}

// A task's input is written only when present, so on reading it stays empty when the key is
// absent.
void write_tasks(const std::vector<runtime::Task>& tasks, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    ObjectWriter task(out);
    json::write_string(tasks[i].node.str(), task.key("node"));
    if (tasks[i].input) write_object(*tasks[i].input, task.key("input"));
  }
  out += ']';
}

// {"tasks":[{"node","input"}],"joinAt","finished":[{"index","update","jump"}]}
void write_superstep(const runtime::Superstep& step, std::string& out) {
  ObjectWriter object(out);
  write_tasks(step.tasks, object.key("tasks"));
  if (step.join_at) json::write_string(step.join_at->str(), object.key("joinAt"));
  // Each finished entry names its task by index into tasks; read_superstep checks those indices.
  std::string& finished = object.key("finished");
  finished += '[';
  for (std::size_t i = 0; i < step.finished.size(); ++i) {
    if (i > 0) finished += ',';
    ObjectWriter task(finished);
    task.key("index") += std::to_string(step.finished[i].index);
    write_object(step.finished[i].update, task.key("update"));
    if (step.finished[i].jump) write_tasks(*step.finished[i].jump, task.key("jump"));
  }
  finished += ']';
}

// {"traceback","file","line"}
void write_trace(const runtime::ErrorTrace& trace, std::string& out) {
  ObjectWriter object(out);
  json::write_string(trace.traceback, object.key("traceback"));
  json::write_string(trace.file, object.key("file"));
  object.key("line") += std::to_string(trace.line);
}

// {"error","trace"}
void write_failure(const runtime::Failure& failure, std::string& out) {
  ObjectWriter object(out);
  json::write_string(failure.error, object.key("error"));
  if (failure.trace) write_trace(*failure.trace, object.key("trace"));
}

// {"reason","waitingFor"}
void write_suspension(const runtime::Suspension& suspension, std::string& out) {
  ObjectWriter object(out);
  json::write_string(suspension.reason, object.key("reason"));
  write_object(suspension.waiting_for, object.key("waitingFor"));
}

// Writes the ids as a JSON array of strings, the form read_node_id reads back element by element.
void write_node_ids(const std::vector<graph::NodeId>& ids, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    json::write_string(ids[i].str(), out);
  }
  out += ']';
}

// Moves a parsed value into dest or passes its error on. dest is untouched on failure, which keeps
// each field callback to one line.
template <typename T>
std::expected<void, Error> assign(std::expected<T, Error> result, T& dest) {
  if (!result) return std::unexpected(result.error());
  dest = std::move(*result);
  return {};
}

// Reads a JSON string and builds the id type from its text.
template <typename Id>
std::expected<void, Error> assign_id(Parser& parser, Id& dest) {
  auto text = parser.read_string();
  if (!text) return std::unexpected(text.error());
  dest = Id(*text);
  return {};
}

// Any number that as_u64 does not return a value for becomes a parser error, so a field read here
// holds only values as_u64 accepts.
std::expected<std::uint64_t, Error> read_u64(Parser& parser) {
  auto read = parser.read_number();
  if (!read) return std::unexpected(read.error());
  auto number = read->as_u64();
  if (!number) return std::unexpected(parser.error("expected an unsigned integer"));
  return *number;
}

// {"name":[saved,extends]}, each a number or null.
std::expected<void, Error> read_versions(
    Parser& parser, std::map<std::string, graph::ChannelVersion, std::less<>>& versions) {
  return json::read_map(parser, [&](std::string name, Parser& entry) -> std::expected<void, Error> {
    std::optional<std::uint64_t> numbers[2];
    std::size_t count = 0;
    auto ok = json::read_elements(entry, [&](Parser& element) -> std::expected<void, Error> {
      if (count == 2) return std::unexpected(element.error("a channel version has two numbers"));
      // numbers[count++] indexes with the old count, so the first element lands in numbers[0] and
      // the second in numbers[1].
      return assign(json::read_optional(element, read_u64), numbers[count++]);
    });
    if (!ok) return ok;
    if (count != 2) return std::unexpected(entry.error("a channel version has two numbers"));
    versions.insert_or_assign(std::move(name), graph::ChannelVersion{numbers[0], numbers[1]});
    return {};
  });
}

// Parses a whole JSON value and keeps it only when it is an object, moving that object out; the
// map is replaced, not merged.
std::expected<void, Error> read_channels(Parser& parser, json::Object& channels) {
  auto value = parser.read_value();
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(parser.error("channels are not an object"));
  channels = std::move(value->as_object());
  return {};
}

// Reuses read_channels for every object-valued field (task input, update, waitingFor), so they
// share its error text.
std::expected<json::Object, Error> read_object(Parser& parser) {
  json::Object object;
  if (auto ok = read_channels(parser, object); !ok) return std::unexpected(ok.error());
  return object;
}

// The node is required and the input optional, matching write_tasks.
std::expected<runtime::Task, Error> read_task(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"node", true}, {"input", false}}};
  runtime::Task task;
  auto ok = json::read_record(parser, "Task", kFields,
                              [&](std::size_t field) -> std::expected<void, Error> {
                                if (field == 0) return assign_id(parser, task.node);
                                return assign(json::read_optional(parser, read_object), task.input);
                              });
  if (!ok) return std::unexpected(ok.error());
  return task;
}

// index is read as a 64-bit number and cast to size_t; read_superstep then checks it against the
// step's task list.
std::expected<runtime::FinishedTask, Error> read_finished(Parser& parser) {
  static constexpr std::array<Field, 3> kFields{
      {{"index", true}, {"update", true}, {"jump", false}}};
  runtime::FinishedTask task;
  auto ok = json::read_record(
      parser, "FinishedTask", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: {
            std::uint64_t index = 0;
            if (auto read = assign(read_u64(parser), index); !read) return read;
            task.index = static_cast<std::size_t>(index);
            return {};
          }
          case 1: return assign(read_object(parser), task.update);
          default: {
            // jump, when present, is a task list in the same form as a step's tasks.
            auto jump = json::read_optional(
                parser, [](Parser& tasks) { return json::read_list(tasks, read_task); });
            return assign(std::move(jump), task.jump);
          }
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return task;
}

// A finished task must name a task of its step, once.
std::expected<runtime::Superstep, Error> read_superstep(Parser& parser) {
  static constexpr std::array<Field, 3> kFields{
      {{"tasks", true}, {"joinAt", false}, {"finished", true}}};
  runtime::Superstep step;
  auto ok = json::read_record(
      parser, "Superstep", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: return assign(json::read_list(parser, read_task), step.tasks);
          case 1: {
            // joinAt is read as plain text and wrapped as a NodeId only when a string was given.
            auto join = json::read_optional(parser, json::read_string);
            if (!join) return std::unexpected(join.error());
            if (*join) step.join_at = graph::NodeId(std::move(**join));
            return {};
          }
          default: return assign(json::read_list(parser, read_finished), step.finished);
        }
      });
  // The check below runs after the whole record, so it holds whether "finished" comes before or
  // after "tasks" in the text.
  if (!ok) return std::unexpected(ok.error());
  // Each finished entry must point at a distinct task. With 3 tasks, indices 0 and 2 pass, while 3
  // (out of range) or a second 0 fail.
  std::vector<bool> seen(step.tasks.size());
  for (const runtime::FinishedTask& task : step.finished) {
    if (task.index >= seen.size() || seen[task.index]) {
      return std::unexpected(parser.error("a finished task names no task of its step"));
    }
    seen[task.index] = true;
  }
  return step;
}

// All three members are required, matching write_trace, which always writes them.
std::expected<runtime::ErrorTrace, Error> read_trace(Parser& parser) {
  static constexpr std::array<Field, 3> kFields{
      {{"traceback", true}, {"file", true}, {"line", true}}};
  runtime::ErrorTrace trace;
  auto ok = json::read_record(parser, "ErrorTrace", kFields,
                              [&](std::size_t field) -> std::expected<void, Error> {
                                switch (field) {
                                  case 0: return assign(json::read_string(parser), trace.traceback);
                                  case 1: return assign(json::read_string(parser), trace.file);
                                  default: return assign(read_u64(parser), trace.line);
                                }
                              });
  if (!ok) return std::unexpected(ok.error());
  return trace;
}

// error is required and trace optional, as write_failure writes the trace only when set.
std::expected<runtime::Failure, Error> read_failure(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"error", true}, {"trace", false}}};
  runtime::Failure failure;
  auto ok = json::read_record(
      parser, "Failure", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        if (field == 0) return assign(json::read_string(parser), failure.error);
        return assign(json::read_optional(parser, read_trace), failure.trace);
      });
  if (!ok) return std::unexpected(ok.error());
  return failure;
}

// Both members are required, matching write_suspension.
std::expected<runtime::Suspension, Error> read_suspension(Parser& parser) {
  static constexpr std::array<Field, 2> kFields{{{"reason", true}, {"waitingFor", true}}};
  runtime::Suspension suspension;
  auto ok = json::read_record(parser, "Suspension", kFields,
                              [&](std::size_t field) -> std::expected<void, Error> {
                                if (field == 0)
                                  return assign(json::read_string(parser), suspension.reason);
                                return assign(read_object(parser), suspension.waiting_for);
                              });
  if (!ok) return std::unexpected(ok.error());
  return suspension;
}

// Adapts assign_id to the value-returning form json::read_list expects for writers.
std::expected<graph::NodeId, Error> read_node_id(Parser& parser) {
  graph::NodeId id;
  if (auto ok = assign_id(parser, id); !ok) return std::unexpected(ok.error());
  return id;
}

// Case numbers follow the order of kFields. status is read by graph::read_graph_status, while
// write_state writes it with graph::name_of.
std::expected<GraphState, Error> read_state(Parser& parser) {
  static constexpr std::array<Field, 10> kFields{{{"runId", true},
                                                  {"graphId", true},
                                                  {"currentNode", true},
                                                  {"status", true},
                                                  {"channels", true},
                                                  {"step", true},
                                                  {"checkpointId", false},
                                                  {"createdAt", true},
                                                  {"updatedAt", true},
                                                  {"channelVersions", false}}};
  GraphState state;
  auto ok = json::read_record(
      parser, "GraphState", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: return assign_id(parser, state.run_id);
          case 1: return assign_id(parser, state.graph_id);
          case 2: return assign_id(parser, state.current_node);
          case 3: return assign(graph::read_graph_status(parser), state.status);
          case 4: return read_channels(parser, state.channels);
          case 5: return assign(read_u64(parser), state.step);
          case 6:
            return assign(json::read_optional(parser, json::read_string), state.checkpoint_id);
          case 7: return assign(json::read_string(parser), state.created_at);
          case 8: return assign(json::read_string(parser), state.updated_at);
          // The default case is field 9, channelVersions.
          default: return read_versions(parser, state.channel_versions);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  return state;
}

}  // namespace

// Required members always go in. Each optional one goes in only when set, and stepPending only
// when true, so an absent key leaves the Checkpoint's default on reading.
std::string write_checkpoint(const Checkpoint& checkpoint) {
  std::string out;
  {
    ObjectWriter object(out);
    json::write_string(checkpoint.id, object.key("id"));
    json::write_string(checkpoint.run_id.str(), object.key("runId"));
    write_state(checkpoint.state, object.key("state"));
    json::write_string(checkpoint.created_at, object.key("createdAt"));
    if (checkpoint.superstep) write_superstep(*checkpoint.superstep, object.key("superstep"));
    if (checkpoint.parent) json::write_string(*checkpoint.parent, object.key("parent"));
    // writers is left out when empty; read_checkpoint then leaves the list at its default.
    if (!checkpoint.writers.empty()) write_node_ids(checkpoint.writers, object.key("writers"));
    if (checkpoint.suspension) write_suspension(*checkpoint.suspension, object.key("suspension"));
    if (checkpoint.failure) write_failure(*checkpoint.failure, object.key("failure"));
    if (checkpoint.step_pending) object.key("stepPending") += "true";
  }
  return out;
}

std::expected<Checkpoint, Error> read_checkpoint(std::string_view text) {
  // Same order as write_checkpoint's keys; the true entries are the four it always writes.
  static constexpr std::array<Field, 10> kFields{{{"id", true},
                                                  {"runId", true},
                                                  {"state", true},
                                                  {"createdAt", true},
                                                  {"superstep", false},
                                                  {"parent", false},
                                                  {"writers", false},
                                                  {"suspension", false},
                                                  {"failure", false},
                                                  {"stepPending", false}}};
  // One parser runs over the whole text; every nested reader shares it, so each error it reports
  // comes from this parser.
  Parser parser(text);
  Checkpoint checkpoint;
  auto ok = json::read_record(
      parser, "Checkpoint", kFields, [&](std::size_t field) -> std::expected<void, Error> {
        switch (field) {
          case 0: return assign(json::read_string(parser), checkpoint.id);
          case 1: return assign_id(parser, checkpoint.run_id);
          case 2: return assign(read_state(parser), checkpoint.state);
          case 3: return assign(json::read_string(parser), checkpoint.created_at);
          case 4: return assign(json::read_optional(parser, read_superstep), checkpoint.superstep);
          case 5: return assign(json::read_optional(parser, json::read_string), checkpoint.parent);
          case 6: return assign(json::read_list(parser, read_node_id), checkpoint.writers);
          case 7:
            return assign(json::read_optional(parser, read_suspension), checkpoint.suspension);
          case 8: return assign(json::read_optional(parser, read_failure), checkpoint.failure);
          // The default case is field 9, stepPending, read as a JSON boolean.
          default: return assign(parser.read_bool(), checkpoint.step_pending);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  // The record alone is not enough: finish must also succeed on what follows it, or the whole read
  // fails.
  if (auto done = parser.finish(); !done) return std::unexpected(done.error());
  return checkpoint;
}

// Writes the elements from index kept on as a JSON array. For [a,b,c,d] with kept 2 the text is
// [c,d]; a kept at or past the size gives [].
std::string write_tail(const json::Array& list, std::size_t kept) {
  std::string out = "[";
  for (std::size_t i = kept; i < list.size(); ++i) {
    if (i > kept) out += ',';
    json::write(list[i], out);
  }
  out += ']';
  return out;
}

// Parses the first piece as the base value, then appends each later piece's array to it in order.
// Pieces "[1,2]" and "[3]" give [1,2,3].
std::expected<json::Value, std::string> assemble_value(std::span<const std::string> pieces) {
  // An empty span is an error, not an empty value.
  if (pieces.empty()) return std::unexpected("no stored value");
  auto value = json::parse(pieces.front());
  if (!value) return std::unexpected(value.error().message());
  for (const std::string& piece : pieces.subspan(1)) {
    // list is null when the base is not an array. A lone non-array piece is returned as is; the
    // error arises only once a second piece exists.
    json::Array* list = value->if_array();
    auto tail = json::parse(piece);
    if (!tail) return std::unexpected(tail.error().message());
    json::Array* added = tail->if_array();
    // Every later piece must parse to an array, and the base must be one too.
    if (list == nullptr || added == nullptr) return std::unexpected("a list tail extends no list");
    // The tail's elements are moved into the base list, not copied.
    list->insert(list->end(), std::make_move_iterator(added->begin()),
                 std::make_move_iterator(added->end()));
  }
  return std::move(*value);
}

}  // namespace quennal::store
