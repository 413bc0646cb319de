// The throw-away box the permission scan's cases run in (see scan_cases.h), and the compact text
// of a request the cases are written in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bash_permissions/scan.h"
#include "bash_permissions/scan_cases.h"
#include "temp_dir.h"

namespace qor::bash_permissions::scan_cases {

// Lays out a directory tree under a temporary directory, with p, out and h inside the box. Cases
// name these places by marks, which fill turns into absolute paths.
class Box {
 public:
  Box() : up_(tmp_ / "x"), box_(up_ / "b") {
    for (const char* dir : {"p", "out", "h"}) std::filesystem::create_directories(box_ / dir);
  }

  std::string fill(std::string text) const {
    const std::pair<const char*, std::string> marks[] = {
        {"{B}", box_.string()},         {"{P}", (box_ / "p").string()}, {"{O}", (box_ / "out").string()},
        {"{H}", (box_ / "h").string()}, {"{U}", up_.string()}};
    for (const auto& [mark, value] : marks) {
      // The search resumes behind the inserted path, so a replacement is not searched again for
      // the same mark. "{P}/a" becomes the path of p followed by "/a".
      for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
        text.replace(at, std::string(mark).size(), value);
      }
    }
    return text;
  }

  void make(const std::vector<std::string>& setup) const {
    for (const std::string& entry : setup) {
      // The first character picks the kind and the second is a separator that is skipped, so "d
      // sub" creates sub.
      const std::string what = entry.substr(2);
      if (entry[0] == 'd') {
        std::filesystem::create_directories(box_ / what);
      } else if (entry[0] == 'f') {
        std::ofstream(box_ / what) << "x\n";
      } else if (entry[0] == 'x') {
        // A shell line run in the box: repositories, archives, scripts.
        const std::string line = "cd '" + box_.string() + "' && { " + fill(what) + "\n} >/dev/null 2>&1";
        // The newline before the closing brace keeps a trailing comment in the text from
        // swallowing it. The line is quoted as a whole because system passes it through a shell of
        // its own first.
        EXPECT_EQ(std::system(("bash -c " + quoted(line)).c_str()), 0) << what;
      } else {
        // Written as link>target. The link name is taken inside the box, but the target is only
        // filled, so a relative one resolves from the link's own directory.
        const std::size_t arrow = what.find('>');
        std::filesystem::create_symlink(fill(what.substr(arrow + 1)), box_ / what.substr(0, arrow));
      }
    }
  }

  std::filesystem::path path(const char* name) const { return box_ / name; }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and reopens: a'b becomes 'a'\''b'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

 private:
  // Must stay declared before the two paths, which are initialized from it in this order.
  test::TempDir tmp_;
  std::filesystem::path up_;
  std::filesystem::path box_;
};

inline std::string ask_text(const scan::PermissionRequest& r) {
  using scan::PermissionKind;
  if (r.kind == PermissionKind::Bash && r.patterns == std::vector<std::string>{"*"} && r.always.empty()) {
    return "default";
  }
  if (r.kind == PermissionKind::Bash && r.patterns.size() == 1 && r.always.size() == 1) {
    return "bash:" + r.patterns[0] + "|" + r.always[0];
  }
  if (r.kind == PermissionKind::ExternalDirectory && r.patterns.size() == 1 && r.patterns == r.always) {
    const std::string& p = r.patterns[0];
    if (p == "*") return "unresolved";
    if (p.size() > 2 && p.compare(p.size() - 2, 2, "/*") == 0) return "dir:" + p.substr(0, p.size() - 2);
  }
  std::string out = "other:";
  for (const std::string& p : r.patterns) out += p + ",";
  out += "|";
  for (const std::string& a : r.always) out += a + ",";
  return out;
}

inline std::string test_name(const char* name) {
  std::string out;
  // The cast keeps bytes above 127 from reaching isalnum as negative values. Different names can
  // become equal: "a b" and "a-b" both give "a_b".
  for (const char* c = name; *c; ++c) out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return out;
}

}  // namespace qor::bash_permissions::scan_cases
