// The benchmark programs' command lines: "--name value" pairs, each handed to `take`, which answers whether
// it knows the flag. `die` reports a flag without its value or an unknown flag and does not return.
#pragma once

#include <string>
#include <string_view>

namespace nuvel::bench {

template <class Die, class Take>
void read_flag_pairs(int argc, char** argv, Die die, Take take) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(flag));
    const std::string value = argv[++i];
    if (!take(flag, value)) die("unknown option " + std::string(flag));
  }
}

}  // namespace nuvel::bench
