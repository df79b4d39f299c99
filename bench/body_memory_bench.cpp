// Peak resident memory while a large multipart upload is screened and forwarded: the capture,
// ParseFormCopy, ParseMultiFormCopy (spilling the file) and streaming the captured body out.
// Reports the process's peak RSS (peak_rss_mib) besides the time; the target is a peak under
// 64 MiB for bodies of 100 to 200 MiB. Run: build/<preset>/body_memory_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "screening/form_parse.h"

namespace {

using namespace screenproxy;

// Makes the body as it is read, so that the feeding side holds no copy of it.
class GeneratedBody final : public http::Body {
 public:
  GeneratedBody(std::string head, uint64_t fileBytes, std::string tail)
      : head_(std::move(head)), fileBytes_(fileBytes), tail_(std::move(tail)) {}

  boost::asio::awaitable<base::Result<size_t>> read(std::span<char> buf) override {
    uint64_t total = head_.size() + fileBytes_ + tail_.size();
    if (pos_ == total) co_return size_t{0};
    size_t n = 0;
    while (n < buf.size() && pos_ < total) {
      char c;
      if (pos_ < head_.size()) {
        c = head_[pos_];
      } else if (pos_ < head_.size() + fileBytes_) {
        c = static_cast<char>('a' + (pos_ % 23));
      } else {
        c = tail_[pos_ - head_.size() - fileBytes_];
      }
      buf[n++] = c;
      ++pos_;
    }
    co_return n;
  }

 private:
  std::string head_;
  uint64_t fileBytes_;
  std::string tail_;
  uint64_t pos_ = 0;
};

long peakRssKib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_ScreenLargeUpload(benchmark::State& state) {
  const uint64_t fileBytes = static_cast<uint64_t>(state.range(0)) << 20;
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          http::Request request;
          request.method = "POST";
          request.header.add("Content-Type", "multipart/form-data; boundary=xyz");
          request.contentLength.reset();
          request.body = std::make_shared<GeneratedBody>(
              "--xyz\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nhello\r\n"
              "--xyz\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n",
              fileBytes, "\r\n--xyz--\r\n");
          auto values = co_await screening::ParseFormCopy(request);
          if (!values) throw std::runtime_error(values.error().message);
          auto form = co_await screening::ParseMultiFormCopy(request);
          if (!form) throw std::runtime_error(form.error().message);
          std::vector<char> buf(32 * 1024);
          uint64_t forwarded = 0;
          for (;;) {
            auto n = co_await request.body->read(buf);
            if (!n || *n == 0) break;
            forwarded += *n;
          }
          benchmark::DoNotOptimize(forwarded);
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peakRssKib()) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes));
}
BENCHMARK(BM_ScreenLargeUpload)->Arg(100)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
