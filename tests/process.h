#ifndef TESTS_PROCESS_H_
#define TESTS_PROCESS_H_

// A built executable run as a child process by a test: its output streams read through
// pipes, its exit status, and the "site started" line a site writes once it listens.
// Every wait is bounded, and a process still running when its test ends is killed.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testproc {

using Clock = std::chrono::steady_clock;

// startWait is long because a site renders every page before it listens.
inline constexpr Clock::duration startWait = std::chrono::seconds(20);
inline constexpr Clock::duration exitWait = std::chrono::seconds(20);

// spawnOptions changes how a siteProcess starts.
struct spawnOptions {
  // closeStdout starts the process with standard output closed.
  bool closeStdout = false;
  // fullStderr starts it with standard error a pipe already full of fullStderrFill
  // bytes, as behind a reader that stalled; reading it drains the fill first.
  bool fullStderr = false;
};
inline constexpr char fullStderrFill = '.';

// siteProcess is the executable at binary started with args and exactly the environment
// env ("NAME=value" each, nothing inherited), with standard error read through a pipe and
// standard output through another. In a sanitized build, where the sanitizers' runtime
// needs what a confined process may not do, env gains QUORRA_VESK_SITE_CONFINE=false
// unless it sets that variable itself.
class siteProcess {
 public:
  siteProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::string>& env, spawnOptions options = {});
  siteProcess(const siteProcess&) = delete;
  siteProcess& operator=(const siteProcess&) = delete;
  ~siteProcess();

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  void Signal(int sig) const;

  // StderrLine returns the next line of standard error without its line feed, or
  // nothing if none came within timeout.
  std::optional<std::string> StderrLine(Clock::duration timeout);

  // Wait returns the exit status (128 plus the signal's number for a process a signal
  // ended), or -1 if the process did not exit within timeout (it is then killed).
  int Wait(Clock::duration timeout);

  // RestOfStderr and Stdout read a stream to its end; call them after Wait.
  std::string RestOfStderr();
  std::string Stdout();

 private:
  static constexpr int unknown = -2;

  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  int status = unknown;
  std::string errBuf;
};

// siteBinary is the path of the site executable this build made.
extern const char* const siteBinary;

// startSite starts siteBinary with args and only TZ=UTC in its environment: nothing of the
// site's own variables.
siteProcess startSite(const std::vector<std::string>& args, spawnOptions options = {});

// started waits for the first line of standard error, checks that it is the JSON
// "site started" line of this build listening on the IPv4 loopback, and returns the port
// it names. Anything else is a test failure, and nothing is returned.
std::optional<unsigned short> started(siteProcess& p);

// listenArg is the flag that has a site listen on port of the IPv4 loopback.
std::string listenArg(unsigned short port);

}  // namespace testproc

#endif  // TESTS_PROCESS_H_
