/*
 * Opens the ONNX Runtime shared library through the system loader and judges from file names
 * whether its version is new enough. The path comes from the environment or the default name;
 * check_runtime_at opens it, asks the loader which file was really mapped, and
 * detect_runtime_version looks for a version in the names around that file. A library whose names
 * show no version is accepted. Failures come back as repair instructions, and
 * looks_like_missing_runtime recognises such texts again. The library stays loaded after the
 * check.
 */
#include "local_embed/runtime_check.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "support/text.h"

namespace qor::local_embed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReleasePage = "https://github.com/microsoft/onnxruntime/releases/tag/v1.24.0";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A name that is not valid UTF-8 counts as showing no version, so detect_runtime_version moves on
// to its next source.
std::optional<std::string> version_of_name(const std::string& name) {
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return extract_version(name);
}

// "1.19.2" → (1, 19); nothing when either part is missing or does not fit 32 bits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> major_minor(std::string_view v) {
  auto read = [](std::string_view part) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The whole part has to be digits: from_chars stops at the first other character, so "19rc"
    // leaves p short of the end and is refused, as is a number above 4294967295.
    if (ec != std::errc() || p != part.data() + part.size() || part.empty()) return std::nullopt;
    return n;
  };
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = v.substr(dot + 1);
  auto dot2 = rest.find('.');
  auto major = read(v.substr(0, dot));
  auto minor = read(rest.substr(0, dot2));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::string mismatch_message(const std::string& version, const std::string& found) {
  // A bare library name says nothing about its directory, so it gets the same advice as a file
  // under /usr/local/lib; any other path is named in the rm command itself.
  bool system_wide =
      found.starts_with("/usr/local/lib") || found == "libonnxruntime.so" || found == "libonnxruntime.dylib";
  std::string removal = system_wide ? "   sudo rm /usr/local/lib/libonnxruntime* && sudo ldconfig"
                                    : fmt::format("   rm '{}'", found);
  return fmt::format(
      "ONNX Runtime version mismatch: found v{} at '{}', but QOR requires v1.20+. Solutions:\n"
      "1. Auto-fix (recommended): run `npx @quillbern/qor doctor --fix`. This downloads QOR-managed ONNX Runtime "
      "v1.24 into QOR's storage and configures the bridge to load it instead of the system library — no changes "
      "to '{}'.\n"
      "2. Remove the old library and restart (QOR auto-downloads the correct version on next start):\n"
      "{}\n"
      "3. Or install ONNX Runtime 1.24 system-wide: {}\n"
      "4. Run `npx @quillbern/qor doctor` for full diagnostics.",
      version, found, found, removal, kReleasePage);
}

}  // namespace

std::string runtime_library_path() {
  const char* v = std::getenv("ORT_DYLIB_PATH");
  if (v && *v) return v;
  return std::string(kDefaultLibraryName);
}

std::optional<std::string> extract_version(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i]) || (i > 0 && is_digit(text[i - 1]))) continue;
    // Three runs of digits joined by dots. Only the first digit of a run can start the leftmost
    // match: a start inside a run reaches the same dot, so it fails wherever the run's start fails.
    std::size_t j = i;
    bool ok = true;
    for (int run = 0; run < 3 && ok; ++run) {
      std::size_t start = j;
      while (j < text.size() && is_digit(text[j])) ++j;
      if (j == start) ok = false;
      else if (run < 2) {
        if (j < text.size() && text[j] == '.') ++j;
        else ok = false;
      }
    }
    // Here j stands just behind the third run, so "libonnxruntime.so.1.24.0" gives "1.24.0" and a
    // fourth part would be left off.
    if (ok) return std::string(text.substr(i, j - i));
  }
  return std::nullopt;
}

std::optional<std::string> detect_runtime_version(const std::string& path) {
  fs::path p(path);
  if (auto v = version_of_name(p.filename().string())) return v;
  std::error_code ec;
  // Follows symbolic links, so an unversioned "libonnxruntime.so" can lead to a target such as
  // "libonnxruntime.so.1.24.0". A failure, for example a missing file, just moves the search on to
  // the siblings.
  fs::path canonical = fs::canonical(p, ec);
  if (!ec) {
    if (auto v = version_of_name(canonical.filename().string())) return v;
  }
  fs::path dir = p.parent_path();
  if (dir.empty()) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < 14 || !name.starts_with("libonnxruntime")) continue;
    if (auto v = version_of_name(name)) return v;
  }
  return std::nullopt;
}

tl::expected<void, std::string> check_runtime() { return check_runtime_at(runtime_library_path()); }

tl::expected<void, std::string> check_runtime_at(const std::string& library_path) {
  // dlopen takes a C string and would stop at the nul, opening a different path from the one
  // given.
  if (library_path.find('\0') != std::string::npos) {
    return tl::unexpected(fmt::format("invalid library path: nul byte found in provided data at position: {}",
                                      library_path.find('\0')));
  }
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return tl::unexpected(fmt::format(
        "ONNX Runtime not found. dlopen('{}') failed: {}. Run `npx @quillbern/qor doctor` to diagnose.", library_path,
        why ? why : "unknown dlopen error"));
  }
  std::string found = library_path;
  // A bare name does not tell where the loader found the file. The address of a symbol inside the
  // library lets dladdr name the mapped file; when either call fails, the given path stands.
  if (void* sym = dlsym(handle, "OrtGetApiBase")) {
    Dl_info info{};
    if (dladdr(sym, &info) != 0 && info.dli_fname && *info.dli_fname) found = info.dli_fname;
  }
  auto version = detect_runtime_version(found);
  if (!version && found != library_path) version = detect_runtime_version(library_path);
  // Left loaded: the binding opens the same library next, and unloading the runtime after its
  // static set-up leaves that memory owned by code that is gone.
  (void)handle;
  if (!version) return {};
  auto mm = major_minor(*version);
  if (!mm) return {};
  // By this test 1.20.0 and 1.24.0 pass, while 1.19.2 and 2.0.0 get the mismatch message.
  if (mm->first == 1 && mm->second >= 20) return {};
  return tl::unexpected(mismatch_message(*version, found));
}

bool looks_like_missing_runtime(std::string_view message) {
  // Leading Unicode white space is skipped before the prefix test.
  std::size_t i = 0;
  while (i < message.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(message.data() + i),
                              static_cast<utf8proc_ssize_t>(message.size() - i), &cp);
    if (n <= 0) break;
    auto cat = utf8proc_category(cp);
    bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cat == UTF8PROC_CATEGORY_ZS ||
                 cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    if (!space) break;
    i += static_cast<std::size_t>(n);
  }
  // This prefix is the start of the text check_runtime_at builds when dlopen fails, so the two
  // have to change together.
  if (message.substr(i).starts_with("ONNX Runtime not found.")) return true;
  const std::string lower = text::ascii_lower(message);
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  // Both a runtime name and a sign of a failed load are needed: "failed to load libonnxruntime.so"
  // qualifies, "onnxruntime: invalid model" does not.
  return any({"onnx runtime", "onnxruntime", "libonnxruntime"}) &&
         any({"shared library", "dynamic library", "failed to load", "could not load", "unable to load", "dlopen",
              "loadlibrary", "no such file", "not found"});
}

}  // namespace qor::local_embed
