// The main() of the ordinary build's replay program, which holds every fuzz
// target: `fuzz_replay STEM FOLDER...` feeds target STEM every file of the
// folders (its seed corpus and its kept findings), once each, in name order. A finding that comes back shows
// as a crash, a failed check (the targets abort on a broken property) or,
// in a sanitizer build, a report. A folder that does not exist is skipped:
// a target without findings has no regressions folder.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_targets.h"

namespace {

const corvatel::fuzz::ReplayTarget* FindTarget(const char* stem) {
  for (size_t i = 0; i < corvatel::fuzz::kReplayTargetCount; ++i) {
    if (std::strcmp(corvatel::fuzz::kReplayTargets[i].stem, stem) == 0) return &corvatel::fuzz::kReplayTargets[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const auto* target = argc >= 2 ? FindTarget(argv[1]) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz_replay STEM FOLDER...; STEM one of:");
    for (size_t i = 0; i < corvatel::fuzz::kReplayTargetCount; ++i) {
      std::fprintf(stderr, " %s", corvatel::fuzz::kReplayTargets[i].stem);
    }
    std::fprintf(stderr, "\n");
    return 2;
  }
  // The target sees the command line a fuzz program of its own would get.
  --argc;
  ++argv;
  if (target->initialize != nullptr) target->initialize(&argc, &argv);
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s\n", path.c_str());
    // A copy of exactly the input's length, so that a read past its end
    // shows under a sanitizer as it would under the fuzzer.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    target->test_one_input(copy.data(), copy.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}
