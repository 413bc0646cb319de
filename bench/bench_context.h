// An application context configured in process as a harness would (project root, storage,
// formatting off, validation "syntax"), and the request and file helpers of the benchmarks that
// send commands through the bridge's dispatch in process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/dispatch.h"
#include "context/context.h"
#include "support/protocol.h"

namespace qor::bench {

inline protocol::RawRequest request(std::string command, nlohmann::json params) {
  protocol::RawRequest req;
  req.id = "b";
  req.command = std::move(command);
  req.params = std::move(params);
  return req;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `store` is emptied first, so every run starts without backups, unless `keep_storage`.
struct ConfiguredContext {
  ConfiguredContext(const std::filesystem::path& project, const std::filesystem::path& store,
                    bool keep_storage = false) {
    if (!keep_storage) std::filesystem::remove_all(store);
    auto r = bridge::dispatch(request("configure", {{"harness", "opencode"},
                                                    {"project_root", project.string()},
                                                    {"storage_dir", store.string()},
                                                    {"format_on_edit", false},
                                                    {"validate_on_edit", "syntax"}}),
                              ctx);
    if (!r.is_success) std::fprintf(stderr, "configure failed\n");
  }
  context::AppContext ctx;
};

}  // namespace qor::bench
