// The go compressor: go build keeps its positioned diagnostics, go vet its findings, go test its
// failures, crashes, build errors and result lines; other sub-commands only lose escapes and
// repeated lines. Test output is also recognised alone. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::go {

class GoCompressor final : public Compressor {
 public:
  // The first word, as it stands, is "go".
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A package result line, or both a "=== RUN" line and a "--- PASS:"/"--- FAIL:" verdict.
  bool matches_output(std::string_view output) const override;
  CompressResult compress_output(std::string_view output) const override;
};

// Whether a line, its indentation already removed, is one of go test's result lines: "PASS",
// "FAIL", "ok  pkg", "FAIL\tpkg", "?   pkg", "exit status N".
bool is_test_summary_line(std::string_view t);

std::string compress_build_output(std::string_view output);
std::string compress_vet_output(std::string_view output);
std::string compress_test_output(std::string_view output);

}  // namespace qor::compress::go
