// Finding the ONNX Runtime shared library before anything is set up: which path is used, whether
// the system loader can open it, and whether the version its file names show is new enough. A
// failure is a message that tells the user how to repair the installation.
//
// The check opens and closes its own handle; it keeps nothing loaded. The library that sessions
// use is loaded separately (ort_api.h). Safe from any thread.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qor::local_embed {

inline constexpr std::string_view kDefaultLibraryName = "libonnxruntime.so";

// The value of ORT_DYLIB_PATH when set and not empty, else "libonnxruntime.so".
std::string runtime_library_path();

// The leftmost "N.N.N" in a text.
std::optional<std::string> extract_version(std::string_view text);
// The version shown by the file name of a library path, its canonical target, or a sibling
// "libonnxruntime…" file in its directory, in that order.
std::optional<std::string> detect_runtime_version(const std::string& path);

// Opens the library at runtime_library_path() and judges the version it shows; the error is the
// text LocalEmbedder::create fails with.
tl::expected<void, std::string> check_runtime();
tl::expected<void, std::string> check_runtime_at(const std::string& library_path);

// Whether an error message means the runtime library is missing (rather than, say, a bad model).
bool looks_like_missing_runtime(std::string_view message);

}  // namespace qor::local_embed
