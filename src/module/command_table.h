// CommandTable: every command name the bridge answers, with the one parameter reader that runs
// before its handler and the command's facts. Each module registers its own commands
// (Module::register_commands), so adding a subsystem never edits a shared list of names, and a
// command's facts are stated where it is registered, never in a list kept elsewhere.
//
// A handler receives its parameters already read into their struct: the reader is the only code
// that looks at the request's JSON for them, and a reader's error is the answer. Before either, a
// request whose path parameters (the command's path keys, at any depth) hold a NUL byte is refused
// as invalid. A command may add a gate that runs before the reader (a wait the command needs
// whatever its parameters say).
//
// The application context stands above every module, so it is only named here, never included: a
// handler is a function of the request, its parameters and the context, and the table stores it
// without needing the context's definition.
//
// Built once at start-up on the main thread; read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/protocol.h"

namespace qor::context {
class AppContext;
}

namespace qor::module {

using protocol::BridgeResponse;
using protocol::RawRequest;

// A command as the dispatcher calls it.
using Handler = std::function<BridgeResponse(const RawRequest&, context::AppContext&)>;

// Runs before the reader; an answer ends the request there.
using Gate = std::function<std::optional<BridgeResponse>(const RawRequest&, context::AppContext&)>;

// What the request loop adds to a command's success body.
enum class Decorations {
  All,          // the modules' members (a session's finished background tasks), then the status bar
  NoStatusBar,  // the modules' members only
  None,         // the body as the handler made it
};

// What the bridge must know of a command besides its reader and handler.
struct CommandFacts {
  // The parameters that name files or directories, or globs over them, or that a program reads only
  // up to a NUL (the shell's command line), wherever they stand in a request: any string under one
  // that holds a NUL byte refuses the request before anything runs, since the file system would
  // read it as another, shorter path than the request shows.
  std::vector<std::string> path_keys = {};
  Decorations decorations = Decorations::All;
  // Reached only by a request built in-process (run_in_process); a request read from the wire that
  // names it finds no command.
  bool in_process_only = false;
};

template <class P>
using Reader = std::function<tl::expected<P, BridgeResponse>(const RawRequest&)>;

template <class P>
using TypedHandler = std::function<BridgeResponse(const RawRequest&, const P&, context::AppContext&)>;

class CommandTable {
 public:
  // Registers `name` with its facts: `read` turns the request into P or the error answer, then
  // `handle` runs. A name registered twice is a programming error and throws std::logic_error at
  // start-up.
  template <class P>
  void add(std::string_view name, CommandFacts facts, Reader<P> read, TypedHandler<P> handle, Gate gate = {}) {
    insert(name, std::move(facts), [read = std::move(read), handle = std::move(handle)](const RawRequest& req,
                                                                                        context::AppContext& ctx) {
      auto params = read(req);
      if (!params) return std::move(params.error());
      return handle(req, *params, ctx);
    }, std::move(gate));
  }

  // A command without parameters of its own.
  void add_plain(std::string_view name, CommandFacts facts, Handler handle, Gate gate = {}) {
    insert(name, std::move(facts), std::move(handle), std::move(gate));
  }

  // The command's answer, or nothing when no module registered the name for requests read from the
  // wire.
  std::optional<BridgeResponse> run(const RawRequest& req, context::AppContext& ctx) const;
  // The same for a request built in-process (a rewritten shell line's tool), on the caller's thread:
  // the same NUL check and gates, and the commands registered in-process only as well.
  std::optional<BridgeResponse> run_in_process(const RawRequest& req, context::AppContext& ctx) const;

  // The facts `name` was registered with; nothing for a name no module registered.
  const CommandFacts* facts(std::string_view name) const;

  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    CommandFacts facts;
    Gate gate;
    Handler handle;
  };
  void insert(std::string_view name, CommandFacts facts, Handler handle, Gate gate);
  std::optional<BridgeResponse> run_entry(const RawRequest& req, context::AppContext& ctx, bool in_process) const;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qor::module
