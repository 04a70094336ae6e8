#include "graph-runtime/run_picture.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utf8_head.h"
#include "graph-model/description.h"

namespace quennal::runtime {

namespace {

using graph::Arrow;
using graph::ArrowKind;
using graph::Box;
using graph::BoxKind;
using graph::Mark;
using graph::Picture;

constexpr std::size_t kListedSteps = 3;
constexpr std::size_t kShownErrorBytes = 200;
constexpr std::size_t kListedLines = 20;  // of a run's description: its head
constexpr std::size_t kTailLines = 5;     // and its tail

// What the run did at one box.
struct Visits {
  std::vector<std::uint64_t> steps;  // main steps, numbered from 1
  std::uint32_t attempts = 0;        // failed attempts, over all its steps
  std::uint32_t at_once = 1;         // most runs in one step (Sends)
  bool branch = false;
};

// The node definitions the runtime uses, by id: the later of duplicates.
using NodeIndex = std::map<std::string_view, const graph::NodeDefinition*>;

NodeIndex index_nodes(const graph::GraphDefinition& definition) {
  NodeIndex index;
  for (const graph::NodeDefinition& node : definition.nodes)
    index.insert_or_assign(node.id.str(), &node);
  return index;
}

const graph::NodeDefinition* node_of(const NodeIndex& index, const NodeId& id) {
  auto found = index.find(id.str());
  return found == index.end() ? nullptr : found->second;
}

// The text cut at a character boundary past a bounded length.
std::string shortened(std::string_view text) {
  const std::string_view head = utf8_head(text, kShownErrorBytes);
  return head.size() == text.size() ? std::string(text) : std::string(head) + "\xe2\x80\xa6";
}

std::string at_once_text(std::uint32_t runs) { return std::to_string(runs) + " runs at once"; }

std::string attempts_text(std::uint32_t attempts) {
  return std::to_string(attempts) + " failed attempt" + (attempts == 1 ? "" : "s");
}

class PathPainter {
 public:
  PathPainter(const graph::GraphDefinition& definition, Picture picture)
      : nodes_(index_nodes(definition)),
        picture_(std::move(picture)),
        visits_(picture_.boxes.size()) {
    for (std::size_t i = 0; i < picture_.arrows.size(); ++i) {
      between_[{picture_.arrows[i].from, picture_.arrows[i].to}].push_back(i);
    }
  }

  Picture paint(const RunPath& path) {
    for (const PathStep& step : path.steps) {
      if (step.branch) paint_branch(step);
      else paint_step(step);
    }
    switch (path.end) {
      case RunPath::End::kUnfinished: break;
      case RunPath::End::kCompleted: stop(current_, Mark::kNone, {"completed"}); break;
      case RunPath::End::kSuspended: {
        const std::optional<std::size_t> box =
            path.stopped_at ? box_of(*path.stopped_at) : current_;
        if (box) mark(*box, Mark::kStopped);
        stop(box, Mark::kStopped, {"suspended", path.why});
        break;
      }
      case RunPath::End::kFailed:
        if (current_) mark(*current_, Mark::kFailed);
        stop(current_, Mark::kFailed, {"failed", shortened(path.why)});
        break;
    }
    annotate();
    // Each node's last inner run, once the boxes of this picture are all set.
    std::map<std::size_t, const InnerRun*> inner;
    for (const PathStep& step : path.steps) {
      const std::optional<std::size_t> box = box_of(step.node);
      if (step.inner && box) inner.insert_or_assign(*box, step.inner.get());
    }
    for (const auto& [box, run] : inner) {
      graph::embed(picture_, box, run_picture(*run->definition, run->path), run->definition->name);
    }
    return std::move(picture_);
  }

 private:
  void paint_step(const PathStep& step) {
    if (!step.parallel) {
      ++step_;
      previous_ = std::exchange(group_, {});
    }
    const std::optional<std::size_t> box = box_of(step.node);
    if (!box) return;
    take_arrow_to(*box);
    if (!step.parallel) fan_out_ = nullptr;
    const graph::NodeDefinition* node = node_of(nodes_, step.node);
    if (node && node->fan_out) fan_out_ = &*node->fan_out;
    Visits& visits = visits_[*box];
    if (visits.steps.empty() || visits.steps.back() != step_) visits.steps.push_back(step_);
    visits.attempts += step.failed_attempts;
    visits.at_once = std::max(visits.at_once, step.runs);
    mark(*box, Mark::kRan);
    current_ = box;
    group_.push_back(*box);
  }

