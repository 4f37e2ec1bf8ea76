// Reads what record_args wrote: one argument vector per launch, in launch order.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Splits the file at its NUL bytes, then regroups the items by each record's leading count; a file
// that cannot be opened gives no runs.
inline std::vector<std::vector<std::string>> read_recorded_args(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    // An empty argument still yields an item; bytes after the last NUL are dropped.
    if (data[i] == '\0') {
      items.emplace_back(data, start, i - start);
      start = i + 1;
    }
  }
  std::vector<std::vector<std::string>> runs;
  // The body advances i: items 2, a, b, 1, c become {a, b} and {c}.
  for (std::size_t i = 0; i < items.size();) {
    std::size_t n = std::stoul(items[i++]);
    std::vector<std::string> run;
    for (std::size_t k = 0; k < n && i < items.size(); ++k) run.push_back(items[i++]);
    runs.push_back(std::move(run));
  }
  return runs;
}
