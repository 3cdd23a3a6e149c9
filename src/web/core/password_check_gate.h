// The turns of the password checks that outside input starts (a login, the
// current password of a password change).
//
// A bcrypt comparison keeps a core busy for a good part of a second on
// purpose, so the checks running at once are bounded by the cores: the
// others wait for a turn, a short while at most, and a check that gets none
// is answered busy rather than left to hold its worker. Turns go first to
// the checks of addresses with the fewest recent failures (the caller's
// count: an administrator typing the right password has none, a guesser
// has some after its first check), then to the address that has had the
// fewest checks since it last had none running or waiting, then in order of
// arrival: a login from a quiet address goes ahead of what a flood has
// queued, from however many addresses. When every waiting place is taken,
// a newcomer that comes before the last waiter in that order takes its
// place, and the waiter is answered busy.
//
// Addresses count by their share (address_share.h): the addresses of one
// IPv6 /64 are one address here.
//
// Thread-safe: one mutex guards the running and waiting checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvatel::web {

class PasswordCheckGate {
 public:
  // At most `running` checks at once, `waiting` more waiting for their
  // turn, each for at most `patience`.
  PasswordCheckGate(size_t running, size_t waiting, std::chrono::milliseconds patience);
  PasswordCheckGate(const PasswordCheckGate&) = delete;
  PasswordCheckGate& operator=(const PasswordCheckGate&) = delete;

  // One check's turn: its place is freed when the turn is destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class PasswordCheckGate;
    Turn(PasswordCheckGate* gate, std::string address) : gate_(gate), address_(std::move(address)) {}
    PasswordCheckGate* gate_;
    std::string address_;
  };

  // Waits for a turn of a check from `address`, which has had `failures`
  // recent failed checks; none when the check is answered busy.
  std::optional<Turn> Enter(const std::string& address, int64_t failures = 0);

  // The checks waiting for a turn now.
  size_t Waiting();

 private:
  struct Waiter {
    std::string address;  // its share
    int64_t failures;
    uint64_t arrival;
    bool admitted = false;
    bool dropped = false;
  };
  // The checks of one address since it last had none running or waiting.
  struct AddressChecks {
    size_t running = 0;
    size_t waiting = 0;
    uint64_t admitted = 0;
  };

  bool ComesBefore(const Waiter& a, const Waiter& b) const;
  // Gives the free turns to the waiters that come first.
  void AdmitLocked();
  void Admit(const std::string& address);
  void Leave(const std::string& address);
  void ForgetIfIdle(const std::string& address);

  const size_t running_limit_;
  const size_t waiting_limit_;
  const std::chrono::milliseconds patience_;
  std::mutex mu_;
  std::condition_variable changed_;                 // a waiter was admitted or dropped
  size_t running_ = 0;                              // guarded by mu_
  uint64_t arrivals_ = 0;                           // guarded by mu_
  std::list<Waiter*> waiters_;                      // guarded by mu_; each lives on its Enter's stack
  std::map<std::string, AddressChecks> addresses_;  // by share; guarded by mu_
};

// The cores this process may run on (at least one).
size_t UsableCores();

// The gate of every password check of the panel.
extern PasswordCheckGate PasswordChecks;

}  // namespace corvatel::web