  void paint_branch(const PathStep& step) {
    const std::optional<std::size_t> box = box_of(step.node);
    if (!box) return;
    visits_[*box].branch = true;
    mark(*box, Mark::kRan);
    if (current_) take(*current_, *box, ArrowKind::kFanOut);
    if (fan_out_) {
      if (const std::optional<std::size_t> join = box_of(fan_out_->join_at)) {
        take(*box, *join, ArrowKind::kJoin);
      }
    }
  }

  // The arrow the run followed into box: the entry arrow first, the joins
  // after a fan-out, else the edges between the two (the events do not tell
  // which of several the run chose), else a jump.
  // From a step that ran several nodes, the edges of each into box; a jump
  // is drawn only from a single node.
  void take_arrow_to(std::size_t box) {
    if (!current_) {
      picture_.arrows.front().mark = Mark::kTaken;
      return;
    }
    if (fan_out_ && previous_.size() == 1) {
      if (fan_out_->parallel_to.empty()) take(*current_, box, ArrowKind::kJoin);
      return;
    }
    bool by_edge = false;
    for (const std::size_t from : previous_) {
      by_edge = take(from, box, ArrowKind::kDefault) | by_edge;
      by_edge = take(from, box, ArrowKind::kConditional) | by_edge;
    }
    if (by_edge || previous_.size() != 1) return;
    const std::size_t from = previous_.front();
    if (!take(from, box, ArrowKind::kJump)) {
      between_[{from, box}].push_back(picture_.arrows.size());
      picture_.arrows.push_back({from, box, ArrowKind::kJump, {"jump"}, Mark::kTaken});
    }
  }

  // Marks the arrows of the kind between the two boxes; false when there are none.
  bool take(std::size_t from, std::size_t to, ArrowKind kind) {
    auto arrows = between_.find({from, to});
    if (arrows == between_.end()) return false;
    bool taken = false;
    for (const std::size_t i : arrows->second) {
      if (picture_.arrows[i].kind != kind) continue;
      picture_.arrows[i].mark = Mark::kTaken;
      taken = true;
    }
    return taken;
  }

  // The end marker, reached from the box where the run stopped.
  void stop(std::optional<std::size_t> from, Mark look, std::vector<std::string> lines) {
    picture_.boxes.push_back({"stop", BoxKind::kTerminal, std::move(lines), look});
    visits_.emplace_back();
    if (from) {
      picture_.arrows.push_back(
          {*from, picture_.boxes.size() - 1, ArrowKind::kEnd, {}, Mark::kTaken});
    }
  }

  // A stronger mark wins: failed or stopped over ran.
  void mark(std::size_t box, Mark mark) {
    Mark& current = picture_.boxes[box].mark;
    if (current == Mark::kNone || current == Mark::kRan) current = mark;
  }

  void annotate() {
    for (std::size_t i = 0; i < visits_.size(); ++i) {
      const Visits& visits = visits_[i];
      std::vector<std::string>& lines = picture_.boxes[i].lines;
      if (!visits.steps.empty()) lines.push_back(steps_text(visits.steps));
      if (visits.branch) lines.push_back("fan-out branch");
      if (visits.at_once > 1) lines.push_back(at_once_text(visits.at_once));
      if (visits.attempts > 0) lines.push_back(attempts_text(visits.attempts));
    }
  }

  // "step 2", "steps 1, 4", or "steps 1, 4, 7, … 31 (11 times)".
  static std::string steps_text(const std::vector<std::uint64_t>& steps) {
    std::string text = steps.size() == 1 ? "step " : "steps ";
    const std::size_t listed = steps.size() <= kListedSteps + 1 ? steps.size() : kListedSteps;
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) text += ", ";
      text += std::to_string(steps[i]);
    }
    if (listed < steps.size()) {
      text += ", \xe2\x80\xa6 " + std::to_string(steps.back()) + " (" +
              std::to_string(steps.size()) + " times)";
    }
    return text;
  }

  std::optional<std::size_t> box_of(const NodeId& node) const {
    auto found = picture_.node_boxes.find(node.str());
    if (found == picture_.node_boxes.end()) return std::nullopt;
    return found->second;
  }

