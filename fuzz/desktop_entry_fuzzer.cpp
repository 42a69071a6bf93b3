// The application tool's reader of desktop entries on any bytes, with the Exec line's word splitter (blanks,
// double quotes, backslash escapes, an "env" prefix with its assignments): an entry it accepts has a name,
// is an application with at most an absolute program or a link with its address and no program, and the
// same text always gives the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/tools/direct/direct_application/app_query.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No program is looked up on the machine's PATH, so an input means the same on every machine.
  ::setenv("PATH", "/nonexistent-fuzz-path", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace app = nuvel::runtime::direct_application;
  const std::string_view text = nuvel::fuzz::as_text(data, size);
  const std::filesystem::path file = "/fuzz/applications/entry.desktop";
  const std::optional<app::DesktopEntry> entry = app::parse_desktop_entry(file, text);
  if (!entry) return 0;
  NUVEL_FUZZ_EXPECT(entry->file == file);
  NUVEL_FUZZ_EXPECT(!entry->name.empty());
  NUVEL_FUZZ_EXPECT(entry->program.empty() || entry->program.starts_with("/"));
  NUVEL_FUZZ_EXPECT(entry->url.empty() || entry->program.empty());
  const std::optional<app::DesktopEntry> again = app::parse_desktop_entry(file, text);
  NUVEL_FUZZ_EXPECT(again);
  NUVEL_FUZZ_EXPECT(again->name == entry->name && again->program == entry->program &&
                    again->window_class == entry->window_class && again->url == entry->url);
  return 0;
}
