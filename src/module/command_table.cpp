#include "module/command_table.h"

#include <stdexcept>

namespace qor::module {

void CommandTable::insert(std::string_view name, Handler handle, Gate gate) {
  auto [it, fresh] = entries_.try_emplace(std::string(name), Entry{std::move(gate), std::move(handle)});
  if (!fresh) throw std::logic_error("command registered twice: " + std::string(name));
}

std::optional<BridgeResponse> CommandTable::run(const RawRequest& req, context::AppContext& ctx) const {
  auto it = entries_.find(req.command);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.gate) {
    if (auto refused = e.gate(req, ctx)) return refused;
  }
  return e.handle(req, ctx);
}

}  // namespace qor::module
