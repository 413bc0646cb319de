#include "module/command_table.h"

#include <algorithm>
#include <stdexcept>

namespace qor::module {

namespace {

bool is_path_key(const CommandFacts& facts, std::string_view key) {
  return std::find(facts.path_keys.begin(), facts.path_keys.end(), key) != facts.path_keys.end();
}

// The place ("edits[2].file") of the first string under a path key that holds a NUL byte: the
// file system would read such a path only up to the NUL, so it would name another file than the
// one the request shows.
std::optional<std::string> nul_in_path(const nlohmann::json& v, const CommandFacts& facts, const std::string& place,
                                       bool path_valued) {
  if (v.is_string()) {
    if (path_valued && v.get_ref<const std::string&>().find('\0') != std::string::npos) return place;
    return std::nullopt;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto hit = nul_in_path(v[i], facts, place + "[" + std::to_string(i) + "]", path_valued)) return hit;
    }
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (auto hit = nul_in_path(value, facts, place.empty() ? key : place + "." + key, is_path_key(facts, key)))
        return hit;
    }
  }
  return std::nullopt;
}

}  // namespace

void CommandTable::insert(std::string_view name, CommandFacts facts, Handler handle, Gate gate) {
  auto [it, fresh] =
      entries_.try_emplace(std::string(name), Entry{std::move(facts), std::move(gate), std::move(handle)});
  if (!fresh) throw std::logic_error("command registered twice: " + std::string(name));
}

std::optional<BridgeResponse> CommandTable::run(const RawRequest& req, context::AppContext& ctx) const {
  return run_entry(req, ctx, false);
}

std::optional<BridgeResponse> CommandTable::run_in_process(const RawRequest& req, context::AppContext& ctx) const {
  return run_entry(req, ctx, true);
}

std::optional<BridgeResponse> CommandTable::run_entry(const RawRequest& req, context::AppContext& ctx,
                                                      bool in_process) const {
  auto it = entries_.find(req.command);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.facts.in_process_only && !in_process) return std::nullopt;
  // Refused before anything runs: nothing named by such a path is read, written or walked.
  if (auto place = nul_in_path(req.params, e.facts, {}, false)) {
    return BridgeResponse::error(req.id, "invalid_request", req.command + ": " + *place + " must not contain a NUL byte");
  }
  if (e.gate) {
    if (auto refused = e.gate(req, ctx)) return refused;
  }
  return e.handle(req, ctx);
}

const CommandFacts* CommandTable::facts(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.facts;
}

}  // namespace qor::module
