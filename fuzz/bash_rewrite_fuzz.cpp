// The rewrite rules' tokenizer and recognisers over any command line. What the tokenizer accepts
// has words and none empty, and a heredoc only with an append target; every rule recognises the
// same line whether it reads the text or the words already read; a rule that takes a line hands
// its tool an object. The recognisers look at a small tree (ls tests what it would list).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bash_rewrite/shell_tokenizer.h"
#include "bash_rewrite/rules.h"
#include "fuzz_support.h"

namespace {

namespace shell_tokenizer = qor::bash_rewrite::shell_tokenizer;
namespace rules = qor::bash_rewrite::rules;
using qor::fuzz::require;

const qor::test::TempDir& tree() {
  static const qor::test::TempDir dir;
  static const bool laid = [] {
    qor::fuzz::write_below(dir, "src/main.rs", "fn main() {}\n");
    qor::fuzz::write_below(dir, "notes.txt", "one\ntwo\n");
    return true;
  }();
  (void)laid;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path& base = tree().path();
  const std::string_view line = qor::fuzz::as_text(data, size);
  const std::optional<shell_tokenizer::TokenizedCommand> cmd = shell_tokenizer::tokenize(line);
  if (cmd) {
    require(!cmd->args.empty(), "an accepted line has a command word");
    for (const std::string& word : cmd->args) require(!word.empty(), "no accepted word is empty");
    require(!cmd->heredoc || cmd->append_target, "a heredoc comes with an append target");
  }
  for (const rules::RewriteRule& rule : rules::kRules) {
    const std::optional<nlohmann::json> from_text = rule.recognise(line, base);
    require(!from_text || cmd, "a rule takes only a line the tokenizer reads");
    require(!from_text || from_text->is_object(), "a rule hands its tool an object");
    if (cmd) require(rule.recognise(*cmd, base) == from_text, "a rule reads the words as it reads the text");
  }
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t before = pos;
    if (!shell_tokenizer::read_word(line, pos)) break;
    require(pos > before && pos <= line.size(), "a word read moves forward within the line");
  }
  return 0;
}
