// Helpers of the formatter and tool-runner tests: environment variables set for one scope, and
// small executable scripts standing in for tools where real ones cannot show a fault.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "config/config.h"
#include "format/checker_output.h"

namespace qor::format {
// Findings print as "line:column severity message" in test failures.
inline void PrintTo(const ValidationError& e, std::ostream* os) {
  *os << e.line << ":" << e.column << " " << e.severity << " " << e.message;
}
}  // namespace qor::format

namespace qor::test {

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell script at `p` with the given body, executable unless `mode` says otherwise.
inline std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body,
                                          mode_t mode = 0755) {
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), mode);
  return p;
}

// A project at `root` with a `marker` file and a fake `tool` in node_modules/.bin running `body`;
// the configuration's project root points at it.
inline config::Config fake_tool_project(const std::filesystem::path& root, const std::string& marker,
                                        const std::string& tool, const std::string& body) {
  write_text(root / marker, "");
  write_script(root / "node_modules/.bin" / tool, body);
  config::Config cfg;
  cfg.project_root = root;
  return cfg;
}

// A script that starts `sleep 300` in the background, writes its id to <dir>/grandchild.pid and
// then runs `rest`. `detach` points the sleeper's output away from the tool's pipes.
inline std::filesystem::path write_script_with_grandchild(const std::filesystem::path& dir, const std::string& name,
                                                          const std::string& rest, bool detach = false) {
  return write_script(dir / name, std::string("/bin/sleep 300 ") + (detach ? ">/dev/null 2>&1 " : "") + "& echo $! > " +
                                      (dir / "grandchild.pid").string() + "; " + rest);
}

inline pid_t grandchild_pid(const std::filesystem::path& dir) { return std::stoi(read_text(dir / "grandchild.pid")); }

}  // namespace qor::test
