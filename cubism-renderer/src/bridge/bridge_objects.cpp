/*
 * Decides whether a handle passed into the bridge may be used, and stores the error text when it
 * may not. Live runtimes and models are kept as addresses in two sets under one mutex, and a
 * handle is looked up there before its memory is read. The checks build on each other: the OpenGL
 * context check starts with the model check, which in turn runs the runtime check. Failures go to
 * a text kept per thread and, when the caller owns a live runtime, to that runtime too. The model
 * and renderer counts change only after the runtime check has passed.
 */
#include "bridge/bridge_objects.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <unordered_set>

#include "bridge/gl_context.hpp"

namespace nuvel::cubism::bridge {
namespace {

struct LiveHandles {
  std::mutex mutex;
  std::unordered_set<const void*> runtimes;
  std::unordered_set<const void*> models;
};

LiveHandles& live() {
  static LiveHandles handles;
  return handles;
}

thread_local std::string t_last_error;

// Copying can throw when memory runs out; the text is then left empty, so that reporting an error
// never raises another one.
void store_text(std::string& target, std::string_view text) noexcept {
  try {
    target.assign(text.empty() ? std::string_view("unknown Cubism bridge error") : text);
  } catch (...) {
    target.clear();
  }
}

// Whether the runtime is live and owned by the calling thread, read under the list's lock so that a runtime
// being freed on its owner thread is never read from another.
bool runtime_usable_here(const BridgeRuntime* runtime) {
  auto& handles = live();
  std::lock_guard lock(handles.mutex);
  // The order matters: the tag and owner are read only once the set has shown that the address is
  // still registered.
  return runtime != nullptr && handles.runtimes.contains(runtime) && runtime->tag == kRuntimeTag &&
         runtime->owner_thread_id == current_thread_id();
}

// Adds a handle to its list or takes it off.
void track(std::unordered_set<const void*> LiveHandles::*list, const void* handle, bool is_live) {
  auto& handles = live();
  std::lock_guard lock(handles.mutex);
  if (is_live) {
    (handles.*list).insert(handle);
  } else {
    (handles.*list).erase(handle);
  }
}

}  // namespace

std::uint64_t current_thread_id() {
  // The system call runs once per thread; later calls return the stored id.
  thread_local const auto id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

void register_runtime(BridgeRuntime* runtime) { track(&LiveHandles::runtimes, runtime, true); }
void unregister_runtime(BridgeRuntime* runtime) { track(&LiveHandles::runtimes, runtime, false); }
void register_model(BridgeModel* model) { track(&LiveHandles::models, model, true); }
void unregister_model(BridgeModel* model) { track(&LiveHandles::models, model, false); }

const std::string& thread_last_error() { return t_last_error; }

std::int32_t record_thread(BridgeStatus status, std::string_view text) {
  store_text(t_last_error, text);
  return status;
}

std::int32_t record(BridgeRuntime* runtime, BridgeStatus status, std::string_view text) {
  store_text(t_last_error, text);
  try {
    // Copies from the thread's text rather than from the argument, so both hold the same words,
    // including the substitute for an empty text.
    if (runtime_usable_here(runtime)) store_text(runtime->last_error, t_last_error);
  } catch (...) {
    // The lock could not be taken: the thread's text stands alone.
  }
  return status;
}

std::int32_t record_current_exception(BridgeRuntime* runtime) {
  std::string_view text = "unknown exception caught at the Cubism bridge boundary";
  try {
    // Rethrows the exception being handled to learn its type, so this must be called from inside a
    // catch block; with no active exception the program would terminate.
    throw;
  } catch (const std::exception& error) {
    text = error.what();
    // Recorded inside the handler because the text points into the exception object.
    return record(runtime, BridgeStatusExceptionCaught, text);
  } catch (...) {
    return record(runtime, BridgeStatusExceptionCaught, text);
  }
}

std::int32_t check_runtime(BridgeRuntime* runtime) {
  bool is_live = false;
  std::uint64_t owner = 0;
  {
    auto& handles = live();
    std::lock_guard lock(handles.mutex);
    is_live = runtime != nullptr && handles.runtimes.contains(runtime) && runtime->tag == kRuntimeTag;
    if (is_live) owner = runtime->owner_thread_id;
  }
  // Both failures go to the thread's text alone, since the runtime is either not live or belongs
  // to another thread.
  if (!is_live) return record_thread(BridgeStatusInvalidArgument, "invalid Cubism runtime handle");
  if (owner != current_thread_id()) {
    return record_thread(BridgeStatusWrongThread, "Cubism runtime called from a non-owner thread");
  }
  return BridgeStatusOk;
}

// Gives null for a handle that is not live; it neither compares threads nor records an error.
BridgeRuntime* runtime_of_live_model(BridgeModel* model) {
  auto& handles = live();
  std::lock_guard lock(handles.mutex);
  if (model == nullptr || !handles.models.contains(model) || model->tag != kModelTag) return nullptr;
  return model->runtime;
}

std::int32_t check_model(BridgeModel* model) {
  BridgeRuntime* runtime = nullptr;
  std::uint64_t owner = 0;
  {
    // The lock must be released before check_runtime, which takes the same non-recursive mutex.
    auto& handles = live();
    std::lock_guard lock(handles.mutex);
    if (model != nullptr && handles.models.contains(model) && model->tag == kModelTag) {
      runtime = model->runtime;
      owner = model->owner_thread_id;
    }
  }
  if (runtime == nullptr) return record_thread(BridgeStatusInvalidArgument, "invalid Cubism model handle");
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  if (owner != current_thread_id()) {
    return record(runtime, BridgeStatusWrongThread, "Cubism model called from a non-owner thread");
  }
  return BridgeStatusOk;
}

std::int32_t check_gl_context(BridgeModel* model) {
  if (const auto status = check_model(model); status != BridgeStatusOk) return status;
  const std::uint64_t current = current_gl_context();
  if (current == 0) {
    return record(model->runtime, BridgeStatusNoGlContext,
                  "official Cubism renderer requires a current OpenGL context");
  }
  // A stored context of 0 accepts whichever context is current; once one is stored, only that one
  // passes.
  if (model->gl_context != 0 && model->gl_context != current) {
    return record(model->runtime, BridgeStatusWrongGlContext,
                  "official Cubism renderer called with a different OpenGL context");
  }
  return BridgeStatusOk;
}

std::int32_t add_model(BridgeRuntime* runtime) {
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  // One more increment would wrap the count to 0, as if no model were live.
  if (runtime->live_model_count == 0xFFFFFFFFu) {
    return record(runtime, BridgeStatusInternalFailure, "Cubism model count overflow");
  }
  ++runtime->live_model_count;
  return BridgeStatusOk;
}

void remove_model(BridgeRuntime* runtime) {
  if (check_runtime(runtime) == BridgeStatusOk && runtime->live_model_count > 0) --runtime->live_model_count;
}

std::int32_t add_renderer(BridgeRuntime* runtime) {
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  if (runtime->live_renderer_count == 0xFFFFFFFFu) {
    return record(runtime, BridgeStatusInternalFailure, "Cubism renderer count overflow");
  }
  ++runtime->live_renderer_count;
  return BridgeStatusOk;
}

std::uint32_t remove_renderer(BridgeRuntime* runtime) {
  // A runtime that fails its check keeps its count as far as the caller can tell: never report "last one".
  if (check_runtime(runtime) != BridgeStatusOk) return 0xFFFFFFFFu;
  // Going from 2 to 1 returns 1, and from 1 to 0 returns 0, the last one. A successful removal
  // returns at most 0xFFFFFFFE, so it can't be confused with the failure value.
  if (runtime->live_renderer_count > 0) --runtime->live_renderer_count;
  return runtime->live_renderer_count;
}

}  // namespace nuvel::cubism::bridge