  const NodeIndex nodes_;
  Picture picture_;
  std::vector<Visits> visits_;  // one per box
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::size_t>>
      between_;  // arrows by ends
  std::uint64_t step_ = 0;
  std::optional<std::size_t> current_;      // the box of the last main step
  std::vector<std::size_t> group_;          // the boxes of the step being painted
  std::vector<std::size_t> previous_;       // and of the step before it
  const graph::FanOut* fan_out_ = nullptr;  // the fan-out of the last main step
};

}  // namespace

PathReader::PathReader(const graph::GraphDefinition& definition) {
  for (const graph::NodeDefinition& node : definition.nodes) {
    if (node.fan_out) fan_outs_.insert_or_assign(node.id.str(), &*node.fan_out);
    else if (!fan_outs_.empty()) fan_outs_.erase(node.id.str());
  }
}

void PathReader::read(const RunEvent& event) {
  std::visit(
      [this](const auto& e) {
        if (!run_id_) run_id_ = e.run_id;
        if (e.run_id == *run_id_) on(e);
      },
      event);
}

// A branch is started right after its node completed with a fan-out; a
// task of a step that runs several joins the step's group (once per node),
// in task order however the tasks' starts interleave; anything else starts
// a step.
void PathReader::on(const NodeStarted& event) {
  if (auto pending = std::ranges::find(pending_branches_, event.node_id);
      pending != pending_branches_.end()) {
    pending_branches_.erase(pending);
    path_.steps.push_back({event.node_id, true});
    return;
  }
  pending_branches_.clear();
  const bool together =
      group_ && group_->step == event.place.step && (group_->several || event.place.branch > 0);
  if (!together) {
    group_ = Group{event.place.step,
                   path_.steps.size(),
                   event.place.branch > 0,
                   {event.place.branch},
                   {{event.node_id, event.place.branch}}};
    path_.steps.push_back({event.node_id});
    return;
  }
  group_->several = true;
  if (PathStep* step = in_group(event.node_id)) {
    ++step->runs;
    return;
  }
  group_->first_branch.emplace(event.node_id, event.place.branch);
  std::vector<std::uint32_t>& branches = group_->branches;
  const auto at = std::ranges::upper_bound(branches, event.place.branch);
  const auto offset = at - branches.begin();
  branches.insert(at, event.place.branch);
  const auto place = path_.steps.begin() + static_cast<std::ptrdiff_t>(group_->first) + offset;
  PathStep added{event.node_id, false, 0, true};
  if (offset == 0) std::swap(added.parallel, place->parallel);  // the step's first line
  path_.steps.insert(place, std::move(added));
}

void PathReader::on(const NodeCompleted& event) {
  if (path_.steps.empty() || path_.steps.back().branch || fan_outs_.empty()) return;
  auto fan_out = fan_outs_.find(event.node_id.str());
  if (fan_out == fan_outs_.end()) return;
  pending_branches_ = fan_out->second->parallel_to;
}

void PathReader::on(const NodeFailed& event) {
  PathStep* step = in_group(event.node_id);
  if (step == nullptr && !path_.steps.empty()) step = &path_.steps.back();
  if (step != nullptr) step->failed_attempts = std::max(step->failed_attempts, event.attempt);
}

// The step of the node in the group being read, or among the branches after
// it: a group's PathSteps stand in the order of their first tasks.
PathStep* PathReader::in_group(const NodeId& node) {
  if (!group_) return nullptr;
  if (auto found = group_->first_branch.find(node); found != group_->first_branch.end()) {
    const auto at = std::ranges::lower_bound(group_->branches, found->second);
    return &path_.steps[group_->first + static_cast<std::size_t>(at - group_->branches.begin())];
  }
  for (std::size_t i = path_.steps.size(); i > group_->first + group_->branches.size(); --i) {
    if (path_.steps[i - 1].node == node) return &path_.steps[i - 1];
  }
  return nullptr;
}

void PathReader::on(const RunSuspended& event) {
  path_.end = RunPath::End::kSuspended;
  path_.stopped_at = event.node_id;
  path_.why = event.reason;
}

void PathReader::on(const RunCompleted&) { path_.end = RunPath::End::kCompleted; }

