// The one ordered table of the bridge's subsystems. A module's place here is its place in every
// step: configure, both passes of the idle tick, the hand-out of file changes and ignore-rule
// changes, status and decorations (shutdown runs backwards). Why each stands where it does:
// - the symbol cache is emptied before the search index starts, whose pre-warm fills it again;
// - storage sweeps and stores that only need the storage root come before the indexes;
// - the search index, the call-graph store and the semantic index collect their builds in this
//   order, before inspections and before the file watcher drains;
// - the file watcher's drain hands its changes to every module before the next one collects, and
//   restarts itself last after an ignore-rule change, under the new rules;
// - the language servers' events are applied last in a tick, after the semantic corpus went out.
#include "context/context.h"

#include "backup/module.h"
#include "bash_background/module.h"
#include "callgraph/module.h"
#include "callgraph_store/module.h"
#include "checkpoint/module.h"
#include "compress/module.h"
#include "db/module.h"
#include "edit/module.h"
#include "extract/module.h"
#include "fs_watch/module.h"
#include "imports/module.h"
#include "inspect/module.h"
#include "lsp/module.h"
#include "migrate_storage/module.h"
#include "move_symbol/module.h"
#include "parser/module.h"
#include "reading/module.h"
#include "search_index/module.h"
#include "semantic_index/module.h"
#include "sorvel_lang/module.h"

namespace qor::context {

void add_modules(AppContext& ctx) {
  module::ModuleSet& set = ctx.modules;
  set.add<parser::Module>();
  set.add<db::Module>();
  set.add<reading::Module>();
  set.add<backup::Module>();
  set.add<migrate_storage::Module>();
  set.add<checkpoint::Module>();
  set.add<bash_background::Module>(ctx.frame_sink_slot);
  set.add<search_index::Module>();
  set.add<callgraph::Module>();
  set.add<callgraph_store::Module>();
  set.add<semantic_index::Module>();
  set.add<inspect::Module>();
  set.add<fs_watch::Module>();
  set.add<compress::Module>();
  set.add<lsp::Module>(ctx.config, ctx.project.root);
  // Subsystems with commands and no steps of their own.
  set.add<edit::Module>();
  set.add<imports::Module>();
  set.add<extract::Module>();
  set.add<move_symbol::Module>();
  set.add<sorvel_lang::Module>();
}

}  // namespace qor::context
