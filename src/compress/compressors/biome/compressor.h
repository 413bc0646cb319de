// The biome compressor: biome's JSON report becomes a listing grouped by rule (ten diagnostics a
// rule, the rest counted); its console report keeps each diagnostic block with at most three
// code-frame lines, followed by biome's closing summary lines. Both are then cut to 24 KiB and 200
// lines. Output of neither form is only cleaned. Stateless; any thread.
#pragma once

#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::biome {

class BiomeCompressor final : public Compressor {
 public:
  // Some word normalises to "biome".
  bool matches(std::string_view command) const override;
  // The command is not read.
  CompressResult compress(std::string_view command, std::string_view output) const override;
  // A rule header line, or a JSON object with "diagnostics" or "errors".
  bool matches_output(std::string_view output) const override;
};

// Whether a trimmed console line opens a diagnostic with a rule: it holds "━" and a word before the
// first "━" begins with one of `prefixes`. biome writes the header either as the rule alone
// ("lint/suspicious/noDebugger ━━━") or behind the position ("a.js:1:1 lint/suspicious/noDebugger
// FIXABLE ━━━").
bool is_rule_header(std::string_view trimmed, std::initializer_list<std::string_view> prefixes);

}  // namespace qor::compress::biome
