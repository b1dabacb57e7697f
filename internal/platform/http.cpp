/*
 * Keeps a response's header fields in first-set order, replays prepared heads through them, and
 * looks up request fields and reason phrases. A name is first sought in a compile-time table. A
 * known one then reaches its slot through slotOf, any other by a case-folded scan of the used
 * slots. Deleting only marks a slot dead and Clear only resets the used count, so slots and their
 * strings are reused. The default prepared-head writers rest on this: they clear the set, refill
 * it from the block, and only then send the status.
 */
#include "internal/platform/http.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "tessel/text.h"

namespace platform {
namespace {

// canonicalInto writes the canonical form of name into out, reusing its storage.
void canonicalInto(std::string_view name, std::string& out) {
  // Copied before the check, so a name with a non-token byte is left in out exactly as given.
  out.assign(name);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) return;
  bool upper = true;
  for (char& c : out) {
    c = upper ? tessel::asciiUpper(c) : tessel::asciiLower(c);
    // The next letter is raised only after a hyphen: "x-robots-tag" becomes "X-Robots-Tag", and
    // "a--b" becomes "A--B".
    upper = c == '-';
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalInto(name, out);
  return out;
}

namespace {

// knownFieldNames are the canonical names of the fields that the server and the site set.
constexpr std::string_view knownFieldNames[] = {
    "Allow",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Security-Policy",
    "Content-Type",
    "Cross-Origin-Opener-Policy",
    "Cross-Origin-Resource-Policy",
    "Date",
    "Etag",
    "Location",
    "Origin-Agent-Cluster",
    "Permissions-Policy",
    "Referrer-Policy",
    "Server-Timing",
    "Strict-Transport-Security",
    "Transfer-Encoding",
    "Vary",
    "X-Content-Type-Options",
    "X-Frame-Options",
    "X-Robots-Tag",
};
// slotOf has knownNames entries and is indexed by position in this list, so a differing count
// would leave names without an entry or entries without a name.
static_assert(std::size(knownFieldNames) == Header::knownNames);

// The known names are found through a small open-addressed table keyed by the length
// and the first letter of a name, which tell all of them apart in one or two probes.
constexpr std::size_t knownTableSize = 64;
constexpr std::uint8_t noName = 0xff;

constexpr std::size_t knownKey(std::string_view name) {
  // Setting bit 0x20 folds the first letter's case, so "Date" and "DATE" start at the same entry:
  // 4 * 17 + 100 = 168, and 168 % 64 = 40.
  return (name.size() * 17 + (static_cast<unsigned char>(name[0]) | 0x20)) % knownTableSize;
}

constexpr std::array<std::uint8_t, knownTableSize> knownTable = [] {
  std::array<std::uint8_t, knownTableSize> t{};
  // Zero is a real index, that of "Allow", so free entries need a marker of their own.
  t.fill(noName);
  for (std::size_t i = 0; i < std::size(knownFieldNames); ++i) {
    std::size_t at = knownKey(knownFieldNames[i]);
    while (t[at] != noName) at = (at + 1) % knownTableSize;
    t[at] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// knownIndex returns the index of name among knownFieldNames, in any letter case, or none.
std::uint32_t knownIndex(std::string_view name, std::uint32_t none) {
  // knownKey reads name[0], which an empty name does not have.
  if (name.empty()) return none;
  // The probe ends because the table has 64 entries for 22 names, so a free one is always reached.
  for (std::size_t at = knownKey(name);; at = (at + 1) % knownTableSize) {
    const std::uint8_t i = knownTable[at];
    if (i == noName) return none;
    const std::string_view known = knownFieldNames[i];
    // Callers nearly always spell a known name canonically; the folded comparison is
    // for the others.
    if (known.size() == name.size() && (known == name || tessel::asciiEqualFold(known, name))) {
      return i;
    }
  }
}

}  // namespace

std::string_view Header::Slot::Name() const {
  return known != none ? knownFieldNames[known] : std::string_view(other);
}

// The slot returned may be dead, so callers check live before using its value.
const Header::Slot* Header::find(std::string_view name) const {
  const std::uint32_t k = knownIndex(name, none);
  // A known name is never stored in other, so the scan below can be skipped even when it has no
  // slot.
  if (k != none) return slotOf[k] != none ? &slots[slotOf[k]] : nullptr;
  for (std::size_t i = 0; i < used; ++i) {
    if (slots[i].known == none && tessel::asciiEqualFold(slots[i].other, name)) return &slots[i];
  }
  return nullptr;
}

// Returns the name's slot, dead or live, or appends one. A deleted field that is set again
// therefore returns to its first position. The reference holds only until slots grows.
Header::Slot& Header::slotFor(std::string_view name) {
  const std::uint32_t k = knownIndex(name, none);
  if (k != none && slotOf[k] != none) return slots[slotOf[k]];
  if (k == none) {
    for (std::size_t i = 0; i < used; ++i) {
      if (slots[i].known == none && tessel::asciiEqualFold(slots[i].other, name)) return slots[i];
    }
  }
  // Slots left over from before a Clear are taken first, and the vector grows only when none
  // remain.
  if (used == slots.size()) slots.emplace_back();
  Slot& s = slots[used];
  s.known = k;
  if (k != none) {
    // An index stays right when the vector grows and moves its slots, where a pointer would not.
    slotOf[k] = static_cast<std::uint32_t>(used);
  } else {
    canonicalInto(name, s.other);
  }
  ++used;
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
  // The slot stays counted in used, and slotOf still points to it, which keeps the order of the
  // other fields.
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

// The result holds views into the slots, so a later Set, SetStatic or Clear can invalidate them.
std::vector<Header::Field> Header::Fields() const {
  std::vector<Field> out;
  ForEach([&out](Field f) { out.push_back(f); });
  return out;
}

void Header::Clear() {
  for (std::size_t i = 0; i < used; ++i) {
    slots[i].live = false;
    // Clearing the string keeps its capacity for the next value; other needs no reset, as slotFor
    // overwrites it when a slot takes an unknown name.
    slots[i].owned.clear();
    slots[i].borrowed = {};
  }
  used = 0;
  // Without this, a known name would still lead to a slot that is no longer in use.
  slotOf = unset();
}

namespace {

// setPreparedFields sets on emptied h the fields of a prepared head's block.
void setPreparedFields(Header& h, const PreparedHead& head) {
  h.Clear();
  std::string_view lines = head.Block;
  lines.remove_prefix(std::min(lines.size(), lines.find("\r\n") + 2));  // the status line
  while (!lines.empty()) {
    const std::size_t end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    const std::size_t colon = line.find(": ");
    // For `Vary: a, b` the colon is at 4, so the name is the first 4 characters and the value
    // starts at 6. The value is a view into head.Block, which must outlive its use in h.
    h.SetStatic(line.substr(0, colon), line.substr(colon + 2));
    lines.remove_prefix(std::min(lines.size(), end + 2));
  }
}

}  // namespace

tessel::Error ResponseWriter::WritePrepared(const PreparedHead& head, std::string_view body) {
  setPreparedFields(Headers(), head);
  WriteHeader(head.Status);
  // An empty body skips the write, so a 304 without one does not yield ErrBodyNotAllowed.
  return body.empty() ? tessel::Error() : WriteStatic(body);
}

void ResponseWriter::WritePreparedHead(const PreparedHead& head,
                                       std::span<const Header::Field> more) {
  Header& h = Headers();
  setPreparedFields(h, head);
  // A name already in head keeps its place there and takes the new value. Since the set was
  // cleared above, more must not view values that it owned.
  for (const Header::Field& f : more) h.Set(f.name, std::string(f.value));
  WriteHeader(head.Status);
}

std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& [key, value] : Fields) {
    if (tessel::asciiEqualFold(key, name)) return value;
  }
  // An absent field and one with an empty value look the same to the caller.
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
