/*
 * Walks the command's words to find the sub-command, picks one treatment by name and applies it to
 * the output through a function pointer. The diff and show pair and stash return early instead,
 * because their treatments take more than the output: which of the two ran, or the command itself.
 * Nothing is kept between calls.
 */
#include "compress/compressors/git/compressor.h"

#include "compress/compressors/git/diff.h"
#include "compress/compressors/git/local.h"
#include "compress/compressors/git/remote.h"
#include "compress/compressors/git/shared.h"
#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::git {

bool GitCompressor::matches(std::string_view command) const {
  return output_text::leading_word(command) == "git";
}

std::optional<std::string_view> find_subcommand(std::string_view command) {
  bool after_git = false;
  for (std::string_view word : text::split_whitespace(command)) {
    if (!after_git) {
      after_git = word == "git";
      continue;
    }
    // Only the option word is skipped, not a separate value after it. For "git -C repo status" the
    // result is "repo", which matches no branch in compress, so that output gets the default
    // treatment.
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    return word;
  }
  return std::nullopt;
}

CompressResult GitCompressor::compress(std::string_view command, std::string_view output) const {
  const std::string_view sub = find_subcommand(command).value_or(std::string_view());
  std::string (*treatment)(std::string_view) = default_treatment;
  if (sub == "status") treatment = compress_status;
  else if (sub == "log") treatment = compress_log;
  else if (sub == "add") treatment = compress_add;
  else if (sub == "commit") treatment = compress_commit;
  else if (sub == "branch") treatment = compress_branch;
  else if (sub == "blame") treatment = compress_blame;
  else if (sub == "push") treatment = compress_push;
  else if (sub == "pull") treatment = compress_pull;
  else if (sub == "fetch") treatment = compress_fetch;
  else if (sub == "diff" || sub == "show") return compressor_result(compress_diff(output, sub == "show"));
  else if (sub == "stash") return compressor_result(compress_stash(command, output));
  return compressor_result(treatment(output));
}

}  // namespace qor::compress::git
