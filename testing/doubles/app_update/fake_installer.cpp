// A stand-in for the application's installer, started by the update hand-off. It writes what it was
// given to "installer-record.txt" beside the file it was started from (argv[0]): one line per argument
// ("arg <text>"), its session id and process ids ("sid", "pid", "ppid"), and the names of its environment
// ("env <NAME>"), then "started". If "installer-hold" lies beside it, it waits (at most a minute) until
// "installer-release" appears there, so that a test can end the program that started it first; at the
// end it writes "finished". Kept free of the project's libraries: it is built on its own and checked by
// its digest like a real installer.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 1) return 2;
  const fs::path folder = fs::path(argv[0]).parent_path();
  std::ofstream record(folder / "installer-record.txt", std::ios::app);
  for (int i = 1; i < argc; ++i) record << "arg " << argv[i] << "\n";
  record << "sid " << ::getsid(0) << "\npid " << ::getpid() << "\nppid " << ::getppid() << "\n";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    record << "env " << text.substr(0, text.find('=')) << "\n";
  }
  record << "started" << std::endl;
  if (fs::exists(folder / "installer-hold")) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(folder / "installer-release") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  record << "finished" << std::endl;
  return 0;
}
