/*
 * Tracks the innermost ActivityScope per thread: each scope saves the previous pointer and
 * installs itself, and its destructor restores it.
 */
#include "graph-runtime/activity.h"

#include <utility>

#include "graph-runtime/runtime.h"

namespace quennal::runtime {

namespace {

thread_local ActivityScope* t_scope = nullptr;

}  // namespace

ActivityScope::ActivityScope(const RunId& run, const NodeId& node, TaskPlace place,
                             const Emit& emit)
    : run_(run), node_(node), place_(place), emit_(emit), outer_(t_scope) {
  t_scope = this;
}

// Restoring outer_ assumes scopes end in reverse order of creation.
ActivityScope::~ActivityScope() { t_scope = outer_; }

void report_activity(std::string type, json::Object details, bool transient) {
  const ActivityScope* scope = t_scope;
  if (scope == nullptr) return;
  scope->emit_(NodeActivity{scope->run_, scope->node_, std::move(type), std::move(details),
                            now_string(), scope->place_, transient});
}

}  // namespace quennal::runtime
