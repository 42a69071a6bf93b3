/* The C interface of the character renderer library (nuvel-cubism-renderer): it loads one approved
 * character model, animates it and draws it with OpenGL in the caller's framebuffer.
 *
 * Contract:
 * - Every function returns an int32 status (BridgeStatus) except nuvel_cubism_bridge_abi_version; nothing
 *   is thrown across the boundary and nothing is printed or logged. A failure leaves a text that
 *   nuvel_cubism_copy_last_error copies out (a size query with a null buffer first, then a buffer of
 *   exactly the size it reported).
 * - At most one runtime exists in a process. A runtime and every model made from it belong to the thread
 *   that created the runtime; any other thread gets BridgeStatusWrongThread.
 * - A model's OpenGL work (renderer creation, frames, and destroying a model that holds GL objects) runs
 *   in the OpenGL context that was current when its renderer was made.
 * - Handles are checked against the library's list of live handles, so a handle that was already
 *   destroyed gives BridgeStatusInvalidArgument instead of touching freed memory.
 * - Records start with their own size; every field is little-endian and pointers are 64 bits. The library
 *   keeps no pointer to a caller's record or buffer after a call returns.
 */
#ifndef NUVEL_CUBISM_RENDERER_H
#define NUVEL_CUBISM_RENDERER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NUVEL_CUBISM_API __declspec(dllexport)
#else
#define NUVEL_CUBISM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#define NUVEL_CUBISM_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define NUVEL_CUBISM_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define NUVEL_CUBISM_ABI_VERSION 6

typedef enum BridgeStatus {
  BridgeStatusOk = 0,
  BridgeStatusInvalidArgument = 1,
  BridgeStatusBufferTooSmall = 2,
  BridgeStatusAlreadyExists = 3,
  BridgeStatusAlreadyDisposed = 4,
  BridgeStatusWrongThread = 5,
  BridgeStatusMocRejected = 6,
  BridgeStatusExceptionCaught = 7,
  BridgeStatusInternalFailure = 8,
  BridgeStatusNoGlContext = 9,
  BridgeStatusWrongGlContext = 10,
  BridgeStatusModelsStillLive = 11,
  BridgeStatusContentRejected = 12,
  BridgeStatusOpenGlError = 13
} BridgeStatus;

typedef struct BridgeRuntime BridgeRuntime;
typedef struct BridgeModel BridgeModel;

typedef struct BridgeIdentity {
  uint32_t size;               /* always 24 */
  uint32_t abi_version;        /* always 6 */
  uint32_t core_version;       /* 0x06000001: major in the top byte, minor next, patch in the low 16 bits */
  uint32_t newest_moc_version; /* 6 */
  uint64_t thread_id;          /* the calling thread */
} BridgeIdentity;

typedef struct BridgeModelIdentity {
  uint32_t size;           /* always 40 */
  uint32_t texture_count;  /* 1 to 6 */
  uint32_t renderer_ready; /* 1 once the renderer exists */
  uint32_t constant_20200; /* always 20200 */
  uint64_t owner_thread_id;
  uint64_t gl_context; /* the context recorded at renderer creation, 0 before */
  float canvas_width;  /* model units */
  float canvas_height;
} BridgeModelIdentity;

typedef struct BridgeExpressionDescriptor {
  uint32_t size; /* must be 24 */
  uint32_t slot; /* 1 to 6 */
  const void* bytes;
  uint64_t length; /* 1 to 0xFFFFFFFF */
} BridgeExpressionDescriptor;

typedef struct BridgeTextureDescriptor {
  uint32_t size;          /* must be 40 */
  uint32_t width;         /* must be 2048 */
  uint32_t height;        /* must be 2048 */
  uint32_t stride;        /* must be width * 4 */
  const void* pixels;     /* RGBA8, alpha premultiplied, top row first */
  uint64_t byte_length;   /* must be height * stride */
  uint32_t premultiplied; /* must be 1 */
  uint32_t reserved;      /* must be 0 */
} BridgeTextureDescriptor;

typedef struct BridgeParameterOverride {
  uint32_t size;      /* must be 32 */
  uint32_t reserved;  /* must be 0 */
  const void* id;     /* not NUL-terminated */
  uint64_t id_length; /* 1 to 256, no 0 byte among them */
  float value;        /* finite */
  uint32_t reserved2; /* must be 0 */
} BridgeParameterOverride;

