// The matches of the TypeScript / JavaScript symbol query, found by a walk the caller already
// makes instead of a query cursor of their own: a caller that walks the whole tree anyway (the
// call data's tree index) hands every node to `visit`, and the query's second pass over the tree
// is saved.
//
// The walk yields exactly the query's matches in the query cursor's order: a match is reported
// when the walk reaches the node that completes it, as the cursor does. Where a tree has a shape
// whose order or matches the walk would have to guess (a field given twice, a tree nested deeper
// than the cursor keeps its states for), `take` answers nothing and the caller runs the query.
//
// One walk per tree, on one thread.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "parser/extract_typescript.h"
#include "parser/languages.h"

namespace qor::parser {

class EcmaSymbolWalk {
 public:
  // `lang`: TypeScript, Tsx or JavaScript; the grammar the visited tree was parsed with.
  explicit EcmaSymbolWalk(LangId lang);
  ~EcmaSymbolWalk();
  EcmaSymbolWalk(const EcmaSymbolWalk&) = delete;
  EcmaSymbolWalk& operator=(const EcmaSymbolWalk&) = delete;

  // Every node of the tree, in pre-order, with its depth (0 for the root).
  void visit(TSNode node, std::uint32_t depth);

  // The matches in the query's order once every node was visited; nothing when the query must
  // run instead.
  std::optional<std::vector<EcmaMatch>> take();

  struct Kinds;

 private:
  struct Child {
    TSNode node;
    TSSymbol symbol;
    TSFieldId field;
  };
  // A match that completes at `at`, still to be reached by the walk.
  struct Pending {
    TSNode at;
    EcmaMatch match;
  };

  void children(TSNode parent, std::vector<Child>& out);
  // The one child of `of` at or after `from` that has `field`; -1 when none has it. Two mark the
  // tree irregular.
  int field_child(const std::vector<Child>& of, std::size_t from, TSFieldId field);
  void named(TSNode root, EcmaMatch::Kind kind, TSSymbol name_symbol);
  void lexical_declaration(TSNode root);
  void export_statement(TSNode root);
  void class_declaration(TSNode root);
  // Hands the matches found under one root to the walk, the first to complete on top.
  void expect(std::vector<Pending>& found);

  const Kinds& kinds_;
  TSTreeCursor cursor_{};
  bool has_cursor_ = false;
  bool irregular_ = false;
  std::vector<Pending> pending_;  // the next match to complete on top
  std::vector<Pending> found_;
  std::vector<Child> level_[3];
  std::vector<EcmaMatch> matches_;
};

}  // namespace qor::parser
