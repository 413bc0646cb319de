// Helpers for the storage tests: a scratch directory, whole-file reads and writes, a limit on file
// sizes that makes writes fail, the sqlite3 and b3sum command-line tools as independent readers,
// and a second process that holds a lock file
// (tests/unit/lock_holder_main.cpp).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_test_support.h"
#include "test_paths.h"

extern char** environ;

namespace qor::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Files below `root`, their directories made first: "a/b.rs" holds `content`, "a/p.json=TEXT" holds
// TEXT.
inline void make_tree(const std::filesystem::path& root, const std::vector<std::string>& entries,
                      std::string_view content = "// code\n") {
  for (std::string entry : entries) {
    std::string text(content);
    if (auto eq = entry.find('='); eq != std::string::npos) {
      text = entry.substr(eq + 1);
      entry.resize(eq);
    }
    std::filesystem::create_directories((root / entry).parent_path());
    write_file(root / entry, text);
  }
}

// A small file at `p`, its missing parent directories made first.
inline void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// While alive, no file this process writes may grow past `bytes`: a write beyond fails with EFBIG
// (SIGXFSZ is ignored meanwhile). The one disk failure a test can inject midway even as root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    rlimit low = old_limit_;
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  sighandler_t old_handler_;
  rlimit old_limit_;
};

// The standard output (and error) of a shell command line.
inline std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Runs SQL through the sqlite3 command-line tool, an independent reader of the file.
inline std::string sqlite_cli(const std::filesystem::path& db, std::string_view sql) {
  const auto script = db.parent_path() / "query.sql";
  write_file(script, std::string(sql) + "\n");
  std::string out = shell_output("sqlite3 -batch -separator '|' '" + db.string() + "' < '" + script.string() + "'");
  std::filesystem::remove(script);
  return out;
}

// The BLAKE3 digest of a file as the b3sum tool computes it (64 hex digits).
inline std::string b3sum_file(const std::filesystem::path& file) {
  std::string out = shell_output("b3sum --no-names '" + file.string() + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Another process running the lock holder: it takes the lock at `lock_path` (waiting up to
// `wait_ms`), says "acquired" or "failed: ..." on its stdout, and holds the lock until its stdin
// closes. kill() ends it with SIGKILL, as a crash would.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& lock_path, int wait_ms) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_.read_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_.write_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in_.write_fd);
    posix_spawn_file_actions_addclose(&fa, out_.read_fd);
    std::string bin = ::qor::test::lock_holder();
    std::string path = lock_path.string();
    std::string wait = std::to_string(wait_ms);
    char* argv[] = {bin.data(), path.data(), wait.data(), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    in_.close_read();
    out_.close_write();
  }
  ~LockHolder() {
    kill();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  pid_t pid() const { return pid_; }
  // The holder's next line ("acquired", "failed: ...", "released"), empty at end of output.
  std::string next_line() {
    std::string line;
    char c;
    while (::read(out_.read_fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }
  // Lets go of the lock normally and waits for the exit status.
  int release() {
    in_.close_write();
    return wait();
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

 private:
  int wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  Pipe in_;
  Pipe out_;
  pid_t pid_ = -1;
};

}  // namespace qor::test
