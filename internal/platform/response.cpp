#include "internal/platform/response.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "internal/platform/request_parser.h"

namespace platform {

namespace {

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

}  // namespace

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

void Responder::WriteHeader(int code) {
  if (status != 0) return;
  // Interim answers are not sent; the final status follows.
  if (code >= 100 && code < 200) return;
  if (code < 100 || code > 999) code = 500;
  status = code;
  appendStatusLine(head, code);
  header.ForEach([&](Header::Field f) { addField(f); });
}

void Responder::WritePreparedHead(const PreparedHead& prepared,
                                  std::span<const Header::Field> more) {
  if (status != 0) return;
  status = prepared.Status;
  head.assign(prepared.Block);
  for (const Header::Field& f : more) addField(f);
}

void Responder::addField(Header::Field f) {
  if (f.name == "Content-Length") {
    if (!bodyAllowed(status)) return;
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
    if (status == 304) return;
  } else if (f.name == "Date") {
    hasDate = true;
  }
  head.append(f.name);
  head.append(": ");
  appendValue(head, f.value);
  head.append("\r\n");
}

std::span<const BodySegment> Responder::Finish(DateCache& date, bool keepAlive, bool http10,
                                               Segments& out) {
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
  // The body no longer grows, so its copied runs can be named where they lie.
  for (std::size_t i = 0; i < count; ++i) {
    const piece& p = pieces[i];
    out[i] = {p.stable ? std::string_view(p.data, p.size)
                       : std::string_view(body).substr(p.offset, p.size),
              p.stable};
  }
  return {out.data(), count};
}

tessel::Error Responder::WritePrepared(const PreparedHead& prepared, std::string_view p) {
  if (status != 0) return ResponseWriter::WritePrepared(prepared, p);
  status = prepared.Status;
  head.assign(prepared.Block);
  // A prepared head declares the length of its body, for HEAD too.
  declared = bodyAllowed(status);
  declaredLength = p.size();
  if (p.empty()) return {};
  tessel::Error err = add(p, true);
  if (!err && prepared.Body.Fd >= 0 && prepared.Body.Length == p.size()) file = prepared.Body;
  return err;
}

tessel::Error Responder::add(std::string_view p, bool isStable) {
  if (status == 0) WriteHeader(200);
  if (!bodyAllowed(status)) return ErrBodyNotAllowed;
  if (declared && written + p.size() > declaredLength) return ErrContentLength;
  written += p.size();
  if (headReq || p.empty()) return {};
  // Only the prepared body, alone, is sent from its file.
  file = {};
  piece* last = count > 0 ? &pieces[count - 1] : nullptr;
  // The last segment is kept for a copied run, which takes everything once the others are
  // all used.
  if (isStable && count + 1 >= maxSegments) isStable = false;
  if (isStable) {
    if (last != nullptr && last->stable && last->data + last->size == p.data()) {
      last->size += p.size();
    } else {
      pieces[count++] = {p.data(), 0, p.size(), true};
    }
    return {};
  }
  if (last == nullptr || last->stable) {
    pieces[count++] = {nullptr, body.size(), 0, false};
    last = &pieces[count - 1];
  }
  body.append(p);
  last->size += p.size();
  return {};
}

void writeRefusal(std::string& out, DateCache& date, int status, bool isHead,
                  std::span<const Header::Field> extra) {
  out.clear();
  appendStatusLine(out, status);
  out.append("Date: ");
  out.append(date.Now());
  for (const Header::Field& f : extra) {
    out.append("\r\n");
    out.append(f.name);
    out.append(": ");
    out.append(f.value);
  }
  // A client refused for want of memory may well be answered a moment later.
  if (status == 503) out.append("\r\nRetry-After: 1");
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ");
  std::string text = std::to_string(status);
  text += ' ';
  text.append(StatusText(status));
  text += '\n';
  appendNumber(out, text.size());
  out.append("\r\nConnection: close\r\n\r\n");
  if (!isHead) out.append(text);
}

}  // namespace platform
