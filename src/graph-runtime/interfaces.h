// The contracts between the runtime and the code that runs inside it, and the
// in-memory services a runtime owns: registries, event bus, checkpointer, and
// the interface of the checkpoint stores a runtime saves into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/cancel_token.h"
#include "base/mutex.h"
#include "base/poisonable_mutex.h"
#include "graph-model/definition.h"
#include "graph-model/ids.h"
#include "graph-runtime/run_records.h"
#include "json/value.h"

namespace quennal::runtime {

using graph::GraphState;
using graph::NodeId;
using graph::RunId;

// Channel name to value, in ascending byte order of the names.
using UpdateMap = json::Object;

// A node's request to suspend the run; the payload is merged into the
// channels instead of the update.
struct Interrupt {
  std::string reason;
  UpdateMap payload;
};

// The result of one node execution.
struct NodeOutput {
  UpdateMap update;
  // When present, overrides the edges: the first id runs next, an empty list
  // ends the run.
  std::optional<std::vector<NodeId>> goto_nodes;
  std::optional<Interrupt> interrupt;
  std::optional<std::string> error;  // this execution failed, and why
  std::optional<ErrorTrace> trace;   // where the error came from, when the handler knows
  // Runs the node of each once, with its input, in the next step; like a
  // jump, replaces the edges. Only runtimes that run tasks at once read it.
  std::vector<Task> sends;

  static NodeOutput from_update(UpdateMap update) { return NodeOutput{std::move(update)}; }
};

// A node's work: called with a fresh copy of the run state, on the calling
// thread or, when a step runs several tasks at once, on a worker thread; it
// reports failure through NodeOutput::error. An exception thrown by a
// handler, a condition or a subscriber is no failure of the node: it ends the
// run and leaves GraphRuntime::start as it is, on the calling thread.
// Conditions and subscribers are called on the calling thread only.
using NodeHandler = std::shared_ptr<const std::function<NodeOutput(GraphState)>>;

// The input of the Send whose task the calling thread's node handler runs
// for, as laid over the channels of the state it was given; nullptr when it
// runs for no Send (its run's step, a jump, an edge, a fan-out branch). The
// runtime sets it around every handler call it makes.
const json::Object* sent_input();

// While it lives, sent_input() on the calling thread is input. Scopes nest
// (a node that runs a graph of its own); input must outlive the scope.
class [[nodiscard]] SentInputScope {
 public:
  explicit SentInputScope(const json::Object* input);
  ~SentInputScope();
  SentInputScope(const SentInputScope&) = delete;
  SentInputScope& operator=(const SentInputScope&) = delete;

 private:
  const json::Object* outer_;
};

// What a condition decides: whether its edge may be taken, or, as a router,
// the nodes to go to, named among the targets of its edges from the node
// ("end" for none).
using Route = std::variant<bool, std::vector<std::string>>;

// Decides a conditional edge, or routes among the edges that name it.
using EdgeCondition = std::shared_ptr<const std::function<Route(const GraphState&)>>;

// Told of every event emitted on a bus; must not emit to that bus.
using EventSubscriber = std::shared_ptr<const std::function<void(const RunEvent&)>>;

// Wraps a synchronous function from the state to an update map; the function
// runs inside the handler call, exactly once per call.
NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function);

// Node handlers by node id.
class InMemoryNodeRegistry {
 public:
  // Stores the handler under id, replacing and releasing any earlier one.
  void register_handler(NodeId id, NodeHandler handler);
  // The handler stored under id; null when there is none.
  NodeHandler resolve(const NodeId& id) const;

 private:
  std::unordered_map<NodeId, NodeHandler> handlers_;
};

// Edge conditions by name. An unregistered name counts as a condition that
// does not hold.
class InMemoryConditionRegistry {
 public:
  // Stores the condition under name, replacing any earlier one.
  void add(std::string name, EdgeCondition condition);
  // The condition stored under name; null when there is none.
  EdgeCondition find(std::string_view name) const;

 private:
  std::map<std::string, EdgeCondition, std::less<>> conditions_;
};

// Calls every subscriber, in the order added, before recording the event
// (unless it is a transient NodeActivity).
// Its two locks are never held together; one broken by an aborting
// subscriber makes every later emit an InternalFault.
class InMemoryEventBus {
 public:
  void emit(RunEvent event);
  void subscribe(EventSubscriber subscriber);
  // The recorded events, in order of emission.
  std::vector<RunEvent> events() const;

