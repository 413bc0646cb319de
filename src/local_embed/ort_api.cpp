/*
 * Opens the ONNX Runtime shared library at run time and wraps its C API in owning types.
 * load_runtime comes first; the Runtime it returns is shared by the sessions and values made with
 * it, which call through its function table. A Session runs on tensors held in Values and hands
 * its outputs back as new Values. Calls that return a status go through take(), which turns it
 * into a text where empty means success.
 */
#include "local_embed/ort_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace qor::local_embed::ort {

namespace fs = std::filesystem;

namespace {

// Positions in the OrtApi table of version 23 (checked against the real library by the tests).
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

// Must change together with the slot numbers: the library is asked for exactly this version of the
// table, and the positions above hold for it.
constexpr std::uint32_t kApiVersion = 23;
constexpr int kLoggingLevelError = 3;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

using Status = void*;

// Mirrors the runtime's C struct OrtApiBase, so the order of the two pointers is part of the
// binary interface.
struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

}  // namespace

// The table behind api lies in the loaded library and is not owned. The environment and memory
// info have no destructor here, because a fully built Runtime is kept until the process ends.
struct Runtime {
  void* library = nullptr;
  void* const* api = nullptr;
  void* env = nullptr;
  void* memory_info = nullptr;
  void* allocator = nullptr;

  template <class F>
  F fn(Slot slot) const {
    // The table is read as a plain array of pointers, so the compiler cannot check a call: the
    // function type given must match the slot's C signature exactly.
    return reinterpret_cast<F>(api[slot]);
  }

  // The status's message, the status released; empty for success.
  std::string take(Status s) const {
    // The C API returns null for success. The message belongs to the status, so it is copied
    // before the release, and the fallback text keeps a missing message from reading as success.
    if (!s) return {};
    const char* m = fn<const char* (*)(Status)>(kGetErrorMessage)(s);
    std::string out = m ? m : "unknown ONNX Runtime error";
    fn<void (*)(Status)>(kReleaseStatus)(s);
    return out;
  }
};

namespace {

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// A relative path is tried beside the executable first: lib/x.so with the program in /opt/app/bin
// gives /opt/app/bin/lib/x.so if that exists. Otherwise dlopen gets the path unchanged and applies
// its own search rules.
std::string resolve_library(const std::string& path) {
  fs::path p(path);
  if (p.is_absolute()) return path;
  auto dir = executable_dir();
  std::error_code ec;
  if (!dir.empty() && fs::exists(dir / p, ec)) return (dir / p).string();
  return path;
}

// "1.23.2" → whether major.minor is at least 1.23.
bool version_at_least_1_23(std::string_view v) {
  unsigned major = 0, minor = 0;
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  // For "1.23.2" major is parsed from "1" and minor from "23.2", where from_chars stops at the
  // second dot. The parts are compared as numbers, so "1.9.0" is too old although it sorts after
  // "1.23" as text.
  auto r1 = std::from_chars(v.data(), v.data() + dot, major);
  auto rest = v.substr(dot + 1);
  auto r2 = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return false;
  return major > 1 || (major == 1 && minor >= 23);
}

tl::expected<Runtime*, std::string> load_once(const std::string& library_path) {
  std::string path = resolve_library(library_path);
  // RTLD_NOW makes unresolved functions fail here with a message, not at some later call;
  // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded afterwards.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return tl::unexpected(fmt::format("failed to load ONNX Runtime library {}: {}", path, why ? why : "unknown error"));
  }
  using GetApiBase = const ApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
  if (!get_base) return tl::unexpected(fmt::format("{} does not export OrtGetApiBase", path));
  const ApiBase* base = get_base();
  const char* version = base ? base->get_version_string() : nullptr;
  if (!version || !version_at_least_1_23(version)) {
    return tl::unexpected(fmt::format("ONNX Runtime at {} reports version {}, but 1.23 or newer is required", path,
                                      version ? version : "unknown"));
  }
  auto api = static_cast<void* const*>(base->get_api(kApiVersion));
  if (!api) {
    return tl::unexpected(
        fmt::format("ONNX Runtime {} at {} does not offer C API version {}", version, path, kApiVersion));
  }
  auto rt = std::make_unique<Runtime>();
  rt->library = lib;
  rt->api = api;
  // A failure here returns directly: fail() below releases the environment, which does not exist
  // yet.
  if (auto err = rt->take(rt->fn<Status (*)(int, const char*, void**)>(kCreateEnv)(kLoggingLevelError, "qor", &rt->env));
      !err.empty()) {
    return tl::unexpected(err);
  }
  // Releases what exists so far, the environment last; memory_info is still null when its own
  // creation failed.
  auto fail = [&](std::string err) {
    if (rt->memory_info) rt->fn<void (*)(void*)>(kReleaseMemoryInfo)(rt->memory_info);
    rt->fn<void (*)(void*)>(kReleaseEnv)(rt->env);
    return tl::unexpected(std::move(err));
  };
  if (auto err = rt->take(
          rt->fn<Status (*)(int, int, void**)>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault, &rt->memory_info));
      !err.empty()) {
    return fail(err);
  }
  if (auto err = rt->take(rt->fn<Status (*)(void**)>(kGetAllocatorWithDefaultOptions)(&rt->allocator)); !err.empty()) {
    return fail(err);
  }
  // Kept for the life of the process: sessions may still be released by static destructors, and
  // unloading the runtime under them would crash at exit.
  return rt.release();
}

}  // namespace

