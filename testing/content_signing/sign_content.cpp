// The signing tool of the test fixtures: signs a catalog or update feed with the test key pair
// (testing/src/testing/content_signing.hpp), as the download host's publisher signs with the real one.
//   nuvel-sign-content FILE          prints the detached signature of FILE's bytes (base64, a line feed)
//   nuvel-sign-content --public-key  prints the public key text a development build takes in
//                                    NUVEL_TEST_CATALOG_PUBLIC_KEY
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/content_signing.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE | --public-key\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "--public-key") == 0) {
    std::cout << nuvel::testing::test_public_key_text();
    return 0;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::cout << nuvel::testing::sign_with_test_key(bytes.str());
  return 0;
}
