// Gitignore rules: any file text compiles, and every rule matches any path. The input is the rule
// text, then (after the first NUL) the paths to match, one a line; each path is tried as a file and
// as a directory, and the first rule line is also tried on its own through the wildcard matcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ignore/gitignore.h"

namespace {

// A path as the walker hands it over: relative, "/"-separated, without empty components.
std::string relative_path(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find('/', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) {
      if (!out.empty()) out += '/';
      out.append(line.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = qor::fuzz::as_text(data, size);
  std::size_t split = input.find('\0');
  std::string_view rules = input.substr(0, split);
  std::string_view paths = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  auto ignore = qor::ignore::Gitignore::from_text("/project", rules);
  std::string_view first_rule = rules.substr(0, rules.find('\n'));
  while (!paths.empty()) {
    std::size_t end = paths.find('\n');
    std::string path = relative_path(paths.substr(0, end));
    paths = end == std::string_view::npos ? std::string_view{} : paths.substr(end + 1);
    if (path.empty()) continue;
    for (bool is_dir : {false, true}) {
      auto relative = ignore.matched_relative(path, is_dir);
      auto absolute = ignore.matched("/project/" + path, is_dir);
      qor::fuzz::require(relative == absolute, "a path matches the same way relative and absolute");
    }
    (void)qor::ignore::wildmatch(first_rule, path, true);
    (void)qor::ignore::wildmatch(first_rule, path, false);
  }
  return 0;
}
