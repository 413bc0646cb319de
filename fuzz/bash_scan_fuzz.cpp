// The shell tool's permission scan over any command line, run in a small project that has a
// directory inside, a link leading out and a home of its own: the scan answers, the same twice,
// with no request twice and none without a pattern.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bash_permissions/scan.h"
#include "fuzz_support.h"

namespace {

namespace scan = qor::bash_permissions::scan;
namespace fs = std::filesystem;
using qor::fuzz::require;

struct Tree {
  qor::test::TempDir dir;
  std::string project;
  scan::TaskEnv env;

  Tree() {
    qor::fuzz::write_below(dir, "p/src/main.c", "int main(void) { return 0; }\n");
    qor::fuzz::write_below(dir, "outside/x", "");
    qor::fuzz::write_below(dir, "home/.profile", "");
    fs::create_directory_symlink("../outside", dir / "p/link_out");
    project = (dir / "p").string();
    env.home = (dir / "home").string();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  const std::string_view line = qor::fuzz::as_text(data, size);
  const std::vector<scan::PermissionRequest> asks = scan::scan_command(line, tree.project, tree.project, tree.env);
  for (std::size_t i = 0; i < asks.size(); ++i) {
    require(!asks[i].patterns.empty(), "every request names a pattern");
    for (std::size_t j = 0; j < i; ++j) require(!(asks[j] == asks[i]), "no request is asked twice");
  }
  require(scan::scan_command(line, tree.project, tree.project, tree.env) == asks, "the scan answers the same twice");
  return 0;
}
