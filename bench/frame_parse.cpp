// The frame-parse side of bench/isolation/parse.js: reads one frame's text from a file, parses it
// as the session parses a received message, ROUNDS times, and prints the median milliseconds.
//
//   qvn_bench_frame_parse FILE ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_large.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qvn_bench_frame_parse FILE ROUNDS\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const int rounds = std::max(1, std::stoi(argv[2]));
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto value = qvn::json::parse_large(text, 128);
    const auto end = std::chrono::steady_clock::now();
    if (!value || !value->is_object()) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.3f\n", ms[ms.size() / 2]);
  return 0;
}