void PathReader::on(const RunFailed& event) {
  path_.end = RunPath::End::kFailed;
  path_.why = event.error;
}

RunPath path_of(const graph::GraphDefinition& definition, std::span<const RunEvent> events) {
  PathReader reader(definition);
  for (const RunEvent& event : events) reader.read(event);
  return reader.path();
}

RunPath with_earlier_steps(RunPath path, std::span<const CheckpointSummary> history) {
  if (!path.continues) return path;
  std::unordered_map<std::string_view, const CheckpointSummary*> by_id;
  for (const CheckpointSummary& line : history) by_id.emplace(line.id, &line);
  std::vector<const CheckpointSummary*> chain;  // newest first
  std::optional<std::string_view> next = path.continues->checkpoint_id;
  // A store's parents never loop, but what it holds is bounded anyway.
  while (next && chain.size() < history.size()) {
    auto found = by_id.find(*next);
    if (found == by_id.end()) break;
    chain.push_back(found->second);
    next = found->second->parent;
  }
  std::vector<PathStep> steps;
  for (auto line = chain.rbegin(); line != chain.rend(); ++line) {
    const bool failed = (*line)->status == graph::GraphStatus::kFailed;
    for (std::size_t i = 0; i < (*line)->writers.size(); ++i) {
      steps.push_back({(*line)->writers[i], false, failed ? 1u : 0u, i > 0});
    }
  }
  std::move(path.steps.begin(), path.steps.end(), std::back_inserter(steps));
  path.steps = std::move(steps);
  path.continues.reset();
  return path;
}

graph::Picture run_picture(const graph::GraphDefinition& definition, const RunPath& path) {
  return PathPainter(definition, graph::picture_of(definition)).paint(path);
}

std::string draw_run(const graph::GraphDefinition& definition, const RunPath& path,
                     graph::PictureFormat format) {
  return graph::write_picture(run_picture(definition, path), format);
}

namespace {

// describe_run's lines, each after indent.
void describe_lines(const graph::GraphDefinition& definition, const RunPath& path,
                    const std::string& indent, std::vector<std::string>& lines) {
  const NodeIndex nodes = index_nodes(definition);
  std::uint64_t step = 0;
  for (const PathStep& entry : path.steps) {
    const graph::NodeDefinition* node = node_of(nodes, entry.node);
    if (!entry.branch && !entry.parallel) ++step;
    std::string line = indent + (entry.branch ? "     branch " : std::to_string(step) + ". ");
    line += graph::terminal_quoted(entry.node.str()) + " " +
            std::string(node ? graph::name_of(node->type) : "undeclared");
    if (entry.runs > 1) line += ", " + at_once_text(entry.runs);
    if (entry.failed_attempts > 0) line += ", " + attempts_text(entry.failed_attempts);
    lines.push_back(std::move(line));
    if (entry.inner) {
      describe_lines(*entry.inner->definition, entry.inner->path, indent + "   ", lines);
    }
  }
  const std::string last =
      path.steps.empty() ? "" : graph::terminal_quoted(path.steps.back().node.str());
  switch (path.end) {
    case RunPath::End::kUnfinished: lines.push_back(indent + "unfinished"); break;
    case RunPath::End::kCompleted: lines.push_back(indent + "completed"); break;
    case RunPath::End::kSuspended:
      lines.push_back(indent + "suspended at " +
                      graph::terminal_quoted(path.stopped_at ? path.stopped_at->str() : "") + ": " +
                      graph::terminal_quoted(path.why));
      break;
    case RunPath::End::kFailed:
      lines.push_back(indent + "failed at " + last + ": " +
                      graph::terminal_quoted(shortened(path.why)));
      break;
  }
}

}  // namespace

std::string describe_run(const graph::GraphDefinition& definition, const RunPath& path) {
  std::vector<std::string> lines;
  describe_lines(definition, path, "", lines);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The head and the tail of a long run.
    if (lines.size() > kListedLines + kTailLines && i == kListedLines) {
      text += "  \xe2\x80\xa6 " + std::to_string(lines.size() - kListedLines - kTailLines) +
              " more lines\n";
      i = lines.size() - kTailLines;
    }
    text += "  " + lines[i] + (i + 1 < lines.size() ? "\n" : "");
  }
  return text;
}

}  // namespace quennal::runtime
