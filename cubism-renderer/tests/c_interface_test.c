/* The C interface as a C program sees it: compiled as C11 against the public header (whose record layouts
 * are checked by its static assertions when compiled here) and linked to the shared library. Reports each
 * case as "ok" or "not ok" and exits with 1 when any failed. The fixture character is read from the folder
 * named by NUVEL_CUBISM_FIXTURES. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nuvel_cubism_renderer.h"

/* Drives the C interface from plain C, comparing status codes and error texts case by case. A case
   runs between begin_case and end_case; the expectation macros print a mismatch and set a flag but
   carry on, and end_case turns the flag into one line of output and at most one added failure.
   These globals hold a single case, so cases must not nest. The main function loads the fixture
   files first, runs the cases that need no runtime, then the lifecycle, which creates and destroys
   the runtimes and models itself. */
static int g_failures = 0;
static int g_case_failed = 0;
static const char* g_case = "";

/* The do/while wrapper makes the macro one statement, so it can follow an unbraced if. A failed
   condition does not leave the function: later lines still run and must cope with what the failed
   call left behind. */
#define EXPECT(cond)                                                 \
  do {                                                               \
    if (!(cond)) {                                                   \
      printf("    %s:%d: expected %s\n", __FILE__, __LINE__, #cond); \
      g_case_failed = 1;                                             \
    }                                                                \
  } while (0)

/* The call is evaluated once, into got_, since it usually has side effects; `want` is expanded
   more than once and should have none. */
#define EXPECT_STATUS(expr, want)                                                              \
  do {                                                                                         \
    int32_t got_ = (expr);                                                                     \
    if (got_ != (want)) {                                                                      \
      printf("    %s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #expr, got_, (want)); \
      g_case_failed = 1;                                                                       \
    }                                                                                          \
  } while (0)

static void begin_case(const char* name) {
  /* Keeps the pointer, not a copy, so the name must live until end_case; the callers pass string
     literals. */
  g_case = name;
  g_case_failed = 0;
}

static void end_case(void) {
  printf("%s - %s\n", g_case_failed ? "not ok" : "ok", g_case);
  /* Counts cases, not expectations: three mismatches in one case add 1. */
  if (g_case_failed) ++g_failures;
}

/* The last error as the caller's pattern reads it: size query, then a buffer of exactly that size. */
static const char* last_error(BridgeRuntime* runtime) {
  /* One buffer for the whole process: the next call overwrites the text, so use or copy it at
     once, and never call this from two threads at the same time. */
  static char text[1024];
  uint64_t required = 0;
  text[0] = '\0';
  /* A size query is answered with "buffer too small" even on success, and the size includes the
     terminating zero. The bracketed texts returned on failure match no expected error, so
     EXPECT_ERROR reports them as a mismatch. */
  if (nuvel_cubism_copy_last_error(runtime, NULL, 0, &required) != BridgeStatusBufferTooSmall ||
      required > sizeof text) {
    return "<size query failed>";
  }
  if (nuvel_cubism_copy_last_error(runtime, text, required, NULL) != BridgeStatusOk) return "<copy failed>";
  return text;
}

/* A null runtime asks for the calling thread's own text, a runtime for the text kept with it. */
#define EXPECT_ERROR(runtime, want)                                                                \
  do {                                                                                             \
    const char* got_ = last_error(runtime);                                                        \
    if (strcmp(got_, (want)) != 0) {                                                               \
      printf("    %s:%d: last error \"%s\", expected \"%s\"\n", __FILE__, __LINE__, got_, (want)); \
      g_case_failed = 1;                                                                           \
    }                                                                                              \
  } while (0)

struct Bytes {
  unsigned char* data;
  uint64_t size;
};

/* Returns a size of 0 on any failure, including an empty file or an unset variable. The caller
   owns `data` and frees it. */
static struct Bytes read_fixture(const char* name) {
  struct Bytes bytes = {NULL, 0};
  const char* root = getenv("NUVEL_CUBISM_FIXTURES");
  char path[4096];
  FILE* file;
  long size;
  if (root == NULL) return bytes;
  snprintf(path, sizeof path, "%s/standard/%s", root, name);
  file = fopen(path, "rb");
  if (file == NULL) return bytes;
  /* The size is assigned inside the condition, and ftell's -1 on error fails the same test as an
     empty file. The second seek goes back to the start, without which fread would find nothing. */
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0) {
    bytes.data = malloc((size_t)size);
    /* Set only after a complete read, so a size other than 0 vouches for the whole file. */
    if (bytes.data != NULL && fread(bytes.data, 1, (size_t)size, file) == (size_t)size) {
      bytes.size = (uint64_t)size;
    }
  }
  fclose(file);
  return bytes;
}

static struct Bytes g_model_json;
static struct Bytes g_moc;

/* Uses the globals that main fills, so it works only after both fixtures are read. */
static int32_t create_fixture_model(BridgeRuntime* runtime, BridgeModel** model) {
  return nuvel_cubism_model_create(runtime, g_model_json.data, g_model_json.size, g_moc.data, g_moc.size,
                                   model);
}

static void test_abi_version_and_identity(void) {
  /* One byte either side of the right size, nothing at all, and 40, the size of other records in
     this interface. */
  static const uint64_t wrong_sizes[] = {23, 25, 0, 40};
  BridgeIdentity identity;
  size_t i;
  begin_case("ABI version 6 without a runtime; identity refuses sizes other than 24");
  EXPECT_STATUS(nuvel_cubism_bridge_abi_version(), 6);
  for (i = 0; i < sizeof wrong_sizes / sizeof wrong_sizes[0]; ++i) {
    EXPECT_STATUS(nuvel_cubism_query_identity(&identity, wrong_sizes[i]), BridgeStatusInvalidArgument);
    EXPECT_ERROR(NULL, "identity output size does not match the bridge ABI");
  }
  EXPECT_STATUS(nuvel_cubism_query_identity(NULL, 24), BridgeStatusInvalidArgument);
  /* Fills the record with a pattern that matches none of the exact values expected below, so a
     field the call left unwritten would show. */
  memset(&identity, 0xAB, sizeof identity);
  EXPECT_STATUS(nuvel_cubism_query_identity(&identity, 24), BridgeStatusOk);
  EXPECT(identity.size == 24);
  EXPECT(identity.abi_version == 6);
  EXPECT(identity.core_version == 0x06000001u);
  EXPECT(identity.newest_moc_version == 6);
  EXPECT(identity.thread_id != 0);
  end_case();
}

/* The 24 bytes of BridgeIdentity are also the size that the identity query insists on. */
static void test_record_layouts(void) {
  begin_case("record sizes as a C compiler lays them out (offsets are asserted by the header)");
  EXPECT(sizeof(BridgeIdentity) == 24);
  EXPECT(sizeof(BridgeModelIdentity) == 40);
  EXPECT(sizeof(BridgeExpressionDescriptor) == 24);
  EXPECT(sizeof(BridgeTextureDescriptor) == 40);
  EXPECT(sizeof(BridgeFrameInput) == 40);
  EXPECT(sizeof(BridgeParameterOverride) == 32);
  end_case();
}

/* Runs on a new thread, where no call has failed yet. The size starts at 99 so that the expected
   1, an empty text's terminating zero, must have been written by the call. Status and size go back
   through the two-element array, read after the join. */
static void* fresh_thread_error_size(void* out) {
  uint64_t required = 99;
  int32_t status = nuvel_cubism_copy_last_error(NULL, NULL, 0, &required);
  ((uint64_t*)out)[0] = (uint64_t)status;
  ((uint64_t*)out)[1] = required;
  return NULL;
}

static void test_copy_last_error_protocol(void) {
  static const char kText[] = "identity output size does not match the bridge ABI";
  /* Eight spare bytes past the text let the case see a write beyond the exact size. */
  char buffer[sizeof kText + 8];
  uint64_t required = 0;
  uint64_t fresh[2] = {0, 0};
  pthread_t thread;
  begin_case("copy_last_error: size query, short buffer, exact buffer, NULL runtime, fresh thread");
  EXPECT(pthread_create(&thread, NULL, fresh_thread_error_size, fresh) == 0 &&
         pthread_join(thread, NULL) == 0);
  EXPECT(fresh[0] == BridgeStatusBufferTooSmall && fresh[1] == 1);

  /* Puts a known text in this thread's slot; the sizes below are measured against it. */
  EXPECT_STATUS(nuvel_cubism_query_identity(NULL, 24), BridgeStatusInvalidArgument);
  EXPECT_STATUS(nuvel_cubism_copy_last_error(NULL, NULL, 0, &required), BridgeStatusBufferTooSmall);
  /* The text has 50 characters, so the required size is 51 with its terminating zero. */
  EXPECT(required == sizeof kText);
  memset(buffer, 'x', sizeof buffer);
  EXPECT_STATUS(nuvel_cubism_copy_last_error(NULL, buffer, required - 1, &required),
                BridgeStatusBufferTooSmall);
  /* A buffer one byte short stays untouched rather than receiving a cut text: with 51 required, 50
     bytes are offered, and both the first and the last of them (index 49) still hold the filler. */
  EXPECT(buffer[0] == 'x' && buffer[required - 2] == 'x');
  EXPECT_STATUS(nuvel_cubism_copy_last_error(NULL, buffer, required, NULL), BridgeStatusOk);
  EXPECT(memcmp(buffer, kText, sizeof kText) == 0);
  /* The first byte after the terminating zero: an exact-size copy must stop before it. */
  EXPECT(buffer[sizeof kText] == 'x');
  /* Copying leaves the text in place. */
  EXPECT_ERROR(NULL, kText);
  end_case();
}

/* Needs a live runtime. A failure on a valid runtime is recorded with that runtime; failures that
   have no valid runtime to record on reach only the thread's text. */
static void test_runtime_text_and_thread_text(BridgeRuntime* runtime) {
  unsigned char garbage[64];
  uint32_t version = 1;
  begin_case("a runtime's own text outlives later thread-only errors; NULL gives the thread's");
  memset(garbage, 0x5A, sizeof garbage);
  /* The zero size is what makes this input invalid. It plants the runtime text that the two later
     failures must leave alone. */
  EXPECT_STATUS(nuvel_cubism_check_moc_compatibility(runtime, garbage, 0, &version),
                BridgeStatusInvalidArgument);
  EXPECT_ERROR(runtime, "invalid moc compatibility input");
  EXPECT_STATUS(nuvel_cubism_runtime_ping((BridgeRuntime*)garbage), BridgeStatusInvalidArgument);
  EXPECT_STATUS(nuvel_cubism_model_destroy(NULL), BridgeStatusInvalidArgument);
  EXPECT_ERROR(runtime, "invalid moc compatibility input");
  /* The thread's text holds the latest failure, so the null model has replaced the message of the
     bad ping. */
  EXPECT_ERROR(NULL, "model pointer is null");
  end_case();
}

struct PingResult {
  BridgeRuntime* runtime;
  int32_t status;
  char text[128];
};

/* Reads the text on this thread, because a null runtime means the calling thread's text and the
   main thread would get its own. It is copied out since last_error's buffer is reused; that buffer
   is not contended, as the main thread is waiting in the join. */
static void* ping_from_other_thread(void* arg) {
  struct PingResult* result = arg;
  result->status = nuvel_cubism_runtime_ping(result->runtime);
  snprintf(result->text, sizeof result->text, "%s", last_error(NULL));
  return NULL;
}

/* Needs a live runtime and a live model, both created by this thread. */
static void test_handle_checks(BridgeRuntime* runtime, BridgeModel* model) {
  uint64_t fake[4] = {0x4E5556454C435542ull - 1, 0, 0, 0};
  struct PingResult other = {NULL, 0, ""};
  pthread_t thread;
  begin_case("wrong tag gives 1, another thread gives 5, neither touches the runtime's text");
  /* An out-of-range stage arms nothing, and leaves a text on the runtime that the end of the case
     looks for again, to show that none of the handle errors in between replaced it. */
  EXPECT_STATUS(nuvel_cubism_test_fail_next_disposal(runtime, 9), BridgeStatusInvalidArgument);
  EXPECT_ERROR(runtime, "invalid Cubism disposal failure stage");
  EXPECT_STATUS(nuvel_cubism_runtime_ping((BridgeRuntime*)fake), BridgeStatusInvalidArgument);
  EXPECT_ERROR(NULL, "invalid Cubism runtime handle");
  /* A fake carrying the right tag is still not a live handle. */
  fake[0] = 0x4E5556454C435542ull;
  /* The tag alone is therefore not enough for a handle to be accepted. */
  EXPECT_STATUS(nuvel_cubism_runtime_ping((BridgeRuntime*)fake), BridgeStatusInvalidArgument);
  other.runtime = runtime;
  EXPECT(pthread_create(&thread, NULL, ping_from_other_thread, &other) == 0 &&
         pthread_join(thread, NULL) == 0);
  EXPECT(other.status == BridgeStatusWrongThread);
  EXPECT(strcmp(other.text, "Cubism runtime called from a non-owner thread") == 0);
  EXPECT_STATUS(nuvel_cubism_test_wrong_thread(runtime), BridgeStatusWrongThread);
  EXPECT_STATUS(nuvel_cubism_test_model_wrong_thread(model), BridgeStatusWrongThread);
  /* The refused calls from the other thread leave the runtime usable by its owner. */
  EXPECT_STATUS(nuvel_cubism_runtime_ping(runtime), BridgeStatusOk);
  EXPECT_ERROR(runtime, "invalid Cubism disposal failure stage");
  end_case();
}

static void test_exception_and_classifier(void) {
  /* With 6 as the newest version, 1 and 6 are the accepted ends of the range, and 0 and 7 fall
     just outside. The first row has a version in range and is rejected for its inconsistency
     alone. */
  static const uint32_t table[][4] = {
      /* consistent, version, newest, expected */
      {0, 5, 6, BridgeStatusMocRejected}, {1, 0, 6, BridgeStatusMocRejected},
      {1, 7, 6, BridgeStatusMocRejected}, {1, 6, 6, BridgeStatusOk},
      {1, 1, 6, BridgeStatusOk},
  };
  size_t i;
  begin_case("exception translation gives 7 with its text; the moc classifier table");
  EXPECT_STATUS(nuvel_cubism_test_exception_translation(), BridgeStatusExceptionCaught);
  EXPECT_ERROR(NULL, "intentional Cubism bridge exception-boundary test");
  for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
    EXPECT_STATUS(nuvel_cubism_test_classify_moc(table[i][0], table[i][1], table[i][2]),
                  (int32_t)table[i][3]);
  }
  end_case();
}

/* The cases here share `runtime` and `model` and depend on their order: each starts from the
   handles the one before left. The two helper tests run while both are live, and a model must be
   gone before its runtime can be. */
static void test_lifecycle(void) {
  BridgeRuntime* runtime = NULL;
  BridgeRuntime* second = NULL;
  BridgeRuntime* stale = NULL;
  BridgeModel* model = NULL;
  BridgeModel* stale_model = NULL;
  uint32_t stage;

  begin_case("lifecycle: double create, destroy with a live model, second destroy, create again");
  EXPECT_STATUS(nuvel_cubism_runtime_create(NULL), BridgeStatusInvalidArgument);
  EXPECT_ERROR(NULL, "runtime output must point to a null handle");
  EXPECT_STATUS(nuvel_cubism_runtime_create(&runtime), BridgeStatusOk);
  EXPECT(runtime != NULL);
  /* The output must point to a null handle, so passing the live one again is an invalid argument;
     the null `second` passes that check and meets the limit of one runtime instead. */
  EXPECT_STATUS(nuvel_cubism_runtime_create(&runtime), BridgeStatusInvalidArgument);
  EXPECT_STATUS(nuvel_cubism_runtime_create(&second), BridgeStatusAlreadyExists);
  EXPECT(second == NULL);
  EXPECT_ERROR(NULL, "only one Cubism runtime may be active");
  EXPECT_STATUS(nuvel_cubism_test_partial_initialization_rollback(), BridgeStatusAlreadyExists);
  EXPECT_ERROR(NULL, "partial-initialization test requires an idle Framework");
  EXPECT_STATUS(create_fixture_model(runtime, &model), BridgeStatusOk);
  /* A refused destroy leaves the pointer and the runtime as they were, so the model stays usable
     for the tests that follow. */
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusModelsStillLive);
  EXPECT_ERROR(runtime, "Cubism runtime cannot be destroyed while an official model is live");
  EXPECT(runtime != NULL);
  EXPECT_STATUS(nuvel_cubism_runtime_ping(runtime), BridgeStatusOk);
  end_case();

  test_runtime_text_and_thread_text(runtime);
  test_handle_checks(runtime, model);

  begin_case("a destroyed model's stale handle gives 1 instead of reading freed memory");
  /* Destroy sets the caller's pointer to null, so the old address has to be kept beforehand. */
  stale_model = model;
  EXPECT_STATUS(nuvel_cubism_model_destroy(&model), BridgeStatusOk);
  EXPECT(model == NULL);
  /* A pointer to a null handle means already disposed, while the saved address is an invalid
     handle: two different codes for what looks like the same second destroy. */
  EXPECT_STATUS(nuvel_cubism_model_destroy(&model), BridgeStatusAlreadyDisposed);
  EXPECT_ERROR(NULL, "Cubism model is already disposed");
  EXPECT_STATUS(nuvel_cubism_model_destroy(&stale_model), BridgeStatusInvalidArgument);
  EXPECT_ERROR(NULL, "invalid Cubism model handle");
  /* Validity is checked before the thread: a dead handle gives the invalid-argument code, not the
     wrong-thread one. */
  EXPECT_STATUS(nuvel_cubism_test_model_wrong_thread(stale_model), BridgeStatusInvalidArgument);
  end_case();

  begin_case("injected teardown failures: each stage fails once, then destroy completes");
  for (stage = 1; stage <= 2; ++stage) {
    /* The first round uses the runtime left by the cases above; the second needs a new one, since
       each round ends by destroying it. */
    if (runtime == NULL) EXPECT_STATUS(nuvel_cubism_runtime_create(&runtime), BridgeStatusOk);
    EXPECT_STATUS(nuvel_cubism_test_fail_next_disposal(runtime, stage), BridgeStatusOk);
    /* Only one failure can be armed at a time; the second request is refused and the first still
       fires in the destroy below. */
    EXPECT_STATUS(nuvel_cubism_test_fail_next_disposal(runtime, stage), BridgeStatusAlreadyExists);
    EXPECT_ERROR(runtime, "Cubism disposal failure is already armed");
    EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusExceptionCaught);
    EXPECT_ERROR(runtime, stage == 1 ? "injected CubismFramework::Dispose failure"
                                     : "injected CubismFramework::CleanUp failure");
    /* After a failed destroy the handle is still valid, answers a ping and still counts as the one
       active runtime. The injected failure is spent, so repeating the destroy completes it. */
    EXPECT(runtime != NULL);
    EXPECT_STATUS(nuvel_cubism_runtime_ping(runtime), BridgeStatusOk);
    EXPECT_STATUS(nuvel_cubism_runtime_create(&second), BridgeStatusAlreadyExists);
    EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusOk);
    EXPECT(runtime == NULL);
  }
  /* The stages run from 1 to 2, so 0 and 3 are the nearest refused values. This runtime stays
     alive for the next case. */
  EXPECT_STATUS(nuvel_cubism_runtime_create(&runtime), BridgeStatusOk);
  EXPECT_STATUS(nuvel_cubism_test_fail_next_disposal(runtime, 0), BridgeStatusInvalidArgument);
  EXPECT_STATUS(nuvel_cubism_test_fail_next_disposal(runtime, 3), BridgeStatusInvalidArgument);
  end_case();

  begin_case("a destroyed runtime's stale handle gives 1 instead of reading freed memory");
  stale = runtime;
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusOk);
  EXPECT(runtime == NULL);
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusAlreadyDisposed);
  EXPECT_ERROR(NULL, "Cubism runtime is already disposed");
  /* A null pointer to the handle is a caller's mistake with its own text, unlike a pointer to a
     handle that is already null. */
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(NULL), BridgeStatusInvalidArgument);
  EXPECT_ERROR(NULL, "runtime pointer is null");
  EXPECT_STATUS(nuvel_cubism_runtime_ping(stale), BridgeStatusInvalidArgument);
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(&stale), BridgeStatusInvalidArgument);
  EXPECT_ERROR(NULL, "invalid Cubism runtime handle");
  EXPECT_STATUS(nuvel_cubism_copy_last_error(stale, NULL, 0, NULL), BridgeStatusInvalidArgument);
  /* `model` has been null since its destroy, so the dead runtime is the bad argument here. */
  EXPECT_STATUS(create_fixture_model(stale, &model), BridgeStatusInvalidArgument);
  end_case();

  begin_case("partial-initialization rollback gives 7 and leaves the library idle");
  EXPECT_STATUS(nuvel_cubism_test_partial_initialization_rollback(), BridgeStatusExceptionCaught);
  EXPECT_ERROR(NULL, "intentional partial-initialization rollback test");
  /* The second run proves the first one cleaned up: with anything still active the call would give
     the already-exists status, as it did beside the live runtime earlier. A normal create and
     destroy then confirms it. */
  EXPECT_STATUS(nuvel_cubism_test_partial_initialization_rollback(), BridgeStatusExceptionCaught);
  EXPECT_STATUS(nuvel_cubism_runtime_create(&runtime), BridgeStatusOk);
  EXPECT_STATUS(nuvel_cubism_runtime_destroy(&runtime), BridgeStatusOk);
  end_case();
}

int main(void) {
  g_model_json = read_fixture("nuvel_fixture.model3.json");
  g_moc = read_fixture("nuvel_fixture.moc3");
  /* Missing fixtures count as a failure, not a skip, so a wrong environment cannot pass unnoticed. */
  if (g_model_json.size == 0 || g_moc.size == 0) {
    printf("not ok - the fixture character could not be read from NUVEL_CUBISM_FIXTURES\n");
    return 1;
  }
  test_abi_version_and_identity();
  test_record_layouts();
  test_copy_last_error_protocol();
  test_exception_and_classifier();
  /* Runs before the fixtures are freed, since it creates a model from them. */
  test_lifecycle();
  free(g_model_json.data);
  free(g_moc.data);
  printf("%d case(s) failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
