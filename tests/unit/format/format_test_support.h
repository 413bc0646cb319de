// Helpers of the formatter and tool-runner tests: environment variables set for one scope, and
// small executable scripts standing in for tools where real ones cannot show a fault.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

}  // namespace qor::test
