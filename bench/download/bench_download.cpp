// The download benchmark: an update package of $OZ_BENCH_MIB MiB (256) fetched
// with updater_download from a server on 127.0.0.1 in a child process, while
// the peak resident memory of this process is watched. The references,
// measured in the same run: the same bytes fetched by the same HTTP client and
// dropped as they arrive (time), and once held in memory (memory). Rounds:
// $OZ_BENCH_ROUNDS (3). Exits with 1 when the growth is over the goal.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "unit/kit/update_package.h"

namespace {

using namespace oz;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  const long long value = text != nullptr ? std::atoll(text) : 0;
  return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

const std::size_t kSize = env_number("OZ_BENCH_MIB", 256) << 20;
const std::size_t kRounds = env_number("OZ_BENCH_ROUNDS", 3);
constexpr std::size_t kPiece = 1 << 16;
constexpr std::uint64_t kGoal = 32 << 20;

// The package's bytes from `offset`: a pattern that does not compress away.
void fill(std::size_t offset, char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<char>(x >> 56);
  }
}

// Serves the package at /package from a child process; answers its port.
int start_server(pid_t& child) {
  int ports[2];
  if (pipe(ports) != 0) std::exit(1);
  child = fork();
  if (child < 0) std::exit(1);
  if (child == 0) {
    httplib::Server server;
    server.Get("/package", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/gzip",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::string piece(std::min(length, kPiece), '\0');
                                 fill(offset, piece.data(), piece.size());
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    server.listen_after_bind();
    _exit(0);
  }
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port || port <= 0) std::exit(1);
  close(ports[0]);
  close(ports[1]);
  return port;
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(std::string(key) + ":", 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(key) + 1, nullptr, 10) << 10;
  }
  return 0;
}

// Starts a new peak at the present resident size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

struct Round {
  double ms = 0;
  std::uint64_t growth = 0;  // peak resident bytes over those at the start
};

template <class Fetch>
Round measure(const Fetch& fetch) {
  reset_peak();
  const std::uint64_t base = status_bytes("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  fetch();
  Round round;
  round.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t peak = status_bytes("VmHWM");
  round.growth = peak > base ? peak - base : 0;
  return round;
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main() {
  pid_t child = 0;
  const int port = start_server(child);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/package";

  // The signature of the package, hashed the way it is served.
  test::SigningKey key;
  crypto_generichash_state hash;
  crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string piece(kPiece, '\0');
  for (std::size_t offset = 0; offset < kSize; offset += kPiece) {
    fill(offset, piece.data(), std::min(kPiece, kSize - offset));
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                              std::min(kPiece, kSize - offset));
  }
  test::SigningKey::Digest digest{};
  crypto_generichash_final(&hash, digest.data(), digest.size());

  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string folder = std::string(cache != nullptr && cache[0] == '/' ? cache : "/tmp") +
                       "/oz-bench-download-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  FoundUpdate update;
  update.version = "9.9.9";
  update.url = url;
  update.signature = key.sign_digest(digest, "version:9.9.9");
  update.pubkey = key.pubkey();
  update.download_folder = folder;
  update.allow_loopback_http = true;

  if (!reset_peak()) std::puts("  (the peak memory cannot be reset here: growth is over the run)");
  std::vector<Round> references, downloads;
  bool ok = true;
  // The measure of the measure: the same bytes held in memory, as a body is
  // held when no piece handler takes it.
  const Round held = measure([&] {
    HttpRequest request;
    request.url = url;
    request.max_body = kSize;
    request.allow_loopback_http = true;
    auto answer = http_request(request);
    ok = answer && answer->body.size() == kSize;
  });
  for (std::size_t r = 0; r < kRounds && ok; ++r) {
    references.push_back(measure([&] {
      HttpRequest request;
      request.url = url;
      request.max_body = kSize;
      request.allow_loopback_http = true;
      request.on_piece = [](long, std::string_view, std::optional<std::uint64_t>) { return true; };
      ok = ok && http_request(request).has_value();
    }));
    downloads.push_back(measure([&] {
      auto package = updater_download(update, {});
      if (!package) std::printf("  the download failed: %s\n", package.error().message().c_str());
      ok = ok && package && package->size == kSize;
    }));
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(folder);
  if (!ok) return 1;

  std::vector<double> ref_ms, down_ms;
  std::vector<std::uint64_t> ref_growth, down_growth;
  for (const Round& r : references) ref_ms.push_back(r.ms), ref_growth.push_back(r.growth);
  for (const Round& r : downloads) down_ms.push_back(r.ms), down_growth.push_back(r.growth);
  const double reference = median(ref_ms);
  const double ms = median(down_ms);
  const std::uint64_t growth = *std::max_element(down_growth.begin(), down_growth.end());

  std::printf("download benchmark: %zu MiB package, %zu rounds, medians\n", kSize >> 20, kRounds);
  std::printf(
      "  reference (the same bytes through the HTTP client, dropped)  %s ms  peak RSS +%s MiB\n",
      fixed(reference, 1).c_str(), fixed(mib(median(ref_growth)), 1).c_str());
  std::printf("  the same bytes held in memory (one round)  peak RSS +%s MiB\n",
              fixed(mib(held.growth), 1).c_str());
  std::printf("  updater_download (written to a file, hashed, verified)  %s ms  %sx reference\n",
              fixed(ms, 1).c_str(), fixed(ms / reference, 2).c_str());
  std::printf(
      "  peak RSS growth of the download, largest round: %s MiB = %s%% of the package; "
      "goal at most %s MiB: %s\n",
      fixed(mib(growth), 1).c_str(),
      fixed(100.0 * static_cast<double>(growth) / static_cast<double>(kSize), 2).c_str(),
      fixed(mib(kGoal), 0).c_str(), growth <= kGoal ? "met" : "NOT met");
  std::string rounds;
  for (const Round& r : downloads) rounds += " " + fixed(r.ms, 1) + "/" + fixed(mib(r.growth), 1);
  std::printf("  rounds, ms/MiB growth:%s\n", rounds.c_str());
  return growth <= kGoal ? 0 : 1;
}