 private:
  mutable PoisonableMutex events_mutex_{"event bus mutex poisoned"};
  std::deque<RunEvent> events_ GUARDED_BY(events_mutex_);
  mutable PoisonableMutex subscribers_mutex_{"event bus mutex poisoned"};
  std::vector<EventSubscriber> subscribers_ GUARDED_BY(subscribers_mutex_);
};

// Why a checkpoint store refused or could not do an operation.
class StoreError {
 public:
  enum class Kind {
    kConflict,     // the thread moved on since the writer read it (a lost update)
    kBusy,         // another live worker holds the thread's lease
    kUnavailable,  // the store could not be reached or failed; nothing was saved
    kInvalid,      // the store or a stored checkpoint is not what the engine wrote
  };

  StoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // "checkpoint conflict on thread '{}': ..." naming the thread.
  static StoreError conflict(const RunId& thread);
  // "thread '{}' is being run by another worker" naming the thread.
  static StoreError busy(const RunId& thread);
  // A kConflict: "thread '{}' was taken from this worker ...", for a save
  // whose lease no longer holds the thread.
  static StoreError lease_lost(const RunId& thread);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

// One line of a thread's history: a checkpoint without its channels.
struct CheckpointSummary {
  std::string id;
  std::uint64_t step = 0;
  graph::GraphStatus status = graph::GraphStatus::kIdle;
  NodeId node;  // the state's current node
  std::string created_at;
  std::optional<std::string> parent;  // as Checkpoint::parent
  std::vector<NodeId> writers;        // as Checkpoint::writers

  friend bool operator==(const CheckpointSummary&, const CheckpointSummary&) = default;
};

CheckpointSummary summary_of(const Checkpoint& checkpoint);

// The counter ending a checkpoint id "<run id>:<n>"; nullopt when there is none.
std::optional<std::uint64_t> checkpoint_number(std::string_view checkpoint_id);

// The right to run one thread, held by one live worker until this object is
// dropped, which gives the thread back. It must not outlive its store. The
// holder saves through it, so that a worker whose lease was taken from it
// (it lapsed while the worker stood still, and another worker took the
// thread or erased it) writes nothing more.
class ThreadLease {
 public:
  explicit ThreadLease(RunId thread) : thread_(std::move(thread)) {}
  virtual ~ThreadLease() = default;
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  const RunId& thread() const { return thread_; }
  // Saves as Checkpointer::save does, provided this lease still holds the
  // thread; once it does not, nothing is saved, the error is
  // StoreError::lease_lost and lost() is cancelled.
  virtual std::expected<void, StoreError> save(Checkpoint checkpoint,
                                               const std::optional<std::string>& latest) = 0;
  // Cancelled once the store finds that the lease no longer holds the
  // thread: a refused save, or a renewal that found it taken or erased.
  const CancelToken& lost() const { return *lost_; }

 protected:
  // What cancels lost(), shared with whatever renews the lease.
  const std::shared_ptr<CancelToken>& lost_signal() const { return lost_; }

 private:
  RunId thread_;
  std::shared_ptr<CancelToken> lost_ = std::make_shared<CancelToken>();
};

// Where a runtime keeps its checkpoints, per thread (the run id), in order of
// saving. Implementations are safe to share between threads and runtimes.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  // Takes the thread for the caller until the lease is dropped. While another
  // live worker holds it the answer is kBusy, at once. A durable store keeps
  // the lease renewed while it is held, and a crashed worker's lease expires.
  virtual std::expected<std::unique_ptr<ThreadLease>, StoreError> lease(const RunId& thread) = 0;
  // Drops every checkpoint of the thread; kBusy while a live worker holds it.
  // An unknown thread is no error. The thread's checkpoint numbers are not
  // given out again: its next checkpoints start past them (first_number).
  virtual std::expected<void, StoreError> erase(const RunId& thread) = 0;
  // Appends checkpoint to its thread in one transaction, provided the
  // thread's newest checkpoint is still `latest` (nullopt: the thread has
  // none) and its number is not below first_number. Otherwise nothing is
  // saved and the error is a conflict: of two writers continuing from the
  // same checkpoint, exactly one goes on. A runtime that holds the thread's
  // lease saves through the lease instead (LeasedCheckpointer).
  virtual std::expected<void, StoreError> save(Checkpoint checkpoint,
                                               const std::optional<std::string>& latest) = 0;
  // The least number ("<thread>:<n>") the thread's next first checkpoint may
  // take: 0, or past every number the thread held before it was erased.
  virtual std::expected<std::uint64_t, StoreError> first_number(const RunId& thread) const = 0;
  // The thread's checkpoints, oldest first; empty for an unknown thread.
  virtual std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const = 0;
  // The thread's newest checkpoint; nullopt when it has none.
  virtual std::expected<std::optional<Checkpoint>, StoreError> latest(
      const RunId& thread) const = 0;
  // The thread's checkpoint with the given id; nullopt when there is none.
  virtual std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const = 0;
};

