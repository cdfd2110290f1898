// The line's allocator alone: STATIONS connections at once, each reserving
// one number at a time from one pool for SECONDS; prints the reservations
// per second of all of them and checks that none was handed out twice.
//   tarnwick-line-allocator URL POOL STATIONS SECONDS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line/line.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tarnwick-line-allocator URL POOL STATIONS SECONDS\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string pool = argv[2];
  const int stations = std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  std::vector<std::vector<std::uint64_t>> taken(static_cast<std::size_t>(stations));
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> threads;
    for (int s = 0; s < stations; ++s) {
      threads.emplace_back([&, s] {
        try {
          auto line = tarnwick::line::open_line(tarnwick::line::parse_line_url(url));
          const std::string station = "bench/" + std::to_string(s);
          while (std::chrono::steady_clock::now() < end) {
            for (const auto value : line->reserve(pool, station, "s1", 1, UINT64_MAX)) {
              taken[static_cast<std::size_t>(s)].push_back(value);
            }
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "station %d: %s\n", s, error.what());
          failed = true;
        }
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::set<std::uint64_t> all;
  std::size_t count = 0;
  for (const auto& values : taken) {
    all.insert(values.begin(), values.end());
    count += values.size();
  }
  if (failed || all.size() != count) {
    std::fprintf(stderr, "%s\n", failed ? "a station failed" : "a number was handed out twice");
    return 1;
  }
  std::printf("%zu %.3f %.1f\n", count, elapsed, static_cast<double>(count) / elapsed);
  return 0;
}
