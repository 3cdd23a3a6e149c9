// Running host programs.
//
// Every host program the panel uses is started through a ProcessRunner: an
// argument vector (never a shell line), optional standard input and
// environment, captured output, the exit status and a time-out. Domain code
// receives a runner; tests hand it a recording fake.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvatel {

struct ProcessOptions {
  // Written to the program's standard input, which is then closed. Keys reach
  // `wg` this way, never through an argument.
  std::string stdin_data;
  // Replaces the environment when set ("NAME=value" entries).
  std::optional<std::vector<std::string>> environment;
  // Standard error goes into `output` together with standard output.
  bool combine_output = true;
  // Zero waits for as long as the program runs.
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
  // When set, the program runs detached from the panel's pipes: its standard
  // input reads /dev/null, its standard output and error are appended to
  // this file (created with mode 0600) and nothing is captured, so
  // `stdin_data` and `combine_output` do not apply. Run still waits for the
  // program itself, within `timeout`; a program that leaves a child behind
  // (`setsid --fork`) returns at once, and the child goes on writing to the
  // file after the panel has stopped listening, where a pipe would kill it.
  std::string detached_log;
};

struct ProcessResult {
  std::string output;  // standard output (and standard error when combined)
  std::string error_output;
  bool exited = false;  // ended by itself, with exit_status
  int exit_status = -1;
  int signal = 0;  // the signal that ended it, when !exited
  bool timed_out = false;
  int pid = 0;  // the process id it ran as

  bool Success() const { return exited && exit_status == 0; }
  // "exit status 2", "signal: killed", "timed out": how the run ended.
  std::string Describe() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program at `path` (a full path from LookPath) with `args` (not
  // including the program's own name). An error means it could not start.
  virtual Result<ProcessResult> Run(const std::string& path,
                                    const std::vector<std::string>& args,
                                    const ProcessOptions& options = {}) = 0;

  // The full path of `name` on the search path, or an error when missing.
  // A name holding "/" is checked as it stands.
  virtual Result<std::string> LookPath(const std::string& name) = 0;
};

using ProcessRunnerPtr = std::unique_ptr<ProcessRunner>;

// The real thing: posix_spawn, pipes and a poll loop.
class SystemProcessRunner : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options = {}) override;
  Result<std::string> LookPath(const std::string& name) override;
};

}  // namespace corvatel