typedef enum BridgePhysicsQuality {
  BridgePhysicsQualityFromTarget = 0,
  BridgePhysicsQualityBatterySaver = 1,
  BridgePhysicsQualityBalanced = 2,
  BridgePhysicsQualityHigh = 3
} BridgePhysicsQuality;

typedef struct BridgeFrameInput {
  uint32_t size; /* must be 40 */
  float delta_seconds;
  uint32_t expression_slot; /* 0 (none) to 6 */
  float mouth_open;
  float mouth_form;
  uint32_t reserved;                        /* must be 0 */
  const BridgeParameterOverride* overrides; /* null only when the count is 0 */
  uint32_t override_count;                  /* 0 to 128 */
  uint32_t reserved2;                       /* must be 0 */
} BridgeFrameInput;

/* Where the last frame drew, in pixels of its target with OpenGL's origin at the bottom left: every pixel any
 * mesh touched lies inside, with a margin of two pixels that a linear filter reading the target may reach.
 * Empty (all 0) before the first frame and when nothing of the model lay within the target. */
typedef struct BridgeDrawnBounds {
  uint32_t size; /* must be 24 */
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
  uint32_t reserved; /* 0 */
} BridgeDrawnBounds;

NUVEL_CUBISM_STATIC_ASSERT(sizeof(void*) == 8, "the bridge ABI has 64-bit pointers");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeDrawnBounds) == 24, "BridgeDrawnBounds is 24 bytes");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeIdentity) == 24, "BridgeIdentity is 24 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeIdentity, thread_id) == 16, "BridgeIdentity layout");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeModelIdentity) == 40, "BridgeModelIdentity is 40 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeModelIdentity, owner_thread_id) == 16,
                           "BridgeModelIdentity layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeModelIdentity, gl_context) == 24, "BridgeModelIdentity layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeModelIdentity, canvas_width) == 32, "BridgeModelIdentity layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeModelIdentity, canvas_height) == 36, "BridgeModelIdentity layout");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeExpressionDescriptor) == 24,
                           "BridgeExpressionDescriptor is 24 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeExpressionDescriptor, bytes) == 8,
                           "BridgeExpressionDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeExpressionDescriptor, length) == 16,
                           "BridgeExpressionDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeTextureDescriptor) == 40, "BridgeTextureDescriptor is 40 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeTextureDescriptor, pixels) == 16, "BridgeTextureDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeTextureDescriptor, byte_length) == 24,
                           "BridgeTextureDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeTextureDescriptor, premultiplied) == 32,
                           "BridgeTextureDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeTextureDescriptor, reserved) == 36,
                           "BridgeTextureDescriptor layout");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeFrameInput) == 40, "BridgeFrameInput is 40 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeFrameInput, reserved) == 20, "BridgeFrameInput layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeFrameInput, overrides) == 24, "BridgeFrameInput layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeFrameInput, override_count) == 32, "BridgeFrameInput layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeFrameInput, reserved2) == 36, "BridgeFrameInput layout");
NUVEL_CUBISM_STATIC_ASSERT(sizeof(BridgeParameterOverride) == 32, "BridgeParameterOverride is 32 bytes");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeParameterOverride, id) == 8, "BridgeParameterOverride layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeParameterOverride, id_length) == 16,
                           "BridgeParameterOverride layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeParameterOverride, value) == 24, "BridgeParameterOverride layout");
NUVEL_CUBISM_STATIC_ASSERT(offsetof(BridgeParameterOverride, reserved2) == 28,
                           "BridgeParameterOverride layout");

/* Interface version; needs no runtime and never fails. */
NUVEL_CUBISM_API int32_t nuvel_cubism_bridge_abi_version(void);
NUVEL_CUBISM_API int32_t nuvel_cubism_query_identity(BridgeIdentity* out, uint64_t out_size);

/* The one runtime of the process; the creating thread becomes its owner. The variable must hold null. */
NUVEL_CUBISM_API int32_t nuvel_cubism_runtime_create(BridgeRuntime** runtime);
/* Sets the variable to null on success; a second destroy through it gives BridgeStatusAlreadyDisposed. */
NUVEL_CUBISM_API int32_t nuvel_cubism_runtime_destroy(BridgeRuntime** runtime);
NUVEL_CUBISM_API int32_t nuvel_cubism_runtime_ping(BridgeRuntime* runtime);

/* Copies the last error with its NUL: the runtime's when it has one, else the calling thread's. */
NUVEL_CUBISM_API int32_t nuvel_cubism_copy_last_error(BridgeRuntime* runtime, char* buffer,
                                                      uint64_t buffer_size, uint64_t* required_size);

