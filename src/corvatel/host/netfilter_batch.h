// Delivery of netfilter and ipset changes to the kernel, under the lock of
// host_state_lock.h.
//
// A run of rules goes to the kernel as one batch (iptables-restore /
// ip6tables-restore --noflush, ipset restore; traffic control sends its own
// `tc -force -batch`, traffic_control.h), so the cost of a change grows with
// the rules it touches and a run is applied whole or not at all. A chain refill declares the chain
// (":NAME - [0:0]", which flushes it) and refills it in the same batch, so
// the chain is never seen empty.
//
// A batch the tool refuses is logged at ERROR with the tool's message and is
// then applied one line at a time, so one refused rule does not keep the
// others out; every refused line is logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "corvatel/host/host_state_lock.h"

namespace corvatel {

enum class IpFamily { kIPv4, kIPv6 };

// Whether a refused batch or line is an error (logged) or expected: the
// removal of chains and rules that may already be gone fails quietly.
enum class Refusals { kLogged, kExpected };

// Rules as the words of iptables commands ({"-t", "nat", "-A", "ZVN_x", "-s",
// "10.0.0.0/24", "-j", "MASQUERADE"}, the filter table when no -t is given),
// applied together. The words travel as built: nothing is split again, and a
// word holding a blank reaches iptables-restore quoted.
class RuleBatch {
 public:
  explicit RuleBatch(IpFamily family = IpFamily::kIPv4) : family_(family) {}

  // One iptables command without the program name; "-t TABLE" among the
  // words names the table.
  void Add(std::vector<std::string> words);
  // The same with the table given apart.
  void AddWords(std::string table, std::vector<std::string> words);
  // Declares `chain` in `table` empty: created when missing, flushed when
  // present, in the same batch as what follows.
  void ResetChain(std::string_view table, std::string_view chain);

  bool empty() const { return lines_.empty(); }
  size_t size() const { return lines_.size(); }

  // The iptables-restore input this batch sends.
  std::string RestoreText() const;
  std::string RestoreText(const std::string& table) const;

  // Applies the batch under HostStateMutex, one restore per table:
  // iptables-restore commits table by table, so a table refused after
  // another was committed must not replay the committed one. Missing tools
  // are logged as "Package not found: NAME". Ok when every line is in the
  // kernel, as part of its batch or on its own; else the first refused line
  // (every refused line is logged). With expected refusals a refused line
  // is no failure: what it was to remove is gone already.
  Result<void> Apply(Refusals refusals = Refusals::kLogged) const;
  // Applies the batch as Apply does, but a refused table is not retried
  // line by line: it changes nothing, and the result says so (the refusal
  // is logged at DEBUG). For changes that are right only as a whole, such
  // as rules placed by position, whose caller has a fuller way to fall
  // back on.
  bool TryApply() const;

 private:
  std::vector<std::string> Tables() const;
  Result<void> ApplyLineByLine(const std::string& program, const std::string& table, Refusals refusals) const;

  struct Line {
    std::string table;
    std::vector<std::string> words;  // the command without "-t TABLE"
    bool chain_reset = false;        // words = {chain}
  };

  IpFamily family_;
  std::vector<Line> lines_;
};

// Commands of `ipset restore` as words ({"create", NAME, "hash:net", ...},
// {"add", NAME, "10.0.0.0/8"}).
class IpsetBatch {
 public:
  void Add(std::vector<std::string> words) { lines_.push_back(std::move(words)); }
  bool empty() const { return lines_.empty(); }
  // Ok when every line is in, as the batch or one by one after the batch
  // was refused; else the first refused line.
  Result<void> Apply() const;

 private:
  std::vector<std::vector<std::string>> lines_;
};

}  // namespace corvatel
