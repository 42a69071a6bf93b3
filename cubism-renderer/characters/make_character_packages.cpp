// nuvel-make-character-packages: the content packages of the characters that the approved manifest says
// come from "content", made from the generated characters' folders, with the index of their catalog
// fields (character-packages.json) beside them.
//
//   nuvel-make-character-packages <characters folder> <approved manifest> <output folder>
#include <cstdio>

#include "character_package_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: nuvel-make-character-packages <characters folder> <approved manifest> "
                 "<output folder>\n");
    return 2;
  }
  const auto written = nuvel::cubism::characters::write_content_packages(argv[1], argv[2], argv[3]);
  if (!written) {
    std::fprintf(stderr, "nuvel-make-character-packages: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