tl::expected<const Runtime*, std::string> load_runtime(const std::string& library_path) {
  static std::mutex mu;
  static std::optional<tl::expected<Runtime*, std::string>> loaded;
  std::lock_guard lock(mu);
  // The first outcome is final, a failure included: later calls return it whatever library_path
  // they pass. The lock is held during the load, so threads that arrive meanwhile wait and share
  // the result.
  if (!loaded) loaded = load_once(library_path);
  if (!*loaded) return tl::unexpected(loaded->error());
  return **loaded;
}

Value& Value::operator=(Value&& o) noexcept {
  // Without this test, self-assignment would release the tensor and leave the value empty.
  if (this != &o) {
    this->~Value();
    rt_ = o.rt_;
    v_ = o.v_;
    o.v_ = nullptr;
  }
  return *this;
}

Value::~Value() {
  if (v_) rt_->fn<void (*)(void*)>(kReleaseValue)(v_);
}

tl::expected<ElementType, std::string> Value::element_type() const {
  void* info = nullptr;
  if (auto err = rt_->take(rt_->fn<Status (*)(const void*, void**)>(kGetTensorTypeAndShape)(v_, &info)); !err.empty())
    return tl::unexpected(err);
  int type = 0;
  auto err = rt_->take(rt_->fn<Status (*)(const void*, int*)>(kGetTensorElementType)(info, &type));
  // info is a separate object this function must release, so that happens before the error is
  // looked at. The error text is already a copy and outlives it.
  rt_->fn<void (*)(void*)>(kReleaseTensorTypeAndShapeInfo)(info);
  if (!err.empty()) return tl::unexpected(err);
  return static_cast<ElementType>(type);
}

tl::expected<std::vector<std::int64_t>, std::string> Value::shape() const {
  void* info = nullptr;
  if (auto err = rt_->take(rt_->fn<Status (*)(const void*, void**)>(kGetTensorTypeAndShape)(v_, &info)); !err.empty())
    return tl::unexpected(err);
  std::size_t rank = 0;
  std::vector<std::int64_t> dims;
  auto err = rt_->take(rt_->fn<Status (*)(const void*, std::size_t*)>(kGetDimensionsCount)(info, &rank));
  if (err.empty()) {
    // The vector needs its final size before the call, which writes rank numbers into it: three
    // for a tensor of shape [2, 8, 384]. A scalar has rank 0 and yields an empty vector.
    dims.resize(rank);
    err = rt_->take(rt_->fn<Status (*)(const void*, std::int64_t*, std::size_t)>(kGetDimensions)(info, dims.data(), rank));
  }
  rt_->fn<void (*)(void*)>(kReleaseTensorTypeAndShapeInfo)(info);
  if (!err.empty()) return tl::unexpected(err);
  return dims;
}

// The pointer leads into the tensor's own buffer, not a copy, so it is good only while the tensor
// lives. It carries no type; element_type() tells what to cast it to.
tl::expected<const void*, std::string> Value::data() const {
  void* out = nullptr;
  if (auto err = rt_->take(rt_->fn<Status (*)(void*, void**)>(kGetTensorMutableData)(v_, &out)); !err.empty())
    return tl::unexpected(err);
  return out;
}

tl::expected<Value, std::string> int64_tensor(const Runtime* rt, std::int64_t* data, std::size_t count,
                                              const std::vector<std::int64_t>& shape) {
  void* v = nullptr;
  using Create = Status (*)(const void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**);
  // The runtime wraps the caller's buffer without copying it, so data must stay alive and in place
  // as long as the Value is used. The length is passed in bytes: a [2, 8] tensor has count 16 and
  // 128 bytes.
  if (auto err = rt->take(rt->fn<Create>(kCreateTensorWithDataAsOrtValue)(
          rt->memory_info, data, count * sizeof(std::int64_t), shape.data(), shape.size(),
          static_cast<int>(ElementType::Int64), &v));
      !err.empty()) {
    return tl::unexpected(err);
  }
  return Value(rt, v);
}

