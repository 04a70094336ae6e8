#include "graph-runtime/run_picture.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8_head.h"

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

// What the run did at one box.
struct Visits {
  std::vector<std::uint64_t> steps;  // main steps, numbered from 1
  std::uint32_t attempts = 0;        // the highest attempt that failed
  bool branch = false;
};

class RunTracer {
 public:
  RunTracer(const graph::GraphDefinition& definition, Picture picture)
      : definition_(definition), picture_(std::move(picture)), visits_(picture_.boxes.size()) {}

  Picture trace(std::span<const RunEvent> events) {
    for (const RunEvent& event : events) {
      if (std::visit([this](const auto& e) { return e.run_id != run_id(e); }, event)) continue;
      std::visit([this](const auto& e) { on(e); }, event);
    }
    annotate();
    return std::move(picture_);
  }

 private:
  template <typename Event>
  const RunId& run_id(const Event& event) {
    if (!run_id_) run_id_ = event.run_id;
    return *run_id_;
  }

  void on(const NodeStarted& event) {
    const std::optional<std::size_t> box = box_of(event.node_id);
    if (!pending_branches_.empty() && pending_branches_.front() == event.node_id) {
      pending_branches_.pop_front();
      in_branches_ = true;
      if (box) start_branch(*box);
      return;
    }
    pending_branches_.clear();
    in_branches_ = false;
    if (!box) return;
    take_arrow_to(*box);
    visits_[*box].steps.push_back(++step_);
    mark(*box, Mark::kRan);
    current_ = box;
  }

  void on(const NodeCompleted& event) {
    if (in_branches_) return;
    const graph::NodeDefinition* node = node_of(event.node_id);
    if (node && node->fan_out) {
      fan_out_ = &*node->fan_out;
      pending_branches_.assign(fan_out_->parallel_to.begin(), fan_out_->parallel_to.end());
    }
  }

  void on(const NodeFailed& event) {
    if (const std::optional<std::size_t> box = box_of(event.node_id)) {
      visits_[*box].attempts = std::max(visits_[*box].attempts, event.attempt);
    }
  }

  void on(const RunSuspended& event) {
    const std::optional<std::size_t> box = box_of(event.node_id);
    if (box) mark(*box, Mark::kStopped);
    stop(box, Mark::kStopped, {"suspended", event.reason});
  }

  void on(const RunCompleted&) { stop(current_, Mark::kNone, {"completed"}); }

  void on(const RunFailed& event) {
    if (current_) mark(*current_, Mark::kFailed);
    stop(current_, Mark::kFailed, {"failed", shortened(event.error)});
  }

  void start_branch(std::size_t box) {
    visits_[box].branch = true;
    mark(box, Mark::kRan);
    if (current_) take(*current_, box, ArrowKind::kFanOut);
    if (fan_out_) {
      if (const std::optional<std::size_t> join = box_of(fan_out_->join_at)) {
        take(box, *join, ArrowKind::kJoin);
      }
    }
  }

  // The arrow the run followed into box: the entry arrow first, the joins
  // after a fan-out, else the edges between the two (the events do not tell
  // which of several the run chose), else a jump.
  void take_arrow_to(std::size_t box) {
    if (!current_) {
      picture_.arrows.front().mark = Mark::kTaken;
      return;
    }
    if (fan_out_) {
      if (fan_out_->parallel_to.empty()) take(*current_, box, ArrowKind::kJoin);
      fan_out_ = nullptr;
      return;
    }
    bool edge_taken = false;
    for (Arrow& arrow : picture_.arrows) {
      if (arrow.from == *current_ && arrow.to == box &&
          (arrow.kind == ArrowKind::kDefault || arrow.kind == ArrowKind::kConditional)) {
        arrow.mark = Mark::kTaken;
        edge_taken = true;
      }
    }
    if (!edge_taken) {
      picture_.arrows.push_back({*current_, box, ArrowKind::kJump, {"jump"}, Mark::kTaken});
    }
  }

  void take(std::size_t from, std::size_t to, ArrowKind kind) {
    for (Arrow& arrow : picture_.arrows) {
      if (arrow.from == from && arrow.to == to && arrow.kind == kind) arrow.mark = Mark::kTaken;
    }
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
      if (visits.attempts > 0) {
        lines.push_back(std::to_string(visits.attempts) + " failed attempt" +
                        (visits.attempts == 1 ? "" : "s"));
      }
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

  // The text cut at a character boundary past a bounded length.
  static std::string shortened(std::string_view text) {
    const std::string_view head = utf8_head(text, kShownErrorBytes);
    return head.size() == text.size() ? std::string(text) : std::string(head) + "\xe2\x80\xa6";
  }

  std::optional<std::size_t> box_of(const NodeId& node) const {
    auto found = picture_.node_boxes.find(node.str());
    if (found == picture_.node_boxes.end()) return std::nullopt;
    return found->second;
  }

  // The node definition the runtime uses for an id: the later of duplicates.
  const graph::NodeDefinition* node_of(const NodeId& id) const {
    auto found = std::ranges::find(definition_.nodes.rbegin(), definition_.nodes.rend(), id,
                                   &graph::NodeDefinition::id);
    return found == definition_.nodes.rend() ? nullptr : &*found;
  }

  const graph::GraphDefinition& definition_;
  Picture picture_;
  std::vector<Visits> visits_;  // one per box
  std::optional<RunId> run_id_;
  std::uint64_t step_ = 0;
  std::optional<std::size_t> current_;     // the box of the last main step
  const graph::FanOut* fan_out_ = nullptr;  // the fan-out of the last completed step
  std::deque<NodeId> pending_branches_;  // branches still to start, in order
  bool in_branches_ = false;             // the events are of a fan-out's branches
};

}  // namespace

graph::Picture run_picture(const graph::GraphDefinition& definition,
                           std::span<const RunEvent> events) {
  return RunTracer(definition, graph::picture_of(definition)).trace(events);
}

std::string draw_run(const graph::GraphDefinition& definition, std::span<const RunEvent> events,
                     graph::PictureFormat format) {
  return graph::write_picture(run_picture(definition, events), format);
}

}  // namespace quennal::runtime
