#include "internal/platform/server.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/netaddr.h"
#include "internal/platform/text.h"

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using tessel::Error;

namespace {

// ---------------------------------------------------------------------------------------
// Errors and small text helpers

// sysMessage is the system's text for errno value e, starting in lower case like every
// other message here ("address already in use").
std::string sysMessage(int e) {
  std::string m = std::system_category().message(e);
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] + ('a' - 'A'));
  }
  return m;
}

Error sysError(std::string_view op, int e) {
  return Error::New(std::string(op) + ": " + sysMessage(e));
}

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// charClass marks the bytes each part of a request may hold.
enum : std::uint8_t {
  tokenByte = 1,   // RFC 9110 tchar: method and field names
  targetByte = 2,  // anything visible, and bytes above 0x7f
  valueByte = 4,   // field values: visible, space, tab, bytes above 0x7f
  hostByte = 8,    // a Host value: unreserved, sub-delims, ':', '[', ']', '%'
};

constexpr std::array<std::uint8_t, 256> makeCharClass() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) v |= tokenByte | hostByte;
    for (char s : std::string_view("!#$%&'*+-.^_`|~")) {
      if (c == s) v |= tokenByte;
    }
    for (char s : std::string_view("-._~!$&'()*+,;=:[]%")) {
      if (c == s) v |= hostByte;
    }
    if (c > 0x20 && c != 0x7f) v |= targetByte;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') v |= valueByte;
    t[c] = v;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> charClass = makeCharClass();

