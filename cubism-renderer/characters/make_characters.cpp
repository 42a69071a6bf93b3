// nuvel-make-characters: writes our five characters' files from their designs, one folder per character
// id under <output folder>, and the approved character manifest: the catalogue entries of <catalogue>
// with each character's files, their SHA-256 digests, texture count and size added as its `native` object.
//
//   nuvel-make-characters <output folder> <catalogue manifest> <approved manifest>
#include <cstdio>
#include <filesystem>

#include "character_manifest_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: nuvel-make-characters <output folder> <catalogue manifest> <approved manifest>\n");
    return 2;
  }
  const auto written = nuvel::cubism::characters::write_characters_and_manifest(argv[1], argv[2], argv[3]);
  if (!written) {
    std::fprintf(stderr, "nuvel-make-characters: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
