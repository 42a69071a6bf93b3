// Plays the desktop program in the hand-off test: joins the process job as the desktop does, records a
// verified release and its downloaded installer as a finished download would, starts the installer, says
// "started" (or "error: " and the text) on its standard output, and then waits to be killed.
//
// Usage: nuvel-update-handoff-probe <installer> <feed file> <signature file> <feed public key>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "features/app_update/app_update.hpp"
#include "features/app_update/installer_handoff.hpp"
#include "platform/process_job/process_job.hpp"

namespace {

std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  namespace app_update = nuvel::app_update;
  if (argc != 5) return 2;
  if (auto joined = nuvel::platform::process_job::process_job().join(); !joined) {
    std::cout << "error: " << joined.error().message << std::endl;
    return 1;
  }
  auto release = app_update::validate_release(read_whole(argv[2]), read_whole(argv[3]), argv[4]);
  if (!release) {
    std::cout << "error: " << release.error().message << std::endl;
    return 1;
  }
  app_update::AppUpdater updater;
  updater.root = std::filesystem::path(argv[1]).parent_path().parent_path();
  updater.state->verified_release = *release;
  app_update::set_ready_installer(updater, argv[1]);
  if (auto started = app_update::start_installer(updater); !started) {
    std::cout << "error: " << started.error().message << std::endl;
    return 1;
  }
  std::cout << "started " << ::getsid(0) << std::endl;
  for (;;) ::pause();
}