void Session::Release::operator()(void* s) const {
  if (s) rt->fn<void (*)(void*)>(kReleaseSession)(s);
}

Session::~Session() = default;

tl::expected<Session, Session::Error> Session::create(const Runtime* rt, const std::string& model_path,
                                                      const SessionOptions& options) {
  void* opts = nullptr;
  if (auto err = rt->take(rt->fn<Status (*)(void**)>(kCreateSessionOptions)(&opts)); !err.empty())
    return tl::unexpected(Error{Stage::Builder, err});
  // The options are needed only while the session is created; the guard frees them on every way
  // out, success included.
  std::unique_ptr<void, void (*)(void*)> opts_guard(opts, rt->fn<void (*)(void*)>(kReleaseSessionOptions));
  if (auto err = rt->take(
          rt->fn<Status (*)(void*, int)>(kSetSessionGraphOptimizationLevel)(opts, options.graph_optimization_level));
      !err.empty())
    return tl::unexpected(Error{Stage::OptimizationLevel, err});
  if (auto err = rt->take(rt->fn<Status (*)(void*, int)>(kSetIntraOpNumThreads)(opts, options.intra_op_threads));
      !err.empty())
    return tl::unexpected(Error{Stage::IntraThreads, err});

  Session s;
  s.rt_ = rt;
  void* raw = nullptr;
  if (auto err = rt->take(
          rt->fn<Status (*)(const void*, const char*, const void*, void**)>(kCreateSession)(rt->env, model_path.c_str(),
                                                                                         opts, &raw));
      !err.empty())
    return tl::unexpected(Error{Stage::Create, err});
  // Taken over before the names are read, so that a failure there releases the session too. raw
  // stays usable as a borrowed handle.
  s.session_ = std::unique_ptr<void, Release>(raw, Release{rt});

  auto names = [&](Slot count_slot, Slot name_slot, std::vector<std::string>& out) -> std::string {
    std::size_t n = 0;
    if (auto err = rt->take(rt->fn<Status (*)(const void*, std::size_t*)>(count_slot)(raw, &n)); !err.empty())
      return err;
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      if (auto err = rt->take(
              rt->fn<Status (*)(const void*, std::size_t, void*, char**)>(name_slot)(raw, i, rt->allocator, &name));
          !err.empty())
        return err;
      // The runtime allocates each name with the allocator passed in, so it is copied and then
      // given back to the same one. take() on the free call just releases a possible status; its
      // text is dropped.
      out.emplace_back(name);
      rt->take(rt->fn<Status (*)(void*, void*)>(kAllocatorFree)(rt->allocator, name));
    }
    return {};
  };
  if (auto err = names(kSessionGetInputCount, kSessionGetInputName, s.inputs_); !err.empty())
    return tl::unexpected(Error{Stage::Create, err});
  if (auto err = names(kSessionGetOutputCount, kSessionGetOutputName, s.outputs_); !err.empty())
    return tl::unexpected(Error{Stage::Create, err});
  return s;
}

tl::expected<std::vector<Value>, std::string> Session::run(const std::vector<const char*>& input_names,
                                                           const std::vector<Value>& inputs) const {
  if (input_names.size() > inputs_.size()) {
    return tl::unexpected(fmt::format("{} inputs were provided, but the model only accepts {}.", input_names.size(),
                                      inputs_.size()));
  }
  std::vector<const void*> in;
  // Names and values are paired by position and must be equal in number, since the one count given
  // to the runtime is that of the values. The handles are borrowed; inputs keeps owning them.
  for (const auto& v : inputs) in.push_back(v.get());
  std::vector<const char*> out_names;
  for (const auto& n : outputs_) out_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate the outputs itself. All of the model's outputs are
  // requested, so results come back in the order of outputs_.
  std::vector<void*> out(outputs_.size(), nullptr);
  using RunFn = Status (*)(void*, const void*, const char* const*, const void* const*, std::size_t, const char* const*,
                           std::size_t, void**);
  auto err = rt_->take(rt_->fn<RunFn>(kRun)(session_.get(), nullptr, input_names.data(), in.data(), in.size(),
                                            out_names.data(), out_names.size(), out.data()));
  std::vector<Value> values;
  for (void* v : out) values.emplace_back(rt_, v);  // owned even when the run failed half-way
  if (!err.empty()) return tl::unexpected(err);
  return values;
}

}  // namespace qor::local_embed::ort
