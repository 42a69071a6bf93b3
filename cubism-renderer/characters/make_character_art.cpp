// nuvel-make-character-art: draws the pictures of our characters that the program builds in (the portraits
// and the first-week art) with our own renderer, offscreen, into <output folder>.
//
//   nuvel-make-character-art <output folder>
#include <cstdio>

#include "character_art.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nuvel-make-character-art <output folder>\n");
    return 2;
  }
  const auto written = nuvel::cubism::characters::write_art(argv[1]);
  if (!written) {
    std::fprintf(stderr, "nuvel-make-character-art: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
