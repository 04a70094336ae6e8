// The path a run took: read from its events, drawn over the picture of its
// graph (the nodes that ran with their steps and attempts, the fan-out
// branches, the arrows taken, where the run stopped and why) or listed as
// text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph-model/definition.h"
#include "graph-model/picture.h"
#include "graph-runtime/interfaces.h"
#include "graph-runtime/run_records.h"

namespace quennal::runtime {

struct InnerRun;

struct PathStep {
  NodeId node;
  bool branch = false;  // a fan-out branch, run after the step before it
  std::uint32_t failed_attempts = 0;
  bool parallel = false;   // ran in the same step as the one before, at the same time
  std::uint32_t runs = 1;  // how often it ran in its step (once per Send)
  // The run of another graph the node made in its step (the last, when it
  // made several); none for a node of any other kind. Set by the caller
  // that ran it: events do not tell.
  std::shared_ptr<const InnerRun> inner;
};

// A thread's checkpoint a run went on from.
struct ThreadPoint {
  RunId thread;
  std::string checkpoint_id;
};

struct RunPath {
  enum class End { kUnfinished, kCompleted, kSuspended, kFailed };

  std::vector<PathStep> steps;  // in the order they ran
  End end = End::kUnfinished;
  std::optional<NodeId> stopped_at;  // the node a suspended run waits at
  std::string why;                   // the suspension's reason or the failure's error
  // Where the run went on from, when its thread had checkpoints before it:
  // the thread's steps up to there come first in the whole picture.
  std::optional<ThreadPoint> continues;
};

// A run of another graph, made as the work of a node: that graph and the
// run's path.
struct InnerRun {
  std::shared_ptr<const graph::GraphDefinition> definition;
  RunPath path;
};

// Reads a run's events one at a time, as they happen or afterwards; events of
// other runs (a run id other than the first event's) are left out.
class PathReader {
 public:
  // The definition must outlive the reader.
  explicit PathReader(const graph::GraphDefinition& definition);

  void read(const RunEvent& event);
  const RunPath& path() const { return path_; }
  RunPath take() { return std::move(path_); }

 private:
  void on(const NodeStarted& event);
  void on(const NodeCompleted& event);
  void on(const NodeFailed& event);
  void on(const RunSuspended& event);
  void on(const RunCompleted& event);
  void on(const RunFailed& event);
  PathStep* in_group(const NodeId& node);
  void on(const NodeActivity&) {}

  // The fan-out of each node that has one (the later of duplicate ids).
  std::map<std::string_view, const graph::FanOut*> fan_outs_;
  RunPath path_;
  std::optional<RunId> run_id_;
  std::vector<NodeId> pending_branches_;  // of the last step's fan-out, not yet started
  // The step being read: its number, where its first PathStep is, whether
  // it runs several tasks, the task (branch) of each of its PathSteps in
  // order, and each node's first task, which places its PathStep.
  struct Group {
    std::uint64_t step = 0;
    std::size_t first = 0;
    bool several = false;
    std::vector<std::uint32_t> branches;
    std::unordered_map<NodeId, std::uint32_t> first_branch;
  };
  std::optional<Group> group_;
};

RunPath path_of(const graph::GraphDefinition& definition, std::span<const RunEvent> events);

// The path with the steps its thread took before it in front, read from the
// thread's history along the parents of path.continues, in the order
// reached: each checkpoint's writers, several at once as one step, a failed
// checkpoint's writer with a failed attempt.
RunPath with_earlier_steps(RunPath path, std::span<const CheckpointSummary> history);

// The graph's picture with the run's path painted over it; the last inner run
// of a node is set inside the picture, framed, beside the node's box.
graph::Picture run_picture(const graph::GraphDefinition& definition, const RunPath& path);
std::string draw_run(const graph::GraphDefinition& definition, const RunPath& path,
                     graph::PictureFormat format);

// A line per step (up to a bound) with the node's type and failed attempts,
// each inner run's lines indented under its step, then how the run ended.
std::string describe_run(const graph::GraphDefinition& definition, const RunPath& path);

}  // namespace quennal::runtime
