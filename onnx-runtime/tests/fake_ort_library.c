/* A stand-in for a wrong ONNX Runtime installation, built in three forms by the tests' CMake file: without
 * the entry point (FAKE_ORT_NO_ENTRY), or with an entry point whose version text is FAKE_ORT_VERSION and
 * which offers no API table of any version, so that nothing can call into it. */
#include <stddef.h>
#include <stdint.h>

#ifdef FAKE_ORT_NO_ENTRY
int fake_ort_library_marker(void) { return 1; }
#else
struct FakeApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
};

static const void* fake_get_api(uint32_t version) {
  (void)version;
  return NULL;
}

static const char* fake_version_string(void) { return FAKE_ORT_VERSION; }

static const struct FakeApiBase fake_base = {fake_get_api, fake_version_string};

__attribute__((visibility("default"))) const struct FakeApiBase* OrtGetApiBase(void) { return &fake_base; }
#endif
