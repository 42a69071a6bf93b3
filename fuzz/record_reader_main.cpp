// The entry of one desktop record fuzz target; NUVEL_RECORD_READER names its reader in record_readers.hpp.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "record_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nuvel::fuzz::record_readers::NUVEL_RECORD_READER(nuvel::fuzz::as_text(data, size));
  return 0;
}
