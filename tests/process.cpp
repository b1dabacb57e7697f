/*
 * Runs an executable as a child with pipes in place of its output streams, and turns what comes
 * back into lines, whole streams, an exit status and a port. The constructor prepares the
 * descriptors before it spawns, and the reads go through readSome, which stops at a deadline.
 * Standard error gathers in errBuf, which StderrLine and RestOfStderr share, so started can take
 * the first line and leave the rest to later calls. pid and status together tell whether a child
 * is left to wait for or kill.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/version/version.h"

namespace testproc {
namespace {

#ifdef QV_SANITIZED
constexpr std::string_view confineVariable = "QUORRA_VESK_SITE_CONFINE=";
#endif

// readSome appends what fd has, waiting until deadline; false at its end or timeout.
bool readSome(int fd, std::string& to, Clock::time_point deadline) {
  // A remainder under a millisecond truncates to 0 and counts as timed out. A negative one must
  // not reach poll, which would wait without limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (fd < 0 || left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  to.append(buf, static_cast<std::size_t>(n));
  return true;
}

// pointers lists the strings' buffers followed by the null pointer that ends an argv or
// envp array; the strings must outlive it.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// fill writes to the pipe's write end until the pipe takes no more.
void fill(int fd) {
  // In blocking mode the write that finds the pipe full would hang the test. The old flags are
  // restored because they belong to the open pipe end, which the child shares through dup2.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, fullStderrFill);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

}  // namespace

const char* const siteBinary = QV_SITE_BINARY;

siteProcess startSite(const std::vector<std::string>& args, spawnOptions options) {
  return siteProcess(siteBinary, args, {"TZ=UTC"}, options);
}

siteProcess::siteProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, spawnOptions options) {
  // O_CLOEXEC keeps these descriptors out of the new program; the copies dup2 makes at 1 and 2 do
  // not carry the flag.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.fullStderr) fill(err[1]);
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argStrings{binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = env;
#ifdef QV_SANITIZED
  // The sanitizers' runtime reads the executable's name and the memory map, and traces the
  // process's threads at exit, none of which a confined process may do: a sanitized site
  // runs unconfined unless the test says otherwise.
  if (std::none_of(env.begin(), env.end(),
                   [](const std::string& e) { return e.starts_with(confineVariable); })) {
    envStrings.push_back(std::string(confineVariable) + "false");
  }
#endif
  const std::vector<char*> argv = pointers(argStrings);
  const std::vector<char*> envp = pointers(envStrings);
  // After a failed spawn the content of pid is unspecified, so it is reset and Started reports
  // false.
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  // The parent's write ends are closed as well: while one stayed open, the child's exit would not
  // bring the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd = out[0];
  errFd = err[0];
}

siteProcess::~siteProcess() {
  // Once Wait has set status the child is reaped and its number may pass to another process, so
  // nothing is killed then.
  if (pid > 0 && status == unknown) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
}

void siteProcess::Signal(int sig) const {
  // kill with -1, the value left by a failed spawn, would signal every process the test is allowed
  // to signal.
  if (pid > 0) ::kill(pid, sig);
}

std::optional<std::string> siteProcess::StderrLine(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Bytes after the line feed stay in errBuf for the next call, and so does an unfinished line
    // when nothing is returned.
    if (const std::size_t nl = errBuf.find('\n'); nl != std::string::npos) {
      std::string line = errBuf.substr(0, nl);
      errBuf.erase(0, nl + 1);
      return line;
    }
    if (!readSome(errFd, errBuf, deadline)) return std::nullopt;
  }
}

int siteProcess::Wait(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (status == unknown) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // An exit with 1 gives 1; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // This differs from unknown, so a later Wait returns it at once and the destructor does not
      // kill again.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

std::string siteProcess::RestOfStderr() {
  // The five seconds start anew with each read, so they bound a silence and not the whole stream.
  while (readSome(errFd, errBuf, Clock::now() + std::chrono::seconds(5))) {
  }
  return std::exchange(errBuf, std::string());
}

std::string siteProcess::Stdout() {
  std::string out;
  while (readSome(outFd, out, Clock::now() + std::chrono::seconds(5))) {
  }
  return out;
}

std::optional<unsigned short> started(siteProcess& p) {
  const std::optional<std::string> line = p.StderrLine(startWait);
  if (!line) {
    ADD_FAILURE() << "no line on standard error";
    return std::nullopt;
  }
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(*line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON line: " << *line;
    return std::nullopt;
  }
  const auto& o = v.as_object();
  auto text = [&o](std::string_view key) {
    const boost::json::value* f = o.if_contains(key);
    return f != nullptr && f->is_string() ? std::string(f->as_string()) : "<missing>";
  };
  EXPECT_EQ(text("level"), "INFO");
  EXPECT_EQ(text("msg"), "site started");
  EXPECT_EQ(text("version"), version::Version);
  const std::string listen = text("listen");
  constexpr std::string_view loopback = "127.0.0.1:";
  EXPECT_TRUE(listen.starts_with(loopback)) << listen;
  if (!listen.starts_with(loopback)) return std::nullopt;
  unsigned short port = 0;
  const char* end = listen.data() + listen.size();
  const auto [at, parsed] = std::from_chars(listen.data() + loopback.size(), end, port);
  if (parsed != std::errc() || at != end || port == 0) {
    ADD_FAILURE() << "no port in the listen address: " << listen;
    return std::nullopt;
  }
  return port;
}

std::string listenArg(unsigned short port) { return "-listen=127.0.0.1:" + std::to_string(port); }

}  // namespace testproc
