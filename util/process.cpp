#include "util/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace util {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items)
    out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct ChildSetup {
  int in = -1;
  int out = -1;
  int err = -1;
  int report = -1; // close-on-exec; carries errno when the child cannot start the program
  pid_t parent = -1;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const ChildSetup& s) {
  auto fail = [&s](int e) {
    [[maybe_unused]] const auto n = ::write(s.report, &e, sizeof e);
    ::_exit(127);
  };
  // A child must not outlive a server killed without the chance to stop it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    fail(errno);
  // The parent may have died before the signal was armed; it would never come then.
  if (::getppid() != s.parent)
    ::_exit(127);
  if (::setpgid(0, 0) != 0)
    fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD})
    ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(s.in, STDIN_FILENO) < 0 || ::dup2(s.out, STDOUT_FILENO) < 0 ||
      ::dup2(s.err, STDERR_FILENO) < 0)
    fail(errno);
  // Descriptors this process inherited without close-on-exec (or opened by libraries that do not
  // set it) must not leak into the child; the report pipe stays open until the exec.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(s.program, s.argv, s.envp);
  fail(errno);
  ::_exit(127);
}

// The parent-death signal fires when the thread that forked the child ends, not when the
// process does. Pools and helper threads come and go, so every child is forked by this one
// thread, which lives as long as the process.
class ForkThread {
public:
  static ForkThread& instance() {
    static std::mutex guard;
    static ForkThread* current = nullptr;
    std::lock_guard lock(guard);
    // A forked copy of this process has the object but not its thread.
    if (current == nullptr || current->owner_ != ::getpid())
      current = new ForkThread(); // never destroyed: the thread uses it until the process ends
    return *current;
  }

  std::expected<pid_t, std::error_code> fork_child(const ChildSetup& setup) {
    Job job{.setup = &setup};
    std::unique_lock lock(mutex_);
    if (!running_)
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&job] { return job.done; });
    if (job.pid < 0)
      return std::unexpected(std::error_code(job.error, std::generic_category()));
    return job.pid;
  }

private:
  struct Job {
    const ChildSetup* setup = nullptr;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  ForkThread() : owner_(::getpid()) {
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "varo-fork");
        serve();
      }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      const pid_t pid = ::fork();
      if (pid == 0)
        exec_child(*job->setup);
      job->pid = pid;
      job->error = pid < 0 ? errno : 0;
      job->done = true;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
  bool running_ = false;
};

} // namespace

std::expected<std::string, std::error_code> find_program(const std::string& name) {
  if (name.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (name.find('/') != std::string::npos)
    return name;
  const char* raw = std::getenv("PATH");
  const std::string path = raw != nullptr ? raw : "/bin:/usr/bin";
  std::errc failure = std::errc::no_such_file_or_directory;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    failure = std::errc::permission_denied;
  }
  return std::unexpected(std::make_error_code(failure));
}

std::vector<std::string>
environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t, std::less<>> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    index[entry.substr(0, eq)] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(name, out.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::expected<PipedChild, std::error_code> spawn_piped(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>* env) {
  if (argv.empty())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto program = find_program(argv[0]);
  if (!program)
    return std::unexpected(program.error());
  auto in = make_pipe();
  if (!in)
    return std::unexpected(in.error());
  auto out = make_pipe();
  if (!out)
    return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err)
    return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report)
    return std::unexpected(report.error());

  // Everything the child touches is laid out before the fork: after it, only async-signal-safe
  // calls.
  auto args = pointers(argv);
  std::vector<char*> envp;
  if (env)
    envp = pointers(*env);
  ChildSetup setup{.in = in->read.get(),
                   .out = out->write.get(),
                   .err = err->write.get(),
                   .report = report->write.get(),
                   .parent = ::getpid(),
                   .program = program->c_str(),
                   .argv = args.data(),
                   .envp = env ? envp.data() : environ};
  const auto forked = ForkThread::instance().fork_child(setup);
  if (!forked)
    return std::unexpected(forked.error());
  const pid_t pid = *forked;
  report->write.reset();
  in->read.reset();
  out->write.reset();
  err->write.reset();

  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_errno, std::generic_category()));
  }
  return PipedChild{pid, std::move(in->write), std::move(out->read), std::move(err->read)};
}

} // namespace util