// A store as the holder of one lease sees it: saves go through the lease,
// everything else to the store. The lease must outlive it.
class LeasedCheckpointer final : public Checkpointer {
 public:
  LeasedCheckpointer(std::shared_ptr<Checkpointer> store, ThreadLease& lease)
      : store_(std::move(store)), lease_(lease) {}

  std::expected<std::unique_ptr<ThreadLease>, StoreError> lease(const RunId& thread) override;
  std::expected<void, StoreError> erase(const RunId& thread) override;
  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override;
  std::expected<std::uint64_t, StoreError> first_number(const RunId& thread) const override;
  std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> latest(const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const override;

 private:
  std::shared_ptr<Checkpointer> store_;
  ThreadLease& lease_;
};

// Keeps the saved checkpoints, per thread, in order of saving, for as long as
// it lives. With a thread limit, a save that starts a thread beyond it first
// drops a whole thread: the one completed longest ago, else the one saved to
// longest ago that nobody holds. A lease lasts until it is dropped. An erased
// thread keeps its place, holding no checkpoint, only to remember the
// numbers it used, and is the first dropped.
// A channel's value is kept once, by the checkpoint that first holds it (its
// version), and a list that only grew is kept as the elements it appended:
// so the run's own list is no one else's, and its next append needs no copy.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  explicit InMemoryCheckpointer(std::size_t thread_limit = SIZE_MAX);

  std::expected<std::unique_ptr<ThreadLease>, StoreError> lease(const RunId& thread) override;
  std::expected<void, StoreError> erase(const RunId& thread) override;
  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override;
  std::expected<std::uint64_t, StoreError> first_number(const RunId& thread) const override;
  std::expected<std::vector<CheckpointSummary>, StoreError> history(
      const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> latest(const RunId& thread) const override;
  std::expected<std::optional<Checkpoint>, StoreError> find(
      const RunId& thread, std::string_view checkpoint_id) const override;
  // The thread's checkpoints in order of saving; empty for an unknown thread.
  std::vector<Checkpoint> checkpoints(const RunId& thread) const;

 private:
  class Lease;
  // A channel's value as the checkpoint of its version first held it: whole,
  // or the elements appended to the list of version `extends`.
  struct Piece {
    json::Value value;
    std::optional<std::uint64_t> extends;
    std::optional<std::size_t> length;  // of the list it stands for; none for other values
  };
  // A checkpoint without the channels kept as pieces, and the version of each of those.
  struct Stored {
    Checkpoint checkpoint;
    std::vector<std::pair<std::string, std::uint64_t>> apart;
  };
  // A thread's checkpoints, the pieces they hold by channel and version, and
  // its place in the order of dropping.
  struct Thread {
    std::deque<Stored> checkpoints;
    std::map<std::string, std::map<std::uint64_t, Piece>, std::less<>> pieces;
    std::list<RunId>::iterator place;
    bool completed = false;          // whether place is in completed_
    std::uint64_t first_number = 0;  // past the numbers it held before it was erased

    // The channel's piece of version; nullptr when the thread holds none.
    const Piece* piece(std::string_view channel, std::uint64_t version) const;
  };

  // The checkpoint as the thread keeps it, its new pieces added to the thread.
  static Stored split(Checkpoint checkpoint, Thread& thread);
  static Piece piece_of(const Thread& thread, const std::string& channel, json::Value value,
                        std::optional<std::uint64_t> extends, std::uint64_t version);
  // The whole checkpoint again.
  static Checkpoint joined(const Stored& stored, const Thread& thread);

  void drop_one_beyond_limit(const RunId& keep) REQUIRES(mutex_);
  void forget(std::unordered_map<RunId, Thread>::iterator thread) REQUIRES(mutex_);

  const std::size_t thread_limit_;
  mutable PoisonableMutex mutex_{"checkpointer mutex poisoned"};
  std::unordered_map<RunId, Thread> threads_ GUARDED_BY(mutex_);
  // Thread ids, least recently saved first: completed threads, and the others.
  std::list<RunId> completed_ GUARDED_BY(mutex_);
  std::list<RunId> open_ GUARDED_BY(mutex_);
  std::unordered_set<RunId> leased_ GUARDED_BY(mutex_);
};

}  // namespace quennal::runtime