NUVEL_CUBISM_API int32_t nuvel_cubism_check_moc_compatibility(BridgeRuntime* runtime, const void* moc,
                                                              uint64_t moc_size, uint32_t* moc_version);

NUVEL_CUBISM_API int32_t nuvel_cubism_model_create(BridgeRuntime* runtime, const void* model_json,
                                                   uint64_t model_json_size, const void* moc,
                                                   uint64_t moc_size, BridgeModel** model);
NUVEL_CUBISM_API int32_t nuvel_cubism_model_configure_animation(
    BridgeModel* model, const void* physics_json, uint64_t physics_json_size, const void* idle_motion_json,
    uint64_t idle_motion_json_size, const BridgeExpressionDescriptor* expressions, uint32_t expression_count);
NUVEL_CUBISM_API int32_t nuvel_cubism_model_create_renderer(BridgeModel* model, uint32_t target_width,
                                                            uint32_t target_height,
                                                            const BridgeTextureDescriptor* textures,
                                                            uint32_t texture_count);
/* Animates one frame and draws it into the bound framebuffer; the caller sets the viewport and clears (the
 * depth buffer too, to its default of 1, when the framebuffer has one: the opaque layers then mark what they
 * hide in it, so that nothing is shaded behind them). */
NUVEL_CUBISM_API int32_t nuvel_cubism_model_update_and_draw(BridgeModel* model, uint32_t target_width,
                                                            uint32_t target_height,
                                                            const BridgeFrameInput* input,
                                                            uint64_t input_size);
NUVEL_CUBISM_API int32_t nuvel_cubism_model_query_identity(BridgeModel* model, BridgeModelIdentity* out,
                                                           uint64_t out_size);
NUVEL_CUBISM_API int32_t nuvel_cubism_model_destroy(BridgeModel** model);
/* Animates one frame as nuvel_cubism_model_update_and_draw does, without drawing it, and gives in
 * `moved_pixels` (when not null) how far, in pixels of the target, the vertex that moved most lies from where
 * the last drawn frame put it: a frame that moved less than anyone can see may be left undrawn. Infinity
 * before the first frame is drawn and when the target's size differs from the last drawn frame's.
 * nuvel_cubism_model_draw then draws the frame animated. */
NUVEL_CUBISM_API int32_t nuvel_cubism_model_update(BridgeModel* model, uint32_t target_width,
                                                   uint32_t target_height, const BridgeFrameInput* input,
                                                   uint64_t input_size, float* moved_pixels);
/* Draws the frame the last nuvel_cubism_model_update animated into the bound framebuffer, which the caller
 * has prepared as for nuvel_cubism_model_update_and_draw; BridgeStatusInvalidArgument without one. */
NUVEL_CUBISM_API int32_t nuvel_cubism_model_draw(BridgeModel* model);
/* The physics quality of the model's frames (BridgePhysicsQuality). By default it follows the target's size,
 * for a caller that sizes its target by the quality: 512 pixels or less on the longer edge is battery saver,
 * 2048 or more high, anything between balanced. */
NUVEL_CUBISM_API int32_t nuvel_cubism_model_set_physics_quality(BridgeModel* model, uint32_t quality);
/* The bounds of the last frame drawn (see BridgeDrawnBounds), so that a caller showing the target can leave
 * out the part that stayed clear. */
NUVEL_CUBISM_API int32_t nuvel_cubism_model_query_drawn_bounds(BridgeModel* model, BridgeDrawnBounds* out,
                                                               uint64_t out_size);

/* Self-tests of the library; nothing in the system calls them. */
NUVEL_CUBISM_API int32_t nuvel_cubism_test_classify_moc(uint32_t consistent, uint32_t moc_version,
                                                        uint32_t newest_version);
NUVEL_CUBISM_API int32_t nuvel_cubism_test_exception_translation(void);
NUVEL_CUBISM_API int32_t nuvel_cubism_test_fail_next_disposal(BridgeRuntime* runtime, uint32_t stage);
NUVEL_CUBISM_API int32_t nuvel_cubism_test_partial_initialization_rollback(void);
NUVEL_CUBISM_API int32_t nuvel_cubism_test_wrong_thread(BridgeRuntime* runtime);
NUVEL_CUBISM_API int32_t nuvel_cubism_test_model_wrong_thread(BridgeModel* model);

#ifdef __cplusplus
}
#endif

#endif /* NUVEL_CUBISM_RENDERER_H */
