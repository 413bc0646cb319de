#include "module/command_table.h"

#include <array>
#include <stdexcept>

namespace qor::module {

namespace {

// Parameters that name files or directories, or globs over them, wherever they stand in a request;
// and those that do so in one command only, or are handed to a program that reads them only up to
// a NUL too (the shell's command line).
constexpr std::array<std::string_view, 13> kPathKeys{"destination", "directories", "directory", "file",  "files",
                                                     "glob",        "globs",       "path",      "paths", "project_root",
                                                     "root",        "toFile",      "workdir"};
struct CommandKey {
  std::string_view command, key;
};
constexpr std::array<CommandKey, 2> kCommandPathKeys{CommandKey{"glob", "pattern"}, CommandKey{"bash", "command"}};

bool is_path_key(std::string_view command, std::string_view key) {
  for (auto k : kPathKeys)
    if (k == key) return true;
  for (const auto& ck : kCommandPathKeys)
    if (ck.command == command && ck.key == key) return true;
  return false;
}

// The place ("edits[2].file") of the first string under a path key that holds a NUL byte: the
// file system would read such a path only up to the NUL, so it would name another file than the
// one the request shows.
std::optional<std::string> nul_in_path(const nlohmann::json& v, std::string_view command, const std::string& place,
                                       bool path_valued) {
  if (v.is_string()) {
    if (path_valued && v.get_ref<const std::string&>().find('\0') != std::string::npos) return place;
    return std::nullopt;
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto hit = nul_in_path(v[i], command, place + "[" + std::to_string(i) + "]", path_valued)) return hit;
    }
  } else if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (auto hit = nul_in_path(value, command, place.empty() ? key : place + "." + key, is_path_key(command, key)))
        return hit;
    }
  }
  return std::nullopt;
}

}  // namespace

void CommandTable::insert(std::string_view name, Handler handle, Gate gate) {
  auto [it, fresh] = entries_.try_emplace(std::string(name), Entry{std::move(gate), std::move(handle)});
  if (!fresh) throw std::logic_error("command registered twice: " + std::string(name));
}

std::optional<BridgeResponse> CommandTable::run(const RawRequest& req, context::AppContext& ctx) const {
  auto it = entries_.find(req.command);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // Refused before anything runs: nothing named by such a path is read, written or walked.
  if (auto place = nul_in_path(req.params, req.command, {}, false)) {
    return BridgeResponse::error(req.id, "invalid_request", req.command + ": " + *place + " must not contain a NUL byte");
  }
  if (e.gate) {
    if (auto refused = e.gate(req, ctx)) return refused;
  }
  return e.handle(req, ctx);
}

}  // namespace qor::module
