// The import rewriting of a symbol move: one file's text in, that file's answer out. For a
// consumer, its imports and re-exports of the symbol from the old file are pointed at the new one
// (`rewrite_consumer_imports`); the old file itself gets an import back when it still uses the
// name. For the receiving file, `rewrite_destination_imports` drops its own import of the symbol
// and adds the imports the moved declaration needs.
//
// A file whose use of the symbol cannot be pointed elsewhere by editing imports (a namespace
// import read as `u.fmt`, `require`, `import()`, `import x = require`) is answered "cannot
// rewrite" with the reason, so that the caller can refuse the whole move before writing anything.
//
// Pure functions of texts and paths, except that a bare specifier (a tsconfig alias, a workspace
// package) is resolved through the project's module resolver, which reads manifests. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "imports/mod/model.h"
#include "parser/languages.h"

namespace qor::move_symbol {

// What moves where. Paths are the resolved (absolute, canonical when possible) file paths.
struct Move {
  std::string source;
  std::string destination;
  std::string symbol;
  parser::LangId lang = parser::LangId::TypeScript;  // the source's; parses every file handed in
  bool is_default = false;                           // the declaration is `export default ...`
};

// One file's answer.
struct FileAnswer {
  enum class Kind { Unchanged, Rewritten, CannotRewrite };
  Kind kind = Kind::Unchanged;
  std::string text;    // Rewritten: the file's new text
  std::string reason;  // CannotRewrite: why, naming the file and the construct
  // rewrite_consumer_imports: whether the text handed in parsed cleanly (parser/clean_tree.h) in
  // the move's language; unknown when it was not parsed.
  std::optional<bool> parsed_clean;

  static FileAnswer unchanged() { return {}; }
  static FileAnswer rewritten(std::string text) { return {Kind::Rewritten, std::move(text), {}, {}}; }
  static FileAnswer cannot_rewrite(std::string reason) { return {Kind::CannotRewrite, {}, std::move(reason), {}}; }
};

// The new text of `consumer` (whose current text is `text`) with its imports and re-exports of the
// symbol leading to the destination. For the source file, `text` is its text with the declaration
// already cut out; it gets an import from the destination when its remaining code still uses the
// name. Unchanged when nothing names the symbol, or when the text cannot be parsed.
FileAnswer rewrite_consumer_imports(std::string_view text, std::string_view consumer, const Move& move);

// The destination's text (`destination_text`, with the declaration already appended, or holding
// only it) with its own import of the symbol from the source removed, and imports added for what
// the declaration uses: a name the source imports is imported the same way (a relative module
// re-based to the destination's directory), a name another top-level declaration of the source
// binds is imported from the source. `source_text` is the source before the cut and
// `declaration` the range of the moved declaration in it. Cannot rewrite when the declaration
// uses an unexported declaration of the source, or a name the destination already binds
// otherwise.
FileAnswer rewrite_destination_imports(std::string_view source_text, imports::ByteRange declaration,
                                       std::string_view destination_text, const Move& move);

// Why the destination (its text before the move, `destination_text`) cannot receive the symbol:
// it declares the name itself, or imports it from elsewhere than the source. None when it can;
// an import of the symbol from the source is no obstacle, as the rewrite drops it.
std::optional<std::string> destination_conflict(std::string_view destination_text, const Move& move);

}  // namespace qor::move_symbol
