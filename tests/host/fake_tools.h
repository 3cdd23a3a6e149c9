// What the sandbox's fake host tools were asked to do, and how they answer.
//
// The fakes (tests/sandbox/fake-tool, linked into tests/sandbox/fakebin under
// the names of the programs they replace) stand in for work this kernel
// cannot do. Each call appends a line to $CORVATEL_FAKE_LOG and answers from
// $CORVATEL_FAKE_ANSWERS/NAME; both live on the sandbox's own /run, so every
// sandbox starts with an empty log and silent successes. Not thread-safe
// against a test that clears the log while a fake runs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace corvatel::testing {

// One call: the program's name, then its arguments, exactly as passed.
using FakeCall = std::vector<std::string>;

namespace fake_tools_internal {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

inline std::filesystem::path LogPath() {
  return EnvOr("CORVATEL_FAKE_LOG", "/run/corvatel-sandbox/fake-tools.log");
}

inline std::filesystem::path AnswersPath() {
  return EnvOr("CORVATEL_FAKE_ANSWERS", "/run/corvatel-sandbox/fake-answers");
}

// Undoes the fake's escaping of backslash, tab and line feed.
inline std::string Unescape(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      text += field[i];
      continue;
    }
    char next = field[++i];
    text += next == 't' ? '\t' : next == 'n' ? '\n' : next;
  }
  return text;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  file << text;
  if (!file.flush()) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace fake_tools_internal

// Every call recorded since the sandbox started or ClearFakeCalls, oldest
// first. A log that cannot be read fails the test.
inline std::vector<FakeCall> ReadFakeCalls() {
  std::ifstream log(fake_tools_internal::LogPath());
  if (!log) {
    ADD_FAILURE() << "cannot read the fake tools' log " << fake_tools_internal::LogPath();
    return {};
  }
  std::vector<FakeCall> calls;
  for (std::string line; std::getline(log, line);) {
    FakeCall call;
    for (const auto& field : SplitString(line, '\t')) {
      call.push_back(fake_tools_internal::Unescape(field));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

inline void ClearFakeCalls() { fake_tools_internal::WriteFile(fake_tools_internal::LogPath(), ""); }

// Every later call of the fake `tool` prints `out` and `err` and exits with
// `status`, until ClearFakeAnswers.
inline void SetFakeAnswer(const std::string& tool, int status, const std::string& out = "",
                          const std::string& err = "") {
  auto folder = fake_tools_internal::AnswersPath() / tool;
  std::filesystem::create_directories(folder);
  fake_tools_internal::WriteFile(folder / "status", std::to_string(status) + "\n");
  fake_tools_internal::WriteFile(folder / "stdout", out);
  fake_tools_internal::WriteFile(folder / "stderr", err);
}

// Back to the default answer of every fake: no output, status 0.
inline void ClearFakeAnswers() {
  auto answers = fake_tools_internal::AnswersPath();
  std::filesystem::remove_all(answers);
  std::filesystem::create_directories(answers);
}

}  // namespace corvatel::testing
