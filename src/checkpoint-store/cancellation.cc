#include "checkpoint-store/cancellation.h"

#include <atomic>

namespace quennal::store {

namespace {

std::atomic<CancellationHook> g_hook{nullptr};
thread_local bool t_store_thread = false;

}  // namespace

void set_cancellation_hook(CancellationHook hook) { g_hook.store(hook); }

bool cancelled() {
  if (t_store_thread) return false;
  CancellationHook hook = g_hook.load();
  return hook != nullptr && hook();
}

void mark_store_thread() { t_store_thread = true; }

}  // namespace quennal::store
