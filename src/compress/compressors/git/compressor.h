// The git compressor: chosen by a command line whose first word is "git", never by output alone.
// It finds the sub-command and hands the output to that sub-command's treatment; a sub-command
// without one gets its escapes removed and repeated lines collapsed. Stateless; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "compress/compressors/compressor.h"


namespace qor::compress::git {

class GitCompressor final : public Compressor {
 public:
  bool matches(std::string_view command) const override;
  CompressResult compress(std::string_view command, std::string_view output) const override;
};

// The sub-command: after the first word "git", the first word that neither begins with "-" nor
// holds "=". So "git -c a=b status" names status, while "git -C repo status" names "repo".
std::optional<std::string_view> find_subcommand(std::string_view command);

}  // namespace qor::compress::git
