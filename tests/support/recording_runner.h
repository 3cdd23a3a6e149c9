// The one fake host of the tests: a ProcessRunner that runs nothing. It
// knows only the programs a test installs, records every run of them and
// answers as the test tells it, for commands this machine cannot or must not
// run (WireGuard links, `wg` without wireguard-tools). Install it for Host()
// with ScopedHostRunner. Safe against background tasks that run while the
// test reads the record.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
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
  // A program that always exits 0 with the output it returns.
  using Program = std::function<std::string(const std::vector<std::string>& args, const std::string& stdin_data)>;

  // Programs LookPath finds (as "/fake/bin/NAME"); any other is missing, as
  // on a host without that package, and cannot be started.
  explicit RecordingRunner(std::set<std::string> installed) : installed_(std::move(installed)) {}

  // Installs `name`, whose runs `program` answers instead of the answer of
  // SetAnswer.
  void Install(const std::string& name, Program program) {
    std::lock_guard lock(mu_);
    installed_.insert(name);
    programs_[name] = std::move(program);
  }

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
    Program program;
    {
      std::lock_guard lock(mu_);
      if (!installed_.contains(run.program)) return Error{"cannot start " + path};
      runs_.push_back(run);
      answer = answer_;
      if (auto it = programs_.find(run.program); it != programs_.end()) program = it->second;
    }
    if (program) return Succeeded(program(run.args, run.stdin_data));
    if (answer) return answer(run);
    return Succeeded("");
  }

  Result<std::string> LookPath(const std::string& name) override {
    std::lock_guard lock(mu_);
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
  mutable std::mutex mu_;
  std::set<std::string> installed_;           // guarded by mu_
  std::map<std::string, Program> programs_;  // guarded by mu_
  Answer answer_;                            // guarded by mu_
  std::vector<RecordedRun> runs_;            // guarded by mu_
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
