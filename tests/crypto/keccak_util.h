// Helpers shared by the Keccak, ML-KEM and X25519 tests: short names for the
// digest tests' hex helpers and a reader for the whitespace-separated fixture
// files under fixtures/crypto.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hash_support.h"

namespace pq_test {

inline std::vector<uint8_t> unhex(const std::string& s) { return from_hex(s); }
inline std::string hex(const uint8_t* p, size_t n) { return to_hex(p, n); }
inline std::string hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

// The non-empty, non-comment lines of fixtures/crypto/<name>, split at blanks.
inline std::vector<std::vector<std::string>> fixture_rows(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(std::string(KOLM_FIXTURES_DIR) + "/crypto/" + name);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::vector<std::string> row;
    std::string field;
    while (ss >> field) row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace pq_test
