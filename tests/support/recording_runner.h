// A ProcessRunner that runs nothing: it records every call and answers as a
// test tells it, for commands this machine cannot or must not run (WireGuard
// links, `wg` without wireguard-tools). Install it for Host() with
// ScopedHostRunner. Safe against background tasks that run while the test
// reads the record.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "corvatel/host/host.h"

namespace corvatel::testing {

struct RecordedRun {
  std::string program;  // the name LookPath was asked for
  std::vector<std::string> args;
  std::string stdin_data;

  // The program followed by its arguments, for whole-command comparisons.
  std::vector<std::string> Command() const {
    std::vector<std::string> command = {program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }
};

class RecordingRunner : public ProcessRunner {
 public:
  using Answer = std::function<ProcessResult(const RecordedRun&)>;

  // Programs LookPath finds (as "/fake/bin/NAME"); any other is missing.
  explicit RecordingRunner(std::set<std::string> installed) : installed_(std::move(installed)) {}

  // How later runs end; by default every run exits 0 with no output.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  std::vector<RecordedRun> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    runs_.clear();
  }

  Result<ProcessResult> Run(const std::string& path, const std::vector<std::string>& args,
                            const ProcessOptions& options = {}) override {
    RecordedRun run{std::filesystem::path(path).filename().string(), args, options.stdin_data};
    Answer answer;
    {
      std::lock_guard lock(mu_);
      runs_.push_back(run);
      answer = answer_;
    }
    if (answer) return answer(run);
    return Succeeded("");
  }

  Result<std::string> LookPath(const std::string& name) override {
    if (!installed_.contains(name)) return Error{"exec: \"" + name + "\": not found"};
    return "/fake/bin/" + name;
  }

  static ProcessResult Succeeded(std::string output) {
    ProcessResult result;
    result.exited = true;
    result.exit_status = 0;
    result.output = std::move(output);
    return result;
  }

  static ProcessResult Failed(int status, std::string output) {
    ProcessResult result = Succeeded(std::move(output));
    result.exit_status = status;
    return result;
  }

 private:
  const std::set<std::string> installed_;
  mutable std::mutex mu_;
  Answer answer_;                 // guarded by mu_
  std::vector<RecordedRun> runs_;  // guarded by mu_
};

// Host() runs through `runner` for the life of this object.
class ScopedHostRunner {
 public:
  explicit ScopedHostRunner(ProcessRunner& runner) { SetHostRunner(&runner); }
  ~ScopedHostRunner() { SetHostRunner(nullptr); }
  ScopedHostRunner(const ScopedHostRunner&) = delete;
  ScopedHostRunner& operator=(const ScopedHostRunner&) = delete;
};

}  // namespace corvatel::testing
