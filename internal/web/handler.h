#ifndef INTERNAL_WEB_HANDLER_H_
#define INTERNAL_WEB_HANDLER_H_

#include <chrono>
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
  // redirect, the live tutorial, a page, an asset or the not-found page.
  void ServeHTTP(platform::ResponseWriter& w, const platform::Request& r) const override;

  // MarkNotReady makes the readiness probe answer 503 from now on, while every other
  // answer stays the same.
  void MarkNotReady();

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
