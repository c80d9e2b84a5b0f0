// Runs a libFuzzer target without libFuzzer: every file of the seed corpus given on the command line,
// then a bounded number of generated inputs (random bytes, and mutations of the seeds), so the normal
// build's test run exercises every fuzz target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#ifndef KESTLE_REPLAY_ROUNDS
#define KESTLE_REPLAY_ROUNDS 20000  // a target's CMake entry may ask for fewer (ROUNDS)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(argv[i], ec)) {
      std::ifstream f(e.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());

  std::mt19937_64 rng(12345);  // fixed: a failure here is repeatable
  constexpr int kRounds = KESTLE_REPLAY_ROUNDS;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<uint8_t> in;
    if (!seeds.empty() && round % 2 == 0) {
      in = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        switch (rng() % 3) {
          case 0:
            if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng());
            break;
          case 1:
            if (!in.empty()) in.resize(rng() % in.size());
            break;
          default:
            in.insert(in.begin() + static_cast<long>(in.empty() ? 0 : rng() % in.size()), static_cast<uint8_t>(rng()));
        }
      }
    } else {
      in.resize(rng() % 300);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
    }
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  std::printf("%zu seeds and %d generated inputs ran clean\n", seeds.size(), kRounds);
  return 0;
}
