#ifndef INTERNAL_WEB_HANDLER_H_
#define INTERNAL_WEB_HANDLER_H_

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "tessel/error.h"

namespace web {

// Clock returns the current time; it must be safe to call from several threads.
using Clock = std::function<std::chrono::system_clock::time_point()>;

class Handler;

// New builds the ready handler with every page, asset and metadata document prepared,
// or returns the first failure ("web: ..."). An absent logger discards; an absent clock
// is the system clock.
std::expected<std::unique_ptr<Handler>, tessel::Error> New(
    std::span<const std::string> allowedHosts, std::string_view sourceRepository,
    std::shared_ptr<platform::Logger> logger, Clock now);

// (The Handler record itself is declared below by the handler's own code.)

}  // namespace web

#endif  // INTERNAL_WEB_HANDLER_H_
