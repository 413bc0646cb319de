// The compressors' captured outputs under tests/fixtures/compress, and expected texts written as
// lists of lines.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_paths.h"

namespace qor::test {

// The bytes of tests/fixtures/compress/<tool>/<name>; a missing file fails the test.
inline std::string compress_fixture(std::string_view tool, const std::string& name) {
  std::ifstream in(std::string(fixtures_dir()) + "/compress/" + std::string(tool) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << tool << "/" << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines joined by line feeds, none after the last.
inline std::string joined_lines(const std::vector<std::string>& ls) {
  std::string out;
  for (std::size_t i = 0; i < ls.size(); ++i) out += (i ? "\n" : "") + ls[i];
  return out;
}

}  // namespace qor::test
