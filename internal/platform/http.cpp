#include "internal/platform/http.h"

#include <algorithm>

#include "tessel/text.h"

namespace platform {
namespace {

// canonicalInto writes the canonical form of name into out, reusing its storage.
void canonicalInto(std::string_view name, std::string& out) {
  out.assign(name);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) return;
  bool upper = true;
  for (char& c : out) {
    c = upper ? tessel::asciiUpper(c) : tessel::asciiLower(c);
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalInto(name, out);
  return out;
}

const Header::Slot* Header::find(std::string_view name) const {
  for (std::size_t i = 0; i < used; ++i) {
    if (tessel::asciiEqualFold(slots[i].name, name)) return &slots[i];
  }
  return nullptr;
}

Header::Slot& Header::slotFor(std::string_view name) {
  if (const Slot* s = find(name)) return const_cast<Slot&>(*s);
  if (used == slots.size()) slots.emplace_back();
  Slot& s = slots[used++];
  canonicalInto(name, s.name);
  return s;
}

void Header::Set(std::string_view name, std::string value) {
  Slot& s = slotFor(name);
  s.owned = std::move(value);
  s.borrowed = {};
  s.isOwned = true;
  s.live = true;
}

void Header::SetStatic(std::string_view name, std::string_view value) {
  Slot& s = slotFor(name);
  s.borrowed = value;
  s.isOwned = false;
  s.live = true;
}

void Header::Del(std::string_view name) {
  if (const Slot* s = find(name)) const_cast<Slot*>(s)->live = false;
}

std::string_view Header::Get(std::string_view name) const {
  const Slot* s = find(name);
  return (s != nullptr && s->live) ? s->Value() : std::string_view();
}

bool Header::Has(std::string_view name) const {
  const Slot* s = find(name);
  return s != nullptr && s->live;
}

std::vector<Header::Field> Header::Fields() const {
  std::vector<Field> out;
  ForEach([&out](Field f) { out.push_back(f); });
  return out;
}

void Header::Clear() {
  for (std::size_t i = 0; i < used; ++i) {
    slots[i].live = false;
    slots[i].owned.clear();
    slots[i].borrowed = {};
  }
  used = 0;
}

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Fields) {
    if (tessel::asciiEqualFold(key, name)) return value;
  }
  return {};
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

}  // namespace platform
