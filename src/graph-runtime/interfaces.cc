/*
 * Implements the runtime's in-memory services: handler and condition registries that answer null
 * for unknown names, a thread-local pointer to the current Send's input, an event bus that shows
 * each event to subscribers before recording it, store errors, and two checkpoint stores.
 * LeasedCheckpointer passes every call to its store except save, which goes through the lease.
 * InMemoryCheckpointer keeps everything under one mutex: each thread's checkpoints, the set of
 * leased thread ids, and two drop-order lists (completed and open) that each thread's place
 * iterator points into. A save moves that place to the back of the matching list and, past the
 * thread limit, drops one other thread. split moves each channel first written at the saving
 * checkpoint's number into a piece keyed by channel and version, keeping only the appended tail of
 * a list that grew from an earlier piece, and joined rebuilds the full channels on every read.
 */
#include "graph-runtime/interfaces.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/internal_fault.h"

namespace quennal::runtime {

// The state arrives by value, as NodeHandler takes it, and reaches function by reference; the
// output carries only the update, with no jump, interrupt or error.
NodeHandler sync_handler(std::function<UpdateMap(const GraphState&)> function) {
  return std::make_shared<const std::function<NodeOutput(GraphState)>>(
      [function = std::move(function)](GraphState state) {
        return NodeOutput::from_update(function(state));
      });
}

namespace {

// One pointer per OS thread, so handlers running at once on worker threads each see their own
// Send's input; it is null outside any scope.
thread_local const json::Object* t_sent_input = nullptr;

}  // namespace

const json::Object* sent_input() { return t_sent_input; }

// The previous pointer is saved so that closing a nested scope restores the outer input instead of
// clearing it: inside inner scope B within A, sent_input() is B, and after B ends it is A again.
SentInputScope::SentInputScope(const json::Object* input) : outer_(t_sent_input) {
  t_sent_input = input;
}

SentInputScope::~SentInputScope() { t_sent_input = outer_; }

void InMemoryNodeRegistry::register_handler(NodeId id, NodeHandler handler) {
  handlers_.insert_or_assign(std::move(id), std::move(handler));
}

NodeHandler InMemoryNodeRegistry::resolve(const NodeId& id) const {
  auto found = handlers_.find(id);
  // A copy of the shared pointer is returned, so a handler being called stays alive even if
  // register_handler replaces it meanwhile.
  return found == handlers_.end() ? nullptr : found->second;
}

void InMemoryConditionRegistry::add(std::string name, EdgeCondition condition) {
  conditions_.insert_or_assign(std::move(name), std::move(condition));
}

// std::less<> makes the map's lookup transparent, so the string_view is compared directly, without
// building a std::string.
EdgeCondition InMemoryConditionRegistry::find(std::string_view name) const {
  auto found = conditions_.find(name);
  return found == conditions_.end() ? nullptr : found->second;
}

void InMemoryEventBus::emit(RunEvent event) {
  {
    const PoisonableMutex::Guard guard(subscribers_mutex_);
    // Subscribers run in the order they subscribed, all under the subscriber lock, and that lock
    // is released before events_mutex_ is taken, so the event is moved into the record only after
    // every subscriber has seen it.
    for (const EventSubscriber& subscriber : subscribers_) (*subscriber)(event);
  }
  // A transient NodeActivity still reaches subscribers but is never recorded, so events() does not
  // return it.
  if (const auto* activity = std::get_if<NodeActivity>(&event); activity && activity->transient) {
    return;
  }
  const PoisonableMutex::Guard guard(events_mutex_);
  events_.push_back(std::move(event));
}

void InMemoryEventBus::subscribe(EventSubscriber subscriber) {
  const PoisonableMutex::Guard guard(subscribers_mutex_);
  subscribers_.push_back(std::move(subscriber));
}

std::vector<RunEvent> InMemoryEventBus::events() const {
  const PoisonableMutex::Guard guard(events_mutex_);
  // A copy is returned, so the caller reads a snapshot that later emits do not change.
  return {events_.begin(), events_.end()};
}

StoreError StoreError::conflict(const RunId& thread) {
  return {Kind::kConflict, "checkpoint conflict on thread '" + thread.str() +
                               "': another writer continued it from the same checkpoint"};
}

StoreError StoreError::busy(const RunId& thread) {
  return {Kind::kBusy, "thread '" + thread.str() + "' is being run by another worker"};
}

// The kind is kConflict, the same as a lost update; only the message tells a lost lease apart.
StoreError StoreError::lease_lost(const RunId& thread) {
  return {Kind::kConflict, "thread '" + thread.str() +
                               "' was taken from this worker (its lease lapsed and another "
                               "worker took the thread, or deleted it); this run saves nothing "
                               "more"};
}

// Every method except save passes straight to the store, so leasing another thread through this
// object is allowed.
std::expected<std::unique_ptr<ThreadLease>, StoreError> LeasedCheckpointer::lease(
    const RunId& thread) {
  return store_->lease(thread);
}

std::expected<void, StoreError> LeasedCheckpointer::erase(const RunId& thread) {
  return store_->erase(thread);
}

std::expected<void, StoreError> LeasedCheckpointer::save(Checkpoint checkpoint,
                                                         const std::optional<std::string>& latest) {
  // Saves go through the lease, never through store_, so once the lease no longer holds the thread
  // its save is refused.
  return lease_.save(std::move(checkpoint), latest);
}

std::expected<std::uint64_t, StoreError> LeasedCheckpointer::first_number(
    const RunId& thread) const {
  return store_->first_number(thread);
}

std::expected<std::vector<CheckpointSummary>, StoreError> LeasedCheckpointer::history(
    const RunId& thread) const {
  return store_->history(thread);
}

std::expected<std::optional<Checkpoint>, StoreError> LeasedCheckpointer::latest(
    const RunId& thread) const {
  return store_->latest(thread);
}

std::expected<std::optional<Checkpoint>, StoreError> LeasedCheckpointer::find(
    const RunId& thread, std::string_view checkpoint_id) const {
  return store_->find(thread, checkpoint_id);
}

// Gives the thread back when dropped. Nobody else can take or erase the
// thread meanwhile, so it is never lost.
class InMemoryCheckpointer::Lease final : public ThreadLease {
 public:
  Lease(InMemoryCheckpointer& store, RunId thread)
      : ThreadLease(std::move(thread)), store_(store) {}
  // Removing the id lets lease and erase succeed for the thread again. If the mutex is poisoned,
  // the guard's InternalFault is swallowed, because an exception leaving a destructor would
  // terminate, and the id stays in leased_.
  ~Lease() override {
    try {
      const PoisonableMutex::Guard guard(store_.mutex_);
      store_.leased_.erase(thread());
    } catch (const InternalFault&) {
      // a poisoned store has nothing left to give back
    }
  }
  std::expected<void, StoreError> save(Checkpoint checkpoint,
                                       const std::optional<std::string>& latest) override {
    // This lease never refuses a save by itself; the store's save still checks latest and
    // first_number as it does for any writer.
    return store_.save(std::move(checkpoint), latest);
  }

