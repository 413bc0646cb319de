// CommandTable: every command name the bridge answers, with the one parameter reader that runs
// before its handler. Each module registers its own commands (Module::register_commands), so
// adding a subsystem never edits a shared list of names.
//
// A handler receives its parameters already read into their struct: the reader is the only code
// that looks at the request's JSON for them, and a reader's error is the answer. Before either, a
// request whose path parameters (at any depth) hold a NUL byte is refused as invalid. A command may add
// a gate that runs before the reader (a wait the command needs whatever its parameters say).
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

template <class P>
using Reader = std::function<tl::expected<P, BridgeResponse>(const RawRequest&)>;

template <class P>
using TypedHandler = std::function<BridgeResponse(const RawRequest&, const P&, context::AppContext&)>;

class CommandTable {
 public:
  // Registers `name`: `read` turns the request into P or the error answer, then `handle` runs.
  // A name registered twice is a programming error and throws std::logic_error at start-up.
  template <class P>
  void add(std::string_view name, Reader<P> read, TypedHandler<P> handle, Gate gate = {}) {
    insert(name, [read = std::move(read), handle = std::move(handle)](const RawRequest& req,
                                                                      context::AppContext& ctx) {
      auto params = read(req);
      if (!params) return std::move(params.error());
      return handle(req, *params, ctx);
    }, std::move(gate));
  }

  // A command without parameters of its own.
  void add_plain(std::string_view name, Handler handle, Gate gate = {}) {
    insert(name, std::move(handle), std::move(gate));
  }

  // The command's answer, or nothing when no module registered the name.
  std::optional<BridgeResponse> run(const RawRequest& req, context::AppContext& ctx) const;

  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Gate gate;
    Handler handle;
  };
  void insert(std::string_view name, Handler handle, Gate gate);
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qor::module
