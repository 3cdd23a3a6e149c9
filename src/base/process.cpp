#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace corvatel {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The ends of the three standard streams of one run: the child's, which
// become its descriptors 0, 1 and 2, and the panel's, invalid where nothing
// is captured.
struct Streams {
  Fd child_in, child_out, child_err;
  Fd in, out, err;
};

Result<Streams> CapturedStreams() {
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  if (!in) return in.error();
  if (!out) return out.error();
  if (!err) return err.error();
  return Streams{std::move(in->read),  std::move(out->write), std::move(err->write),
                 std::move(in->write), std::move(out->read),  std::move(err->read)};
}

Result<Streams> DetachedStreams(const std::string& log) {
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null.valid()) return Error{std::string("/dev/null: ") + std::strerror(errno)};
  Fd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file.valid()) return Error{log + ": " + std::strerror(errno)};
  Streams streams;
  streams.child_in = std::move(null);
  streams.child_out = std::move(file);
  return streams;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; false at end of file.
bool DrainInto(int fd, std::string& sink) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child, feeding its standard input and collecting its output.
// The child's own exit ends the wait even when a program it started keeps
// the output pipes open (a daemon started by `service`, say).
class Supervisor {
 public:
  Supervisor(pid_t pid, Fd pidfd, Fd in, Fd out, Fd err, const ProcessOptions& options)
      : pid_(pid), pidfd_(std::move(pidfd)), in_(std::move(in)), out_(std::move(out)),
        err_(std::move(err)), stdin_data_(options.stdin_data), timeout_(options.timeout) {}

  ProcessResult Wait() {
    for (Fd* fd : {&in_, &out_, &err_}) {
      if (fd->valid()) SetNonBlocking(fd->get());
    }
    if (stdin_data_.empty()) in_.reset();
    const auto deadline = Clock::now() + timeout_;
    bool exited = false;
    while (!exited) {
      int wait_ms = -1;
      if (timeout_.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          KillGroup();
          result_.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      exited = PollOnce(wait_ms);
    }
    Reap();
    // Whatever is already in the pipes belongs to this run.
    if (out_.valid()) DrainInto(out_.get(), result_.output);
    if (err_.valid()) DrainInto(err_.get(), result_.error_output);
    return std::move(result_);
  }

 private:
  // One poll round; true once the child has ended.
  bool PollOnce(int wait_ms) {
    pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (in_.valid()) { in_i = n; fds[n++] = {in_.get(), POLLOUT, 0}; }
    if (out_.valid()) { out_i = n; fds[n++] = {out_.get(), POLLIN, 0}; }
    if (err_.valid()) { err_i = n; fds[n++] = {err_.get(), POLLIN, 0}; }
    pid_i = n;
    fds[n++] = {pidfd_.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) return false;  // EINTR: go round again
    if (in_i >= 0 && fds[in_i].revents != 0) FeedStdin();
    if (out_i >= 0 && fds[out_i].revents != 0 && !DrainInto(out_.get(), result_.output)) out_.reset();
    if (err_i >= 0 && fds[err_i].revents != 0 && !DrainInto(err_.get(), result_.error_output)) err_.reset();
    return fds[pid_i].revents != 0;
  }

  void FeedStdin() {
    while (stdin_written_ < stdin_data_.size()) {
      ssize_t n = ::write(in_.get(), stdin_data_.data() + stdin_written_,
                          stdin_data_.size() - stdin_written_);
      if (n > 0) {
        stdin_written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      break;  // EPIPE: the program does not read its input
    }
    in_.reset();
  }

  void KillGroup() { ::kill(-pid_, SIGKILL); }

  void Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result_.exited = true;
      result_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
  }

  pid_t pid_;
  Fd pidfd_, in_, out_, err_;
  const std::string& stdin_data_;
  size_t stdin_written_ = 0;
  std::chrono::milliseconds timeout_;
  ProcessResult result_;
};

}  // namespace

std::string ProcessResult::Describe() const {
  if (timed_out) return "timed out";
  if (exited) return "exit status " + std::to_string(exit_status);
  return std::string("signal: ") + ::strsignal(signal);
}

Result<std::string> SystemProcessRunner::LookPath(const std::string& name) {
  auto not_found = [&] {
    return Error{"exec: \"" + name + "\": executable file not found in $PATH"};
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Error{"exec: \"" + name + "\": not an executable file"};
  }
  const char* path_env = std::getenv("PATH");
  for (const auto& dir : SplitString(path_env ? path_env : "", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return not_found();
}

Result<ProcessResult> SystemProcessRunner::Run(const std::string& path,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options) {
  // A program that exits without reading its input must not take the panel
  // down with SIGPIPE when we write to it.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  auto streams = options.detached_log.empty() ? CapturedStreams() : DetachedStreams(options.detached_log);
  if (!streams) return streams.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, streams->child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, streams->child_out.get(), STDOUT_FILENO);
  const bool own_errors = streams->child_err.valid() && !options.combine_output;
  posix_spawn_file_actions_adddup2(&actions, own_errors ? streams->child_err.get() : streams->child_out.get(),
                                   STDERR_FILENO);
  // Nothing but the three streams reaches the program. A daemon it starts
  // (an OpenVPN server, wireguard-go) lives on after the panel, and every
  // descriptor it inherited with it: an accepted connection would keep its
  // client waiting for an answer after a crash, and the listening socket
  // would keep the console's port taken from the next start.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The program gets a process group of its own so that a time-out can end
  // everything it started; signals are reset to their defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto argv = CStrings(argv_strings);
  std::vector<char*> envp;
  if (options.environment) envp = CStrings(*options.environment);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"exec " + path + ": " + std::strerror(rc)};

  // The child holds its own copies now; closing ours lets end of file arrive.
  streams->child_in.reset();
  streams->child_out.reset();
  streams->child_err.reset();

  // A pidfd turns the child's exit into one more thing poll() can wait for.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    Error error{std::string("pidfd_open: ") + std::strerror(errno)};
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return error;
  }
  Supervisor supervisor(pid, std::move(pidfd), std::move(streams->in), std::move(streams->out),
                        options.combine_output ? Fd() : std::move(streams->err), options);
  ProcessResult result = supervisor.Wait();
  result.pid = pid;
  return result;
}

}  // namespace corvatel
