// The one runtime of the process: start-up and teardown of the stand-in SDK under the process-wide lock, the
// rollback of a failed creation, the poisoned state, injected teardown failures, the moc check, and the
// interface functions that need no model.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/bridge_objects.hpp"
#include "bridge/shader_files.hpp"
#include "nuvel_cubism_renderer.h"
#include "puppet/framework.hpp"
#include "puppet/model_file.hpp"

namespace nuvel::cubism::bridge {
namespace {

// Reported as core_version by the identity query; the moc check compares against
// kNewestModelFileVersion instead.
inline constexpr std::uint32_t kCoreVersion = 0x06000001;

// Progress of the process-wide Framework. The flags started, initialized and runtime_active are
// read and written under the mutex. Creation sets started before initialized and teardown clears
// them in reverse, so initialized implies started. runtime_active is set near the end of a
// creation and cleared only after a teardown has succeeded.
struct FrameworkState {
  std::mutex mutex;
  bool started = false;
  bool initialized = false;
  bool runtime_active = false;
  // Set when a teardown is cut short by an unexpected exception or when a rollback fails. Nothing
  // here clears it, so from then on both creation and teardown are refused.
  bool poisoned = false;
};

FrameworkState& framework_state() {
  static FrameworkState state;
  return state;
}

class NuvelAllocator final : public puppet::Allocator {
 public:
  void* allocate(std::size_t size) override { return std::malloc(size); }
  void deallocate(void* memory) override { std::free(memory); }
  // Rounds the size up to the next multiple: 100 bytes at alignment 64 become (100 + 63) / 64 * 64
  // = 128. Memory from aligned_alloc is released with plain free, which is why both deallocate
  // functions are alike.
  void* allocate_aligned(std::size_t size, std::size_t alignment) override {
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  void deallocate_aligned(void* memory) override { std::free(memory); }
};

NuvelAllocator& allocator() {
  static NuvelAllocator instance;
  return instance;
}

// start_up receives a pointer to this object, and static storage keeps that pointer valid after
// the call returns. The two shader callbacks are a pair: what load_shader_file allocates,
// release_shader_file frees.
const puppet::FrameworkOptions& framework_options() {
  static const puppet::FrameworkOptions options{nullptr, puppet::kLogLevelOff, &load_shader_file,
                                                &release_shader_file};
  return options;
}

// A type of its own lets teardown tell a requested failure, which can be retried, from a real
// exception, which poisons the Framework.
struct InjectedDisposalFailure {};

// Runs under the process-wide lock, with the runtime being destroyed or without one.
std::int32_t teardown(FrameworkState& state, BridgeRuntime* runtime) {
  if (state.poisoned) {
    return record(runtime, BridgeStatusInternalFailure,
                  "Cubism Framework teardown is poisoned after an unexpected exception");
  }
  // Each flag is cleared right after its own call succeeds, so a repeated teardown resumes at the
  // step that failed. With stage 2 armed, the first destroy runs dispose(), clears initialized and
  // fails before clean_up(); the second skips dispose() and finishes. step only selects the
  // message for an injected failure.
  int step = 0;
  try {
    if (state.initialized) {
      step = 1;
      if (runtime != nullptr && runtime->armed_disposal_failure_stage == 1) {
        // Disarmed before the throw, so the failure happens once and the next destroy gets past
        // this point.
        runtime->armed_disposal_failure_stage = 0;
        throw InjectedDisposalFailure{};
      }
      puppet::framework::dispose();
      state.initialized = false;
    }
    if (state.started) {
      step = 2;
      if (runtime != nullptr && runtime->armed_disposal_failure_stage == 2) {
        runtime->armed_disposal_failure_stage = 0;
        throw InjectedDisposalFailure{};
      }
      puppet::framework::clean_up();
      state.started = false;
    }
  } catch (const InjectedDisposalFailure&) {
    return record(runtime, BridgeStatusExceptionCaught,
                  step == 1 ? "injected CubismFramework::Dispose failure"
                            : "injected CubismFramework::CleanUp failure");
  } catch (...) {
    // After an unexpected exception there is no telling how much of dispose() or clean_up() took
    // effect, so neither is tried again.
    state.poisoned = true;
    return record_current_exception(runtime);
  }
  return BridgeStatusOk;
}

// Puts the Framework back to idle after a failed creation; a rollback that cannot finish poisons it.
void roll_back() noexcept {
  auto& state = framework_state();
  try {
    std::lock_guard lock(state.mutex);
    // A live runtime still needs the Framework, so an exception thrown by a second creation must
    // not tear it down. Otherwise the flags show how far the failed creation got, and teardown
    // undoes just those steps.
    if (!state.runtime_active && teardown(state, nullptr) != BridgeStatusOk) state.poisoned = true;
  } catch (...) {
    // Also reached when taking the lock throws. The function is noexcept, so an exception has to
    // end here.
    state.poisoned = true;
    record_current_exception(nullptr);
  }
}

// Brings the Framework up step by step, then allocates the runtime. Every flag is set only after
// its step succeeded, which gives roll_back an exact record: if initialize() throws, only started
// is set and only clean_up() runs. Failures returned as a status do not go through roll_back; only
// exceptions do.
std::int32_t runtime_create(BridgeRuntime** out) {
  // Requiring a null handle keeps a live runtime pointer from being overwritten and lost.
  if (out == nullptr || *out != nullptr) {
    return record_thread(BridgeStatusInvalidArgument, "runtime output must point to a null handle");
  }
  auto& state = framework_state();
  std::lock_guard lock(state.mutex);
  if (state.poisoned) {
    return record_thread(BridgeStatusInternalFailure,
                         "Cubism Framework is poisoned after an incomplete teardown");
  }
  if (state.runtime_active)
    return record_thread(BridgeStatusAlreadyExists, "only one Cubism runtime may be active");
  if (!state.started) {
    if (!puppet::framework::start_up(&allocator(), &framework_options())) {
      return record_thread(BridgeStatusInternalFailure, "CubismFramework::StartUp failed");
    }
    state.started = true;
  }
  if (!state.initialized) {
    puppet::framework::initialize();
    state.initialized = true;
  }
  auto runtime = std::make_unique<BridgeRuntime>();
  runtime->tag = kRuntimeTag;
  runtime->owner_thread_id = current_thread_id();
  // The unique_ptr still owns the runtime here. If registration throws, the object is freed and
  // runtime_active is still false, so roll_back is allowed to tear the Framework down.
  register_runtime(runtime.get());
  state.runtime_active = true;
  *out = runtime.release();
  return BridgeStatusOk;
}

// Destroys the runtime only when no model or renderer is live and teardown succeeds. On any
// failure status the caller's handle stays as it was, so destroy can be called again, for instance
// after the models are gone.
std::int32_t runtime_destroy(BridgeRuntime** variable) {
  if (variable == nullptr) return record_thread(BridgeStatusInvalidArgument, "runtime pointer is null");
  if (*variable == nullptr)
    return record_thread(BridgeStatusAlreadyDisposed, "Cubism runtime is already disposed");
  BridgeRuntime* runtime = *variable;
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  auto& state = framework_state();
  std::lock_guard lock(state.mutex);
  if (!state.runtime_active) {
    return record(runtime, BridgeStatusInternalFailure,
                  "Cubism runtime active-state invariant failed during destroy");
  }
  if (runtime->live_model_count != 0) {
    return record(runtime, BridgeStatusModelsStillLive,
                  "Cubism runtime cannot be destroyed while an official model is live");
  }
  // Checked after the models: with none live, a remaining renderer count means the bookkeeping is
  // off, hence an internal failure and not a caller error.
  if (runtime->live_renderer_count != 0) {
    return record(runtime, BridgeStatusInternalFailure,
                  "Cubism runtime renderer-count invariant failed during destroy");
  }
  // Teardown comes before unregistering because a failure must leave the runtime registered and
  // active, ready for another attempt.
  if (const auto status = teardown(state, runtime); status != BridgeStatusOk) return status;
  unregister_runtime(runtime);
  runtime->tag = 0;
  *variable = nullptr;
  state.runtime_active = false;
  delete runtime;
  return BridgeStatusOk;
}

// Prefers the runtime's own message and falls back to the calling thread's when the runtime is
// null or has no message stored.
std::int32_t copy_last_error(BridgeRuntime* runtime, char* buffer, std::uint64_t buffer_size,
                             std::uint64_t* required_size) {
  const std::string* source = &thread_last_error();
  if (runtime != nullptr) {
    if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
    if (!runtime->last_error.empty()) source = &runtime->last_error;
  }
  if (source->size() == static_cast<std::size_t>(-1)) {
    return record_thread(BridgeStatusInternalFailure, "last-error length overflow");
  }
  // Counts the terminating null: "runtime pointer is null" has 23 characters and needs 24 bytes,
  // so a 23-byte buffer is refused.
  const std::uint64_t required = source->size() + 1;
  if (required_size != nullptr) *required_size = required;
  // Returned without recording an error, so asking for the size with a null buffer does not
  // replace the message that the second call is meant to fetch.
  if (buffer == nullptr || buffer_size < required) return BridgeStatusBufferTooSmall;
  std::memcpy(buffer, source->c_str(), required);
  return BridgeStatusOk;
}

// Version 0 counts as unknown. With newest_version 5, a consistent moc of version 3 or 5 passes,
// while 0 and 6 are rejected.
std::int32_t classify_moc(std::uint32_t consistent, std::uint32_t moc_version, std::uint32_t newest_version) {
  return consistent != 0 && moc_version != 0 && moc_version <= newest_version ? BridgeStatusOk
                                                                              : BridgeStatusMocRejected;
}

std::int32_t check_moc_compatibility(BridgeRuntime* runtime, const void* moc, std::uint64_t size,
                                     std::uint32_t* version) {
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  if (moc == nullptr || size == 0 || version == nullptr || size > kMaxInputBytes) {
    return record(runtime, BridgeStatusInvalidArgument, "invalid moc compatibility input");
  }
  *version = 0;
  // The caller's pointer may have any alignment, so the check works on a copy placed at
  // kModelFileAlignment.
  void* aligned = allocator().allocate_aligned(size, puppet::kModelFileAlignment);
  if (aligned == nullptr) {
    return record(runtime, BridgeStatusInternalFailure, "could not allocate aligned moc validation storage");
  }
  std::memcpy(aligned, moc, size);
  const auto* bytes = static_cast<const std::uint8_t*>(aligned);
  const bool consistent = puppet::read_model_file(bytes, size).has_value();
  const std::uint32_t found = consistent ? puppet::model_file_version(bytes, size) : 0;
  // The copy is no longer needed once both results are held in locals, so one release serves every
  // return below.
  allocator().deallocate_aligned(aligned);
  if (!consistent) return record(runtime, BridgeStatusMocRejected, "moc consistency validation failed");
  *version = found;
  // The version has already been written out, so a caller can still see which one was rejected as
  // too new. An inconsistent moc leaves it at 0.
  if (classify_moc(1, found, puppet::kNewestModelFileVersion) != BridgeStatusOk) {
    return record(runtime, BridgeStatusMocRejected,
                  "moc version is unknown or newer than the locked Cubism Core");
  }
  return BridgeStatusOk;
}

// Arms one failure for a later teardown: stage 1 fails in place of dispose(), stage 2 in place of
// clean_up(). An armed stage cannot be replaced until teardown has used it up.
std::int32_t fail_next_disposal(BridgeRuntime* runtime, std::uint32_t stage) {
  if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
  if (stage != 1 && stage != 2) {
    return record(runtime, BridgeStatusInvalidArgument, "invalid Cubism disposal failure stage");
  }
  if (runtime->armed_disposal_failure_stage != 0) {
    return record(runtime, BridgeStatusAlreadyExists, "Cubism disposal failure is already armed");
  }
  runtime->armed_disposal_failure_stage = stage;
  return BridgeStatusOk;
}

// Starts the Framework without creating a runtime, then throws. The exported wrapper catches that
// and calls roll_back, which finds both flags set and runtime_active false and so runs the full
// teardown.
std::int32_t partial_initialization_rollback() {
  auto& state = framework_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.runtime_active || state.started || state.initialized) {
      return record_thread(BridgeStatusAlreadyExists,
                           "partial-initialization test requires an idle Framework");
    }
    if (!puppet::framework::start_up(&allocator(), &framework_options())) {
      return record_thread(BridgeStatusInternalFailure,
                           "partial-initialization test could not start Framework");
    }
    state.started = true;
    puppet::framework::initialize();
    state.initialized = true;
  }
  throw std::runtime_error("intentional partial-initialization rollback test");
}

// Runs `check` on a new thread and returns what it returned there; the stored status starts as an
// internal failure so that a thread that never ran cannot pass for success.
template <class Check>
std::int32_t check_on_new_thread(Check check) {
  std::int32_t status = BridgeStatusInternalFailure;
  try {
    std::thread worker([&] { status = check(); });
    // Joining before status is read makes the worker's write visible here and keeps the captured
    // reference valid while the thread runs.
    worker.join();
  } catch (...) {
    return record_current_exception(nullptr);
  }
  return status;
}

}  // namespace
}  // namespace nuvel::cubism::bridge