 private:
  InMemoryCheckpointer& store_;
};

// A limit of 0 is raised to 1. The limit counts entries of threads_, and erased threads stay
// there.
InMemoryCheckpointer::InMemoryCheckpointer(std::size_t thread_limit)
    : thread_limit_(std::max<std::size_t>(thread_limit, 1)) {}

std::expected<std::unique_ptr<ThreadLease>, StoreError> InMemoryCheckpointer::lease(
    const RunId& thread) {
  const PoisonableMutex::Guard guard(mutex_);
  // The thread need not exist yet. A second lease on a held id fails at once with kBusy rather
  // than waiting.
  if (!leased_.insert(thread).second) return std::unexpected(StoreError::busy(thread));
  return std::make_unique<Lease>(*this, thread);
}

std::expected<void, StoreError> InMemoryCheckpointer::erase(const RunId& thread) {
  const PoisonableMutex::Guard guard(mutex_);
  // A thread is busy even when the caller itself holds its lease.
  if (leased_.contains(thread)) return std::unexpected(StoreError::busy(thread));
  auto found = threads_.find(thread);
  // An unknown thread, or one already erased, is left as it is.
  if (found == threads_.end() || found->second.checkpoints.empty()) return {};
  Thread& erased = found->second;
  const std::optional<std::uint64_t> last =
      checkpoint_number(erased.checkpoints.back().checkpoint.id);
  // Numbers are not reused: if the last id was "r:7", first_number becomes 8 unless it was already
  // higher; an id without a number leaves it unchanged.
  if (last) erased.first_number = std::max(erased.first_number, *last + 1);
  erased.checkpoints.clear();
  erased.pieces.clear();
  // The place moves to the front of completed_, from whichever list held it, so
  // drop_one_beyond_limit drops this empty thread first; completed is set to match that list.
  completed_.splice(completed_.begin(), erased.completed ? completed_ : open_, erased.place);
  erased.completed = true;
  return {};
}

std::expected<std::uint64_t, StoreError> InMemoryCheckpointer::first_number(
    const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  // An unknown thread may start at 0.
  return found == threads_.end() ? 0 : found->second.first_number;
}

std::expected<void, StoreError> InMemoryCheckpointer::save(
    Checkpoint checkpoint, const std::optional<std::string>& latest) {
  const PoisonableMutex::Guard guard(mutex_);
  // An unknown run id gets an empty Thread here, which is undone below if the save is refused.
  auto [found, added] = threads_.try_emplace(checkpoint.run_id);
  Thread& thread = found->second;
  const std::optional<std::string> newest =
      thread.checkpoints.empty() ? std::nullopt
                                 : std::optional(thread.checkpoints.back().checkpoint.id);
  const std::optional<std::uint64_t> number = checkpoint_number(checkpoint.id);
  // For example, after erasing a thread whose last id was "r:7", saving "r:3" with latest nullopt
  // conflicts, while "r:8" succeeds; an id without a number skips the number check.
  if (newest != latest || (number && *number < thread.first_number)) {
    if (added) threads_.erase(found);
    return std::unexpected(StoreError::conflict(checkpoint.run_id));
  }
  const bool completed = checkpoint.state.status == graph::GraphStatus::kCompleted;
  if (added) {
    // A new thread first enters open_, matching its default completed = false, so the splice below
    // has a list to move it from.
    thread.place = open_.insert(open_.end(), checkpoint.run_id);
  }
  std::list<RunId>& from = thread.completed ? completed_ : open_;
  std::list<RunId>& to = completed ? completed_ : open_;
  // The back of each list holds the most recently saved thread, so the front is the first to be
  // dropped.
  to.splice(to.end(), from, thread.place);
  thread.completed = completed;
  thread.checkpoints.push_back(split(std::move(checkpoint), thread));
  // Only a save that added a thread can exceed the limit, and it drops at most one other thread;
  // if every other thread is leased, nothing is dropped.
  if (added && threads_.size() > thread_limit_) drop_one_beyond_limit(found->first);
  return {};
}

// Drops the least recently saved thread that nobody holds, completed ones
// first, but never keep (the thread just started).
void InMemoryCheckpointer::drop_one_beyond_limit(const RunId& keep) {
  // completed_ is searched before open_, each from the front: erased threads first, then threads
  // saved to least recently.
  for (std::list<RunId>* order : {&completed_, &open_}) {
    for (auto id = order->begin(); id != order->end(); ++id) {
      if (*id == keep || leased_.contains(*id)) continue;
      // Returning right after forget keeps the now-invalid list iterator from being advanced.
      forget(threads_.find(*id));
      return;
    }
  }
}

void InMemoryCheckpointer::forget(std::unordered_map<RunId, Thread>::iterator thread) {
  (thread->second.completed ? completed_ : open_).erase(thread->second.place);
  threads_.erase(thread);
}

// A channel whose version this checkpoint gives becomes a piece of the
// thread; one whose version an earlier checkpoint gave is left to that
// piece; one without a version, or of a version the thread holds no piece
// of, stays in the checkpoint.
InMemoryCheckpointer::Stored InMemoryCheckpointer::split(Checkpoint checkpoint, Thread& thread) {
  const std::optional<std::uint64_t> number = checkpoint_number(checkpoint.id);
  Stored stored;
  json::Object kept;
  for (auto& [name, value] : checkpoint.state.channels) {
    const auto version = checkpoint.state.channel_versions.find(name);
    const std::optional<std::uint64_t> saved =
        version == checkpoint.state.channel_versions.end() ? std::nullopt : version->second.saved;
    const bool held = saved && thread.piece(name, *saved) != nullptr;
    // The version was first written by this checkpoint: for "r:5" with saved 5, the value becomes
    // pieces[name][5] and the checkpoint keeps only the reference (name, 5).
    if (number && saved && *saved == *number && !held) {
      Piece piece = piece_of(thread, name, std::move(value), version->second.extends, *number);
      thread.pieces[name].emplace(*number, std::move(piece));
    } else if (!number || !saved || *saved >= *number || !held) {
      kept.set(name, std::move(value));
      continue;
    }
    // Only this path and the new-piece path reach here: for "r:6" with saved still 5 and piece 5
    // held, the value is dropped and (name, 5) is recorded.
    stored.apart.emplace_back(name, *saved);
  }
  checkpoint.state.channels = std::move(kept);
  stored.checkpoint = std::move(checkpoint);
  return stored;
}

// The value as a piece of version: the elements past the list of version
// extends when it is a list that holds that one's length at least, else whole.
InMemoryCheckpointer::Piece InMemoryCheckpointer::piece_of(const Thread& thread,
                                                           const std::string& channel,
                                                           json::Value value,
                                                           std::optional<std::uint64_t> extends,
                                                           std::uint64_t version) {
  const json::Array* list = std::as_const(value).if_array();
  const std::optional<std::size_t> length =
      list == nullptr ? std::nullopt : std::optional(list->size());
  const Piece* base =
      list && extends && *extends < version ? thread.piece(channel, *extends) : nullptr;
  // base is non-null only when value is a list, so length is set here. Only lengths are compared:
  // the first base-length elements are taken as the base's list.
  if (base == nullptr || !base->length || *base->length > *length) {
    return {std::move(value), std::nullopt, length};
  }
  const auto from = list->begin() + static_cast<std::ptrdiff_t>(*base->length);
  // Example: base version 3 stands for 4 elements and the list now has 6, so the piece holds
  // elements 4 and 5, extends 3, and has length 6.
  return {json::Array(from, list->end()), extends, length};
}

const InMemoryCheckpointer::Piece* InMemoryCheckpointer::Thread::piece(
    std::string_view channel, std::uint64_t version) const {
  auto versions = pieces.find(channel);
  if (versions == pieces.end()) return nullptr;
  auto found = versions->second.find(version);
  return found == versions->second.end() ? nullptr : &found->second;
}

// Each channel kept apart is its piece, or the list its chain of pieces
// makes, from the whole one it begins with to the last one appended.
Checkpoint InMemoryCheckpointer::joined(const Stored& stored, const Thread& thread) {
  // Works on a copy, so the stored checkpoint is unchanged and every read builds its own channel
  // values.
  Checkpoint checkpoint = stored.checkpoint;
  for (const auto& [name, version] : stored.apart) {
    std::vector<const Piece*> chain{thread.piece(name, version)};
    while (chain.back()->extends) chain.push_back(thread.piece(name, *chain.back()->extends));
    if (chain.size() == 1) {
      checkpoint.state.channels.set(name, chain.back()->value);
      continue;
    }
    json::Array list;
    // The front piece is the newest, and its length is that of the whole list.
    list.reserve(*chain.front()->length);
    // Pieces are appended oldest first: with chain [v5 tail of 2, v3 whole of 4], the 4 elements
    // of v3 come first, then the 2 of v5.
    for (auto piece = chain.rbegin(); piece != chain.rend(); ++piece) {
      const json::Array& elements = (*piece)->value.as_array();
      list.insert(list.end(), elements.begin(), elements.end());
    }
    checkpoint.state.channels.set(name, std::move(list));
  }
  return checkpoint;
}

CheckpointSummary summary_of(const Checkpoint& checkpoint) {
  const GraphState& state = checkpoint.state;
  // Channels are left out, so a summary needs no joining.
  return {checkpoint.id,         state.step,        state.status,      state.current_node,
          checkpoint.created_at, checkpoint.parent, checkpoint.writers};
}

std::optional<std::uint64_t> checkpoint_number(std::string_view checkpoint_id) {
  // Only the text after the last colon counts: "a:b:3" gives 3.
  const std::size_t colon = checkpoint_id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const char* last = checkpoint_id.data() + checkpoint_id.size();
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(checkpoint_id.data() + colon + 1, last, number);
  // from_chars must consume everything to the end, and unsigned parsing takes no sign: "r:",
  // "r:12x", "r:-1", "r:+5" and an overflowing number all give nullopt.
  if (error != std::errc() || end != last) return std::nullopt;
  return number;
}

std::expected<std::vector<CheckpointSummary>, StoreError> InMemoryCheckpointer::history(
    const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  std::vector<CheckpointSummary> summaries;
  auto found = threads_.find(thread);
  // An erased thread also gives an empty history, since it holds no checkpoints.
  if (found == threads_.end()) return summaries;
  for (const Stored& stored : found->second.checkpoints) {
    summaries.push_back(summary_of(stored.checkpoint));
  }
  return summaries;
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::latest(
    const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  // An erased thread is known but has no checkpoints, so it answers nullopt.
  if (found == threads_.end() || found->second.checkpoints.empty()) return std::nullopt;
  return joined(found->second.checkpoints.back(), found->second);
}

std::expected<std::optional<Checkpoint>, StoreError> InMemoryCheckpointer::find(
    const RunId& thread, std::string_view checkpoint_id) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  if (found == threads_.end()) return std::nullopt;
  for (const Stored& stored : found->second.checkpoints) {
    // A linear scan, oldest first; only the matching checkpoint is joined.
    if (stored.checkpoint.id == checkpoint_id) return joined(stored, found->second);
  }
  return std::nullopt;
}

std::vector<Checkpoint> InMemoryCheckpointer::checkpoints(const RunId& thread) const {
  const PoisonableMutex::Guard guard(mutex_);
  auto found = threads_.find(thread);
  if (found == threads_.end()) return {};
  std::vector<Checkpoint> checkpoints;
  for (const Stored& stored : found->second.checkpoints) {
    // Each checkpoint is joined in full, so the cost grows with the number of checkpoints and the
    // length of their lists.
    checkpoints.push_back(joined(stored, found->second));
  }
  return checkpoints;
}

}  // namespace quennal::runtime
