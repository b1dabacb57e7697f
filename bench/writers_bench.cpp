// Throughput and allocations of the text writers on page-sized values. Clean text must
// reach the writer without a copy, so its allocs_per_iter is expected to read 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "tessel/component.h"
#include "tessel/error.h"
#include "tessel/write.h"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// Every heap allocation of the binary passes through here and is counted.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// sinkWriter accepts every byte and keeps none, so only the writer's own work is timed.
class sinkWriter final : public tessel::Writer {
 public:
  tessel::WriteResult Write(std::string_view p) override {
    benchmark::DoNotOptimize(p.data());
    return {p.size(), tessel::Error()};
  }
};

constexpr std::size_t inputSize = 30 * 1024;

std::string repeatTo(std::string_view unit) {
  std::string s;
  while (s.size() + unit.size() <= inputSize) s += unit;
  return s;
}

// Prose as it stands between tags: letters, digits, punctuation, no markup.
std::string cleanASCII() {
  return repeatTo(
      "Quorra Vesk compiles each template ahead of time into a typed component, so a page "
      "renders with plain function calls (no reflection, no parsing at run time). ");
}

// Prose that quotes code now and then: a few bytes in every hundred need escaping.
std::string withMarkup() {
  return repeatTo(
      "Write <code>{{ .Title }}</code> inside a <p> element & the compiler escapes it; "
      "an attribute such as title=\"it's\" is escaped for its context, too. ");
}

// Clean text in several scripts: two-, three- and four-byte sequences.
std::string multiByte() {
  return repeatTo(
      "Caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 \xE6\xA8\xA1\xE6\x9D\xBF\xE3\x81\xAF"
      "\xE5\xAE\x89\xE5\x85\xA8 \xD0\xA8\xD0\xB0\xD0\xB1\xD0\xBB\xD0\xBE\xD0\xBD "
      "\xF0\x9F\x98\x80 \xCE\xB1\xCE\xB2\xCE\xB3 ");
}

template <class Write>
void run(benchmark::State& state, const std::string& input, Write write) {
  sinkWriter w;
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    tessel::Error err = write(&w, input);
    benchmark::DoNotOptimize(err);
    if (err) {
      state.SkipWithError(std::string(err.Message()).c_str());
      break;
    }
  }
  const std::size_t count = allocations.load(std::memory_order_relaxed) - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

void writeText(benchmark::State& state, const std::string& input) {
  run(state, input,
      [](tessel::Writer* w, const std::string& s) { return tessel::WriteText(w, s); });
}

void writeAttr(benchmark::State& state, const std::string& input) {
  run(state, input,
      [](tessel::Writer* w, const std::string& s) { return tessel::WriteAttr(w, s); });
}

BENCHMARK_CAPTURE(writeText, clean_ascii, cleanASCII());
BENCHMARK_CAPTURE(writeText, with_markup, withMarkup());
BENCHMARK_CAPTURE(writeText, multi_byte, multiByte());
BENCHMARK_CAPTURE(writeAttr, clean_ascii, cleanASCII());
BENCHMARK_CAPTURE(writeAttr, with_markup, withMarkup());
BENCHMARK_CAPTURE(writeAttr, multi_byte, multiByte());

}  // namespace

BENCHMARK_MAIN();