bool all(std::string_view s, std::uint8_t cls) {
  for (unsigned char c : s) {
    if ((charClass[c] & cls) == 0) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// decodePath percent-decodes raw into out; a '%' not followed by two hexadecimal digits
// makes the whole path invalid.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t i = raw.find('%');
  if (i == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.assign(raw.substr(0, i));
  for (; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Date

void FormatHTTPDate(std::chrono::system_clock::time_point t, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, days + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, months + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  const int year = tm.tm_year + 1900;
  two(out + 12, (year / 100) % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

namespace {

// DateCache holds the Date value of the current second for one serving thread.
class DateCache {
 public:
  std::string_view Now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t s = std::chrono::system_clock::to_time_t(now);
    if (s != second) {
      second = s;
      FormatHTTPDate(now, text);
    }
    return {text, sizeof text};
  }

 private:
  std::time_t second = -1;
  char text[29] = {};
};

// ---------------------------------------------------------------------------------------
// Request head

// Framing is what the server itself needs to know about a request.
struct Framing {
  bool keepAlive = false;
  bool isHead = false;
  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  bool expectContinue = false;
};

// nextLine returns the line of head starting at pos without its line ending (LF, or CR
// LF) and moves pos past it. A header block always ends in an empty line, so a line end
// is always found.
std::string_view nextLine(std::string_view head, std::size_t& pos) {
  std::size_t nl = head.find('\n', pos);
  if (nl == std::string_view::npos) nl = head.size();
  std::size_t end = nl;
  if (end > pos && head[end - 1] == '\r') --end;
  std::string_view line = head.substr(pos, end - pos);
  pos = nl + 1;
  return line;
}

// findHeadEnd returns the length of the header block at the start of s, through the
// empty line that ends it, or 0 while it is incomplete. from is where the search
// resumes, so that a header block arriving in many small reads is scanned once.
std::size_t findHeadEnd(std::string_view s, std::size_t& from) {
  std::size_t i = from;
  while (i < s.size()) {
    const void* nl = std::memchr(s.data() + i, '\n', s.size() - i);
    if (nl == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - s.data());
    if (i + 1 >= s.size()) {
      from = i;
      return 0;
    }
    if (s[i + 1] == '\n') return i + 2;
    if (s[i + 1] == '\r') {
      if (i + 2 >= s.size()) {
        from = i;
        return 0;
      }
      if (s[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  from = s.size();
  return 0;
}

bool parseProto(std::string_view p, int& major, int& minor) {
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || p[6] != '.') return false;
  if (p[5] < '0' || p[5] > '9' || p[7] < '0' || p[7] > '9') return false;
  major = p[5] - '0';
  minor = p[7] - '0';
  return true;
}

bool parseLength(std::string_view v, std::uint64_t& n) {
  if (v.empty() || v.size() > 18) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc();
}

// parseTarget fills the target parts of r. It returns false for a target of no known
// form or with a malformed percent-escape in its path.
bool parseTarget(std::string_view method, std::string_view target, Request& r,
                 std::string_view& targetHost) {
  targetHost = {};
  std::string_view rest = target;
  if (target[0] != '/') {
    if (target == "*") {
      if (method != "OPTIONS") return false;
      r.RawPath = target;
      r.RawQuery = {};
      r.Path.assign("*");
      return true;
    }
    const std::size_t sep = target.find("://");
    const bool absolute = sep != std::string_view::npos && sep > 0 &&
                          std::all_of(target.begin(), target.begin() + sep, [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
                          });
    if (!absolute) {
      // The authority form names the peer of a tunnel and nothing else.
      if (method != "CONNECT" || !all(target, hostByte)) return false;
      targetHost = target;
      r.RawPath = {};
      r.RawQuery = {};
      r.Path.clear();
      return true;
    }
    rest = target.substr(sep + 3);
    const std::size_t authEnd = std::min(rest.find('/'), rest.find('?'));
    std::string_view authority = rest.substr(0, authEnd);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!all(authority, hostByte)) return false;
    targetHost = authority;
    rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  }
  const std::size_t q = rest.find('?');
  r.RawPath = rest.substr(0, q);
  r.RawQuery = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (r.RawPath.empty()) r.RawPath = "/";
  return decodePath(r.RawPath, r.Path);
}

// parseHead reads a complete header block into r and f. It returns 0, or the status
// with which the request is refused.
int parseHead(std::string_view head, Request& r, Framing& f) {
  r.Fields.clear();
  f = Framing{};
  std::size_t pos = 0;

  const std::string_view line = nextLine(head, pos);
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int major = 0, minor = 0;
  if (method.empty() || !all(method, tokenByte)) return 400;
  if (target.empty() || !all(target, targetByte)) return 400;
  if (!parseProto(line.substr(sp2 + 1), major, minor)) return 400;
  if (major != 1) return 505;
  r.Method = method;
  r.ProtoMajor = major;
  r.ProtoMinor = minor;
  const bool http11 = minor >= 1;
  f.isHead = method == "HEAD";

  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view host, length, encoding, expect;
  bool connClose = false, connKeepAlive = false, expectSeen = false;
  for (;;) {
    const std::string_view field = nextLine(head, pos);
    if (field.empty()) break;
    // A line folded onto the previous one is refused: readers disagree on its meaning.
    if (field[0] == ' ' || field[0] == '\t') return 400;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    const std::string_view name = field.substr(0, colon);
    if (!all(name, tokenByte)) return 400;
    const std::string_view value = trimOWS(field.substr(colon + 1));
    if (!all(value, valueByte)) return 400;
    r.Fields.emplace_back(name, value);

    if (equalFold(name, "Host")) {
      ++hosts;
      host = value;
    } else if (equalFold(name, "Content-Length")) {
      // Repeats are allowed only when they agree; otherwise two readers of the same bytes
      // could see two different requests.
      if (lengths++ > 0 && value != length) return 400;
      length = value;
    } else if (equalFold(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (equalFold(name, "Connection")) {
      std::string_view tokens = value;
      while (!tokens.empty()) {
        const std::size_t comma = tokens.find(',');
        const std::string_view token = trimOWS(tokens.substr(0, comma));
        if (equalFold(token, "close")) connClose = true;
        if (equalFold(token, "keep-alive")) connKeepAlive = true;
        tokens = comma == std::string_view::npos ? std::string_view() : tokens.substr(comma + 1);
      }
    } else if (equalFold(name, "Expect")) {
      expectSeen = true;
      expect = value;
    }
  }

  if (hosts > 1 || (http11 && hosts == 0)) return 400;
  if (hosts == 1 && !all(host, hostByte)) return 400;
  if (lengths > 0 && !parseLength(length, f.length)) return 400;
  f.hasLength = lengths > 0;
  if (encodings > 0) {
    // A length and an encoding together are how one request is smuggled inside another.
    if (f.hasLength || !http11) return 400;
    if (encodings > 1 || !equalFold(encoding, "chunked")) return 501;
    f.chunked = true;
  }
  if (http11 && expectSeen) {
    if (!equalFold(expect, "100-continue")) return 417;
    f.expectContinue = true;
  }
  f.keepAlive = http11 ? !connClose : (connKeepAlive && !connClose);

  std::string_view targetHost;
  if (!parseTarget(method, target, r, targetHost)) return 400;
  r.Host = targetHost.empty() ? host : targetHost;
  return 0;
}

// ChunkedReader walks a chunked body without keeping it. It is strict about line ends:
// a lone LF in the framing is refused rather than guessed at.
class ChunkedReader {
 public:
  enum class Result { More, Done, Bad };

  // Feed consumes bytes of p and reports whether the body ended (n then counts the bytes
  // that belong to it), is malformed, or needs more.
  Result Feed(std::string_view p, std::size_t& n) {
    n = 0;
    while (n < p.size()) {
      const unsigned char c = p[n];
      switch (state) {
        case State::SizeFirst:
        case State::Size: {
          const int h = hexValue(c);
          if (h >= 0) {
            if (size >> 56) return Result::Bad;
            size = size * 16 + static_cast<std::uint64_t>(h);
            state = State::Size;
          } else if (state == State::SizeFirst) {
            return Result::Bad;
          } else if (c == '\r') {
            state = State::SizeLF;
          } else if (c == ';' || c == ' ' || c == '\t') {
            state = State::Extension;
          } else {
            return Result::Bad;
          }
          ++n;
          break;
        }
        case State::Extension:
          if (c == '\r') {
            state = State::SizeLF;
          } else if (c == '\n' || (c < 0x20 && c != '\t') || c == 0x7f) {
            return Result::Bad;
          }
          ++n;
          break;
        case State::SizeLF:
          if (c != '\n') return Result::Bad;
          ++n;
          state = size == 0 ? State::TrailerStart : State::Data;
          break;
        case State::Data: {
          const std::uint64_t take = std::min<std::uint64_t>(size, p.size() - n);
          n += static_cast<std::size_t>(take);
          size -= take;
          if (size == 0) state = State::DataCR;
          break;
        }
        case State::DataCR:
          if (c != '\r') return Result::Bad;
          ++n;
          state = State::DataLF;
          break;
        case State::DataLF:
          if (c != '\n') return Result::Bad;
          ++n;
          state = State::SizeFirst;
          break;
        case State::TrailerStart:
          ++n;
          if (c == '\r') {
            state = State::FinalLF;
          } else if (c == '\n') {
            return Result::Bad;
          } else {
            state = State::Trailer;
          }
          break;
        case State::Trailer:
          if (c == '\r') {
            state = State::TrailerLF;
          } else if (c == '\n') {
            return Result::Bad;
          }
          ++n;
          break;
        case State::TrailerLF:
          if (c != '\n') return Result::Bad;
          ++n;
          state = State::TrailerStart;
          break;
        case State::FinalLF:
          if (c != '\n') return Result::Bad;
          ++n;
          return Result::Done;
      }
    }
    return Result::More;
  }

 private:
  enum class State {
    SizeFirst,
    Size,
    Extension,
    SizeLF,
    Data,
    DataCR,
    DataLF,
    TrailerStart,
    Trailer,
    TrailerLF,
    FinalLF
  };
  State state = State::SizeFirst;
  std::uint64_t size = 0;
};

// ---------------------------------------------------------------------------------------
// Connection input

// ReadBuffer holds a connection's unread input: a small block that grows for a large
// request and shrinks back once it has been answered, so that an idle connection costs
// little memory.
class ReadBuffer {
 public:
  static constexpr std::size_t initialSize = 2048;

  std::string_view View() const { return {p.get() + begin, end - begin}; }
  std::size_t Size() const { return end - begin; }
  bool Empty() const { return begin == end; }
  asio::mutable_buffer Space() { return {p.get() + end, cap - end}; }
  void Commit(std::size_t n) { end += n; }
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Erase removes n bytes at offset off of the unread input.
  void Erase(std::size_t off, std::size_t n) {
    char* at = p.get() + begin + off;
    std::memmove(at, at + n, end - begin - off - n);
    end -= n;
  }
  void Clear() { begin = end = 0; }

  // MakeRoom ensures free space after the input, moving it to the front or growing the
  // block up to limit bytes. It reports whether there is room.
  bool MakeRoom(std::size_t want, std::size_t limit) {
    if (p == nullptr) allocate(initialSize);
    if (cap - end >= want) return true;
    if (begin > 0) {
      std::memmove(p.get(), p.get() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (cap - end >= want) return true;
    }
    if (cap >= limit) return cap > end;
    std::size_t next = std::max(cap * 2, end + want);
    next = std::min(next, limit);
    auto grown = std::make_unique_for_overwrite<char[]>(next);
    std::memcpy(grown.get(), p.get(), end);
    p = std::move(grown);
    cap = next;
    return true;
  }

  // Shrink returns a grown block to its initial size when what it holds fits.
  void Shrink() {
    if (cap <= initialSize || Size() > initialSize) return;
    auto small = std::make_unique_for_overwrite<char[]>(initialSize);
    std::memcpy(small.get(), p.get() + begin, Size());
    end -= begin;
    begin = 0;
    p = std::move(small);
    cap = initialSize;
  }

 private:
  void allocate(std::size_t n) {
    p = std::make_unique_for_overwrite<char[]>(n);
    cap = n;
  }
  std::unique_ptr<char[]> p;
  std::size_t begin = 0, end = 0, cap = 0;
};

// ---------------------------------------------------------------------------------------
// Server core

using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// How often each serving thread looks for connections past their deadline. Deadlines
// are kept as plain time stamps that every read and write sets; one periodic sweep per
// thread enforces them, which costs far less than arming a timer per operation.
constexpr auto sweepInterval = std::chrono::milliseconds(250);
// How long a connection closed with unread input still drains it, so that the peer
// reads the final answer instead of a reset.
constexpr auto lingerTime = std::chrono::seconds(1);
constexpr std::size_t lingerBytes = 256 * 1024;

class Core;
struct Worker;

enum class ConnState : std::uint8_t { Idle, Active, Closing };

// Conn is one connection, owned by its coroutine and listed in its worker, which closes
// it at its deadline or on shutdown.
struct Conn {
  Conn(Worker& w, Socket s);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.close(ec);
  }
  void SetDeadline(Clock::duration d);

  Worker& worker;
  Socket sock;
  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  ConnState state = ConnState::Idle;
  bool closed = false;
  ReadBuffer in;
  // Output that could not be written at once: the rest of the head, and the rest of the
  // body when it was not the handler's own stable bytes.
  std::string pending;
};

// Worker is one serving thread: an event loop, its connections, and the scratch state
// of the request being answered, which is used only between two suspensions.
struct Worker {
  explicit Worker(Core& c) : core(c), sweeper(ctx) {}

  void Add(Conn* c) {
    c->next = conns;
    if (conns != nullptr) conns->prev = c;
    conns = c;
    ++count;
  }
  void Remove(Conn* c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (conns == c) conns = c->next;
    --count;
  }
  void ArmSweeper() {
    if (sweeping || stopped) return;
    sweeping = true;
    sweeper.expires_after(sweepInterval);
    sweeper.async_wait([this](boost::system::error_code ec) {
      sweeping = false;
      if (ec || stopped) return;
      const auto now = Clock::now();
      for (Conn* c = conns; c != nullptr; c = c->next) {
        if (now >= c->deadline) c->Close();
      }
      if (count > 0) ArmSweeper();
    });
  }
  void CloseIdle() {
    for (Conn* c = conns; c != nullptr; c = c->next) {
      if (c->state == ConnState::Idle) c->Close();
    }
  }
  void CloseAll() {
    stopped = true;
    for (Conn* c = conns; c != nullptr; c = c->next) c->Close();
    sweeper.cancel();
  }

  Core& core;
  asio::io_context ctx{1};
  Timer sweeper;
  Conn* conns = nullptr;
  std::size_t count = 0;
  bool sweeping = false;
  bool stopped = false;

  Request req;
  Header header;
  std::string head;
  std::string body;
  DateCache date;
};

Conn::Conn(Worker& w, Socket s) : worker(w), sock(std::move(s)) { w.Add(this); }

void Conn::SetDeadline(Clock::duration d) {
  deadline = Clock::now() + d;
  worker.ArmSweeper();
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void appendNumber(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// appendValue writes a header value, turning any CR or LF into a space so that no value
// can start a header of its own.
void appendValue(std::string& out, std::string_view v) {
  if (std::memchr(v.data(), '\r', v.size()) == nullptr &&
      std::memchr(v.data(), '\n', v.size()) == nullptr) {
    out.append(v);
    return;
  }
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out += ' ';
  out.append(StatusText(status));
  out.append("\r\n");
}

// Responder is the ResponseWriter of one request. The head is written when the status
// is sent, from the headers as they are at that moment; the body is collected, or just
// referenced when it is the handler's own stable bytes, and everything goes out in one
// write after the handler returns.
class Responder final : public ResponseWriter {
 public:
  Responder(Worker& w, bool isHead)
      : header(w.header), head(w.head), body(w.body), headReq(isHead) {
    header.Clear();
    head.clear();
    body.clear();
  }

  Header& Headers() override { return header; }

  void WriteHeader(int code) override {
    if (status != 0) return;
    // Interim answers are not sent; the final status follows.
    if (code >= 100 && code < 200) return;
    if (code < 100 || code > 999) code = 500;
    status = code;
    appendStatusLine(head, code);
    const bool noBody = !bodyAllowed(code);
    header.ForEach([&](Header::Field f) {
      if (f.name == "Content-Length") {
        if (noBody) return;
        std::uint64_t n = 0;
        if (!parseLength(trimOWS(f.value), n)) return;  // the server counts instead
        declared = true;
        declaredLength = n;
      } else if (f.name == "Transfer-Encoding") {
        return;  // the body is always sent whole, with its length
      } else if (f.name == "Connection") {
        closeAfter = closeAfter || f.value.find("close") != std::string_view::npos;
        return;
      } else if (f.name == "Content-Type") {
        if (code == 304) return;
      } else if (f.name == "Date") {
        hasDate = true;
      }
      head.append(f.name);
      head.append(": ");
      appendValue(head, f.value);
      head.append("\r\n");
    });
  }

  tessel::Error Write(std::string_view p) override { return add(p, false); }
  tessel::Error WriteStatic(std::string_view p) override { return add(p, true); }

  // Finish completes the head with the server's own fields and returns the body to send.
  // keepAlive is whether the connection stays open; http10 asks for the keep-alive
  // field that an HTTP/1.0 client needs to see.
  std::string_view Finish(DateCache& date, bool keepAlive, bool http10) {
    if (status == 0) WriteHeader(200);
    if (!hasDate) {
      head.append("Date: ");
      head.append(date.Now());
      head.append("\r\n");
    }
    const bool withBody = bodyAllowed(status);
    if (withBody && !declared && (!headReq || written > 0)) {
      head.append("Content-Length: ");
      appendNumber(head, written);
      head.append("\r\n");
    }
    if (!keepAlive) {
      head.append("Connection: close\r\n");
    } else if (http10) {
      head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
    if (!withBody || headReq) return {};
    return stable.empty() ? std::string_view(body) : stable;
  }

  // CloseAfter reports whether the answer itself demands the end of the connection: the
  // handler asked for it, or sent fewer bytes than it declared.
  bool CloseAfter() const {
    return closeAfter || (declared && !headReq && bodyAllowed(status) && written != declaredLength);
  }
  bool BodyIsStable() const { return !stable.empty(); }

 private:
  tessel::Error add(std::string_view p, bool isStable) {
    if (status == 0) WriteHeader(200);
    if (!bodyAllowed(status)) return ErrBodyNotAllowed;
    if (declared && written + p.size() > declaredLength) return ErrContentLength;
    written += p.size();
    if (headReq || p.empty()) return {};
    if (isStable && stable.empty() && body.empty()) {
      stable = p;
      return {};
    }
    if (!stable.empty()) {
      body.assign(stable);
      stable = {};
    }
    body.append(p);
    return {};
  }

  Header& header;
  std::string& head;
  std::string& body;
  bool headReq;
  int status = 0;
  bool declared = false;
  std::uint64_t declaredLength = 0;
  bool closeAfter = false;
  bool hasDate = false;
  std::uint64_t written = 0;
  std::string_view stable;
};

// refusalHead writes the whole answer to a request the server refuses by itself.
void writeRefusal(Worker& w, int status) {
  std::string& out = w.head;
  out.clear();
  appendStatusLine(out, status);
  out.append("Date: ");
  out.append(w.date.Now());
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  std::string text = std::to_string(status);
  text += ' ';
  text.append(StatusText(status));
  text += '\n';
  appendNumber(out, text.size());
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(text);
}

// Outcome is how the answer to one request leaves its connection.
struct Outcome {
  std::string_view head;
  std::string_view body;
  bool bodyStable = false;
  bool close = false;
};

class Core {
 public:
  Core(const Handler& h, ServerOptions o) : handler(h), opt(o) {
    int n = opt.Threads;
    if (n <= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    n = std::max(n, 1);
    for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(*this));
    acceptor.emplace(workers[0]->ctx);
    backoff.emplace(workers[0]->ctx);
  }

  ~Core() {
    Close();
    guards.clear();
    for (auto& t : threads) t.join();
  }

  // Serve takes over the listening socket fd.
  Error Serve(int fd, bool v6) {
    {
      std::lock_guard lock(mu);
      if (serving || shuttingDown.load()) {
        ::close(fd);
        return ErrServerClosed;
      }
      serving = true;
    }
    boost::system::error_code ec;
    acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      std::lock_guard lock(mu);
      acceptDone = true;
      cv.notify_all();
      return Error::New("listener: " + sysMessage(ec.value()));
    }
    for (auto& w : workers) {
      guards.push_back(asio::make_work_guard(w->ctx));
      threads.emplace_back([&ctx = w->ctx] { ctx.run(); });
    }
    asio::co_spawn(workers[0]->ctx, acceptLoop(), asio::detached);
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return acceptDone; });
    return acceptResult;
  }

  Error Shutdown(Clock::time_point deadline) {
    shuttingDown.store(true);
    stopAccepting();
    for (auto& w : workers) asio::post(w->ctx, [&w = *w] { w.CloseIdle(); });
    std::unique_lock lock(mu);
    const bool done = cv.wait_until(
        lock, deadline, [this] { return live.load() == 0 && (acceptDone || !serving); });
    return done ? Error() : ErrDeadlineExceeded;
  }

  void Close() {
    shuttingDown.store(true);
    stopAccepting();
    for (auto& w : workers) asio::post(w->ctx, [&w = *w] { w.CloseAll(); });
  }

 private:
  void stopAccepting() {
    asio::post(workers[0]->ctx, [this] {
      boost::system::error_code ec;
      acceptor->close(ec);
      backoff->cancel();
    });
  }

  void connDone() {
    if (live.fetch_sub(1) == 1 && shuttingDown.load()) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }

  static bool temporaryAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case EINTR:
      case EAGAIN:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ETIMEDOUT:
        return true;
      default:
        return false;
    }
  }

  asio::awaitable<void> acceptLoop() {
    std::size_t next = 0;
    auto delay = std::chrono::milliseconds(0);
    Error result = ErrServerClosed;
    for (;;) {
      Worker& target = *workers[next++ % workers.size()];
      auto [ec, sock] = co_await acceptor->async_accept(target.ctx, useTuple);
      if (shuttingDown.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        if (!temporaryAcceptError(ec)) {
          result = Error::New("accept: " + sysMessage(ec.value()));
          break;
        }
        // Out of descriptors or memory: wait a little, longer each time, then retry.
        delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
        backoff->expires_after(delay);
        (void)co_await backoff->async_wait(useTuple);
        continue;
      }
      delay = std::chrono::milliseconds(0);
      live.fetch_add(1);
      asio::co_spawn(target.ctx, serveConn(target, Socket(std::move(sock))), asio::detached);
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
    std::lock_guard lock(mu);
    acceptDone = true;
    acceptResult = result;
    cv.notify_all();
  }

  // respond calls the handler for the request in w.req and prepares its answer.
  Outcome respond(Worker& w, const Framing& f, bool mustClose) {
    Responder rw(w, f.isHead);
    w.req.Context = opt.BaseContext;
    handler.ServeHTTP(rw, w.req);
    const bool keepAlive = f.keepAlive && !mustClose && !rw.CloseAfter() && !shuttingDown.load();
    Outcome o;
    o.body = rw.Finish(w.date, keepAlive, w.req.ProtoMinor == 0);
    o.head = w.head;
    o.bodyStable = rw.BodyIsStable();
    o.close = !keepAlive;
    // A request with a huge header block leaves large scratch storage behind; give it back.
    if (w.req.Fields.capacity() > 256) {
      std::vector<std::pair<std::string_view, std::string_view>>().swap(w.req.Fields);
    }
    if (w.req.Path.capacity() > 4096) std::string().swap(w.req.Path);
    return o;
  }

  enum class BodyResult { Read, TooLong, Bad, Failed };

  // discardBody reads and drops the body of the request whose header block takes the
  // first headLen bytes of c.in, leaving those bytes and any input after the body.
  asio::awaitable<BodyResult> discardBody(Conn& c, std::size_t headLen, Framing f) {
    std::uint64_t remaining = f.length;  // for a length-delimited body
    ChunkedReader chunks;
    std::size_t total = 0;
    for (;;) {
      const std::size_t avail = c.in.Size() - headLen;
      if (f.chunked) {
        std::size_t n = 0;
        const auto r = chunks.Feed(c.in.View().substr(headLen), n);
        if (r == ChunkedReader::Result::Bad) co_return BodyResult::Bad;
        total += n;
        c.in.Erase(headLen, n);
        if (r == ChunkedReader::Result::Done) co_return BodyResult::Read;
        if (total > opt.MaxDiscardBytes) co_return BodyResult::TooLong;
      } else {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, avail));
        c.in.Erase(headLen, n);
        remaining -= n;
        if (remaining == 0) co_return BodyResult::Read;
      }
      if (!c.in.MakeRoom(4096, headLen + 64 * 1024)) co_return BodyResult::Failed;
      auto [ec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
      if (ec || c.closed) co_return BodyResult::Failed;
      c.in.Commit(n);
    }
  }

  // send writes the answer, at once when the socket takes it all, else asynchronously.
  asio::awaitable<bool> sendRest(Conn& c, std::string_view stableRest) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(c.pending), asio::buffer(stableRest)};
    auto [ec, n] = co_await asio::async_write(c.sock, bufs, useTuple);
    std::string().swap(c.pending);
    co_return !ec && !c.closed;
  }

  // linger stops sending and drains what the peer still sends for a short while, so
  // that closing with unread input does not reset the connection before the peer has
  // read the answer.
  asio::awaitable<void> linger(Conn& c) {
    c.state = ConnState::Closing;
    boost::system::error_code ec;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    c.SetDeadline(lingerTime);
    std::size_t total = 0;
    c.in.Clear();
    while (total < lingerBytes && !c.closed) {
      if (!c.in.MakeRoom(1, ReadBuffer::initialSize)) break;
      auto [rec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
      if (rec) break;
      total += n;
      c.in.Clear();
    }
  }

  // trySend writes head and body without waiting. What the socket did not take is kept
  // in c.pending (and the returned view, for stable body bytes). It returns false when
  // the connection failed.
  static bool trySend(Conn& c, const Outcome& o, std::string_view& stableRest) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(o.head), asio::buffer(o.body)};
    boost::system::error_code ec;
    std::size_t n = c.sock.write_some(bufs, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return false;
    if (ec) n = 0;
    stableRest = {};
    if (n >= o.head.size() + o.body.size()) return true;
    if (n < o.head.size()) {
      c.pending.assign(o.head.substr(n));
      n = 0;
    } else {
      n -= o.head.size();
    }
    if (o.bodyStable) {
      stableRest = o.body.substr(n);
    } else {
      c.pending.append(o.body.substr(n));
    }
    return true;
  }

  static void skipBlankLines(ReadBuffer& in, std::size_t& scan) {
    for (;;) {
      const std::string_view v = in.View();
      if (!v.empty() && v[0] == '\n') {
        in.Consume(1);
      } else if (v.size() >= 2 && v[0] == '\r' && v[1] == '\n') {
        in.Consume(2);
      } else {
        return;
      }
      scan = 0;
    }
  }

  asio::awaitable<void> refuse(Worker& w, Conn& c, int status) {
    writeRefusal(w, status);
    Outcome o;
    o.head = w.head;
    std::string_view rest;
    c.SetDeadline(opt.WriteTimeout);
    if (!trySend(c, o, rest)) co_return;
    if (!c.pending.empty() && !co_await sendRest(c, rest)) co_return;
    co_await linger(c);
  }

  asio::awaitable<void> serveConn(Worker& w, Socket sock) {
    // Declared first, so that the count drops only after the connection is closed.
    struct Done {
      Core* core;
      ~Done() { core->connDone(); }
    } done{this};
    Conn c(w, std::move(sock));
    if (shuttingDown.load() || w.stopped) co_return;
    boost::system::error_code ec;
    c.sock.set_option(tcp::no_delay(true), ec);
    c.sock.non_blocking(true, ec);
    const std::size_t headLimit = opt.MaxHeaderBytes + 4096;
    bool first = true;
    for (;;) {
      if (c.in.Empty()) {
        // Idle: waiting for the first byte of the next request.
        c.state = ConnState::Idle;
        if (shuttingDown.load()) co_return;
        c.SetDeadline(first ? opt.ReadHeaderTimeout : opt.IdleTimeout);
        c.in.MakeRoom(1, headLimit);
        auto [rec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
        if (rec || c.closed) co_return;
        c.in.Commit(n);
      }
      first = false;
      c.state = ConnState::Active;
      const auto start = Clock::now();
      c.deadline = start + opt.ReadHeaderTimeout;

      std::size_t headLen = 0, scan = 0;
      int refusal = 0;
      for (;;) {
        skipBlankLines(c.in, scan);
        headLen = findHeadEnd(c.in.View(), scan);
        if (headLen != 0) {
          if (headLen > opt.MaxHeaderBytes) refusal = 431;
          break;
        }
        if (c.in.Size() > opt.MaxHeaderBytes) {
          refusal = 431;
          break;
        }
        c.in.MakeRoom(1024, headLimit);
        auto [rec, n] = co_await c.sock.async_read_some(c.in.Space(), useTuple);
        if (rec || c.closed) co_return;
        c.in.Commit(n);
      }

      Framing f;
      if (refusal == 0) refusal = parseHead(c.in.View().substr(0, headLen), w.req, f);
      if (refusal != 0) {
        co_await refuse(w, c, refusal);
        co_return;
      }
      const auto writeDeadline = Clock::now() + opt.WriteTimeout;

      // A body is read and dropped before the handler runs, unless it is too long or the
      // client waits for permission to send it; then the connection ends with the answer.
      bool bodyUnread = false;
      if (f.chunked || f.length > 0) {
        if (f.expectContinue || (!f.chunked && f.length > opt.MaxDiscardBytes)) {
          bodyUnread = true;
        } else {
          c.deadline = start + opt.ReadTimeout;
          const BodyResult br = co_await discardBody(c, headLen, f);
          if (br == BodyResult::Failed) co_return;
          if (br == BodyResult::Bad) {
            co_await refuse(w, c, 400);
            co_return;
          }
          bodyUnread = br == BodyResult::TooLong;
          // Other connections of this thread may have used the scratch request meanwhile.
          (void)parseHead(c.in.View().substr(0, headLen), w.req, f);
        }
      }

      const Outcome o = respond(w, f, bodyUnread);
      c.in.Consume(headLen);
      const bool drain = bodyUnread || (o.close && !c.in.Empty());
      std::string_view stableRest;
      c.deadline = writeDeadline;
      if (!trySend(c, o, stableRest)) co_return;
      if ((!c.pending.empty() || !stableRest.empty()) && !co_await sendRest(c, stableRest)) {
        co_return;
      }
      if (o.close) {
        if (drain) co_await linger(c);
        co_return;
      }
      c.in.Shrink();
    }
  }

  const Handler& handler;
  ServerOptions opt;
  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;
  std::optional<Timer> backoff;
  std::vector<asio::executor_work_guard<Executor>> guards;
  std::vector<std::thread> threads;

  std::atomic<bool> shuttingDown{false};
  std::atomic<long> live{0};
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool acceptDone = false;
  Error acceptResult;
};

Conn::~Conn() {
  worker.Remove(this);
  Close();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Listener

Listener::Listener(Listener&& other) noexcept
    : fd(std::exchange(other.fd, -1)), v6(other.v6), addr(std::move(other.addr)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd = std::exchange(other.fd, -1);
    v6 = other.v6;
    addr = std::move(other.addr);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::expected<Listener, Error> Listen(std::string_view address) {
  const std::expected<hostPort, Error> split = splitHostPort(address);
  if (!split) return std::unexpected(Error::Wrap("address " + std::string(address), split.error()));
  const std::string_view host = split->host, portText = split->port;
  unsigned port = 0;
  if (portText.empty() || portText.size() > 5 ||
      std::from_chars(portText.data(), portText.data() + portText.size(), port).ptr !=
          portText.data() + portText.size() ||
      port > 65535) {
    return std::unexpected(Error::New("invalid port " + quote(portText)));
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected(Error::New("invalid IP address " + quote(host)));
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));

  Listener l;
  l.v6 = ip.is_v6();
  l.fd = ::socket(l.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return std::unexpected(sysError("socket", errno));
  const int one = 1;
  if (::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  if (l.v6 && ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return std::unexpected(sysError("setsockopt", errno));
  }
  if (::bind(l.fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    return std::unexpected(sysError("bind", errno));
  }
  if (::listen(l.fd, 4096) != 0) return std::unexpected(sysError("listen", errno));

  tcp::endpoint bound;
  socklen_t len = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(l.fd, bound.data(), &len) != 0) {
    return std::unexpected(sysError("getsockname", errno));
  }
  bound.resize(len);
  const std::string boundHost = bound.address().to_string();
  l.addr = (l.v6 ? "[" + boundHost + "]" : boundHost) + ":" + std::to_string(bound.port());
  return l;
}

// ---------------------------------------------------------------------------------------
// Server

struct Server::Impl {
  Impl(const Handler& h, ServerOptions o) : core(h, o) {}
  Core core;
};

Server::Server(const Handler& handler, ServerOptions options)
    : impl(std::make_unique<Impl>(handler, options)) {}

Server::~Server() = default;

Error Server::Serve(Listener listener) {
  if (!listener.Open()) return Error::New("serve: listener is closed");
  const int fd = std::exchange(listener.fd, -1);
  return impl->core.Serve(fd, listener.v6);
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl->core.Shutdown(deadline);
}

void Server::Close() { impl->core.Close(); }

}  // namespace platform
