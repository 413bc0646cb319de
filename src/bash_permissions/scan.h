// The shell tool's permission scan: what one command line asks of the harness before it runs,
// read from its bash syntax tree without running it. A "bash" request per simple command (what is
// run) and an "external_directory" request per directory outside the project that the line names
// as a file argument or redirect target, or a catch-all one when such a path is known only at run
// time. So far only the requests themselves.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::bash_permissions::scan {

enum class PermissionKind { Bash, ExternalDirectory };

// The kind as the "permission_required" answer spells it.
constexpr std::string_view kind_name(PermissionKind kind) {
  return kind == PermissionKind::Bash ? "bash" : "external_directory";
}

// Granted when the harness granted any entry of either list.
struct PermissionRequest {
  std::vector<std::string> patterns;
  std::vector<std::string> always;
  PermissionKind kind = PermissionKind::Bash;

  bool operator==(const PermissionRequest&) const = default;
};

// What a line the scan cannot read asks for: running anything.
inline PermissionRequest default_permission_request() { return {{"*"}, {}, PermissionKind::Bash}; }

}  // namespace qor::bash_permissions::scan
