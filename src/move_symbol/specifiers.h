// Module specifiers as move_symbol sees them: whether an import's specifier leads to a given file,
// which specifier to write from one file to another, and the pieces of an import or export
// statement that name one binding.
//
// Relative specifiers are matched lexically (the files need not exist, links are not followed).
// A bare specifier (a tsconfig "paths" alias such as "@/util", a workspace package name) is
// followed through the project's one JavaScript module resolver, which does read the file system.
// Safe from any thread; nothing is kept between calls.
#pragma once

#include <tree_sitter/api.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imports/mod/model.h"

namespace qor::move_symbol {

// Whether two paths are equal once "." components are dropped and each ".." has taken away the
// plain name before it. Purely lexical.
bool same_path(std::string_view a, std::string_view b);

// The directory part of a file path ("" when it has no "/").
std::string_view directory_of(std::string_view path);

// Whether `specifier`, written in `importer`, names `target`. A relative one is tried as written,
// with its extension set to ts, tsx, js, jsx, as a directory's index file, and with each of those
// extensions appended to the whole name (so ./user.service finds user.service.ts); a bare one goes
// through the project's resolver.
bool specifier_resolves_to(std::string_view specifier, std::string_view importer, std::string_view target);

// The specifier to write in `from` for `to`: "./b", "../lib/d", "./sub/index"; never an extension.
std::string relative_specifier(std::string_view from, std::string_view to);

// `specifier` as written in `from`, re-based so that `to` reaches the same module: a relative
// specifier is re-computed from `to`'s directory keeping its last component as written
// ("./util.js" in src/a.ts is "../util.js" from src/lib/b.ts); any other is returned unchanged.
std::string rebase_specifier(std::string_view specifier, std::string_view from, std::string_view to);

// The content of the node's first direct `string` child, between its quotes.
std::optional<imports::ByteRange> string_content_range(TSNode node, std::string_view text);

// The trimmed pieces between the node text's first "{" and the "}" after it: those `picks` takes,
// and the others, each list in document order. None without braces.
using NamedPieces = std::pair<std::vector<std::string>, std::vector<std::string>>;
std::optional<NamedPieces> split_named_imports(TSNode node, std::string_view text,
                                               const std::function<bool(std::string_view piece)>& picks);
// The pieces whose name or local binding is `name`, and the others.
std::optional<NamedPieces> split_named_imports(TSNode node, std::string_view text, std::string_view name);

}  // namespace qor::move_symbol
