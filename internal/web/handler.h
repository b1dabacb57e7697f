#ifndef INTERNAL_WEB_HANDLER_H_
#define INTERNAL_WEB_HANDLER_H_

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "tessel/error.h"

namespace web {

// Clock returns the current time; it must be safe to call from several threads.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class siteHandler;

// RequestKind is what ServeHTTP answered a request with, as the server counts it
// (platform::ResponseWriter::SetKind). refused is also the kind of every request the
// server refuses by itself, and the handler's 421 and 405.
enum class RequestKind : std::uint8_t {
  refused = platform::RefusedKind,
  page,
  asset,
  tutorial,
  notFound,
  redirect,
  probe,
  goGet,
};

// RequestKindNames names each RequestKind, by its value, as the metrics show it.
inline constexpr std::array<std::string_view, platform::RequestKinds> RequestKindNames = {
    "refused", "page", "asset", "tutorial", "not-found", "redirect", "probe", "go-get",
};

namespace kindCodes {
// The statuses ServeHTTP answers with, by kind: a prepared answer or its 304, a rendered
// page or the 500 of a failed render, a redirect, a probe that is ready or not.
inline constexpr int prepared[] = {200, 304};
inline constexpr int rendered[] = {200, 500};
inline constexpr int notFound[] = {404, 500};
inline constexpr int redirect[] = {308};
inline constexpr int probe[] = {200, 503};
// refused holds the server's own refusals and the handler's 405 (method) and 421 (host).
inline constexpr auto refused = [] {
  std::array<int, platform::RefusalStatuses.size() + 2> all{};
  std::size_t n = 0;
  for (const int s : platform::RefusalStatuses) all[n++] = s;
  all[n++] = 405;
  all[n++] = 421;
  std::ranges::sort(all);
  return all;
}();
}  // namespace kindCodes

// RequestKindCodes lists, by RequestKind value, every status a request of that kind can
// be answered with, so that the metrics can show each count before its first request.
inline constexpr std::array<std::span<const int>, platform::RequestKinds> RequestKindCodes = {
    kindCodes::refused,  kindCodes::prepared, kindCodes::prepared, kindCodes::rendered,
    kindCodes::notFound, kindCodes::redirect, kindCodes::probe,    kindCodes::prepared,
};

// Handler answers every request of the site from what New prepared. Only its readiness
// and the live tutorial's count of renders change after New returns; everything else is
// read without locks.
class Handler final : public platform::Handler {
 public:
  // Handler answers with what New prepared; only New makes one.
  explicit Handler(std::unique_ptr<siteHandler> prepared);
  ~Handler() override;

  // ServeHTTP sets the security headers, refuses foreign hosts and other methods than
  // GET and HEAD, and then answers with a probe, a module metadata document, a slash
  // redirect, the live tutorial, a page, an asset or the not-found page, filing the
  // answer under its RequestKind.
  void ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const override;

  // MarkNotReady makes the readiness probe answer 503 from now on, while every other
  // answer stays the same.
  void MarkNotReady();
  // Ready is what the readiness probe answers: true until MarkNotReady.
  bool Ready() const;

  // TutorialRenders is the number of live tutorial renders so far, the last number a
  // tutorial page showed.
  std::uint64_t TutorialRenders() const;

  // SecurityHeaders lists the security header fields of every answer, for the answers
  // the server writes without the handler. The views live as long as the handler.
  std::vector<platform::Header::Field> SecurityHeaders() const;

  // Prepared is what the handler answers from; the build's compression step and the
  // tests read it through internal/web/handler_internal.h.
  const siteHandler& Prepared() const { return *state; }

 private:
  std::unique_ptr<siteHandler> state;
};

// New builds the ready handler with every page, asset and metadata document prepared,
// or returns the first failure ("web: ..."). An absent logger discards; an absent clock
// is the system clock.
std::expected<std::unique_ptr<Handler>, tessel::Error> New(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now);

}  // namespace web

#endif  // INTERNAL_WEB_HANDLER_H_