using namespace nuvel::cubism::bridge;

extern "C" {

int32_t nuvel_cubism_bridge_abi_version(void) { return NUVEL_CUBISM_ABI_VERSION; }

int32_t nuvel_cubism_query_identity(BridgeIdentity* out, uint64_t out_size) {
  try {
    // The size must match exactly, so a caller built with another struct layout is turned away
    // before anything is written.
    if (out == nullptr || out_size != sizeof(BridgeIdentity)) {
      return record_thread(BridgeStatusInvalidArgument, "identity output size does not match the bridge ABI");
    }
    std::memset(out, 0, sizeof *out);
    out->size = sizeof(BridgeIdentity);
    out->abi_version = NUVEL_CUBISM_ABI_VERSION;
    out->core_version = kCoreVersion;
    out->newest_moc_version = nuvel::cubism::puppet::kNewestModelFileVersion;
    out->thread_id = current_thread_id();
    return BridgeStatusOk;
  } catch (...) {
    return record_current_exception(nullptr);
  }
}

int32_t nuvel_cubism_runtime_create(BridgeRuntime** runtime) {
  try {
    return runtime_create(runtime);
  } catch (...) {
    // Recorded before the rollback, which may record errors of its own; the caller gets the status
    // of the original exception. By now unwinding has released the mutex that roll_back takes
    // again.
    const auto status = record_current_exception(nullptr);
    roll_back();
    return status;
  }
}

int32_t nuvel_cubism_runtime_destroy(BridgeRuntime** runtime) {
  try {
    return runtime_destroy(runtime);
  } catch (...) {
    return record_current_exception(runtime != nullptr ? *runtime : nullptr);
  }
}

int32_t nuvel_cubism_runtime_ping(BridgeRuntime* runtime) {
  try {
    return check_runtime(runtime);
  } catch (...) {
    return record_current_exception(nullptr);
  }
}

int32_t nuvel_cubism_copy_last_error(BridgeRuntime* runtime, char* buffer, uint64_t buffer_size,
                                     uint64_t* required_size) {
  try {
    return copy_last_error(runtime, buffer, buffer_size, required_size);
  } catch (...) {
    return record_current_exception(nullptr);
  }
}

int32_t nuvel_cubism_check_moc_compatibility(BridgeRuntime* runtime, const void* moc, uint64_t moc_size,
                                             uint32_t* moc_version) {
  try {
    return check_moc_compatibility(runtime, moc, moc_size, moc_version);
  } catch (...) {
    return record_current_exception(runtime);
  }
}

int32_t nuvel_cubism_test_classify_moc(uint32_t consistent, uint32_t moc_version, uint32_t newest_version) {
  return classify_moc(consistent, moc_version, newest_version);
}

int32_t nuvel_cubism_test_exception_translation(void) {
  try {
    throw std::runtime_error("intentional Cubism bridge exception-boundary test");
  } catch (...) {
    return record_current_exception(nullptr);
  }
}

int32_t nuvel_cubism_test_fail_next_disposal(BridgeRuntime* runtime, uint32_t stage) {
  try {
    return fail_next_disposal(runtime, stage);
  } catch (...) {
    return record_current_exception(runtime);
  }
}

int32_t nuvel_cubism_test_partial_initialization_rollback(void) {
  try {
    return partial_initialization_rollback();
  } catch (...) {
    const auto status = record_current_exception(nullptr);
    roll_back();
    return status;
  }
}

int32_t nuvel_cubism_test_wrong_thread(BridgeRuntime* runtime) {
  try {
    if (const auto status = check_runtime(runtime); status != BridgeStatusOk) return status;
    // The same handle has just passed on the calling thread, so a failure here comes from the
    // change of thread.
    return check_on_new_thread([runtime] { return check_runtime(runtime); });
  } catch (...) {
    return record_current_exception(nullptr);
  }
}

int32_t nuvel_cubism_test_model_wrong_thread(BridgeModel* model) {
  try {
    if (const auto status = check_model(model); status != BridgeStatusOk) return status;
    return check_on_new_thread([model] { return check_model(model); });
  } catch (...) {
    return record_current_exception(runtime_of_live_model(model));
  }
}

}  // extern "C"
