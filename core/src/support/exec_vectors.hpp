// The argument and environment vectors that execve and posix_spawn take, built once from a program, its
// arguments and an optional whole environment, for every spawner of the programs. Everything is allocated
// when the object is made, so a forked child may use it without allocating. The pointers stay valid for the
// object's life; it cannot be copied or moved, since they point into its own strings.
#pragma once

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace nuvel::util {

class ExecVectors {
 public:
  // argv[0] is `program`; `environment` holds "NAME=value" entries, nullopt passes this process's on.
  ExecVectors(std::string program, const std::vector<std::string>& arguments,
              const std::optional<std::vector<std::string>>& environment) {
    texts_.push_back(std::move(program));
    texts_.insert(texts_.end(), arguments.begin(), arguments.end());
    for (std::string& text : texts_) argv_.push_back(text.data());
    argv_.push_back(nullptr);
    if (environment) {
      entries_ = *environment;
      for (std::string& entry : entries_) envp_.push_back(entry.data());
      envp_.push_back(nullptr);
    }
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  const std::string& program() const { return texts_.front(); }
  char* const* argv() const { return argv_.data(); }
  // The environment given, or this process's own.
  char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<std::string> entries_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;  // empty: the child gets environ
};

}  // namespace nuvel::util
