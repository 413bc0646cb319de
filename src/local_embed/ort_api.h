// The ONNX Runtime C API as qor uses it: the library is loaded at run time (no header ships with
// it), and the few entries called are declared here by their position in the API table, whose
// order the runtime's ABI fixes. Everything the runtime hands out is owned by an RAII type, so
// every status and value is released on every path.
//
// One runtime per process: the library and its environment are loaded once, on first use, and
// kept until exit (the runtime's own teardown at exit is left to the loader). Sessions created
// from it may run on different threads at the same time; one session is used by one thread.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qor::local_embed::ort {

enum class ElementType : int { Float = 1, Int64 = 7, Float16 = 10 };

// The loaded library, its API table and the process-wide environment.
struct Runtime;

// Loads the runtime from `library_path` (an absolute path as it is; a relative one from the
// executable's directory when a file of that name is there, else through the system loader),
// checks that it reports version 1.23 or newer and offers C API version 23, and creates the
// environment. Later calls return the first result whatever path they name.
tl::expected<const Runtime*, std::string> load_runtime(const std::string& library_path);

// An output or input tensor owned by the runtime.
class Value {
 public:
  Value() = default;
  Value(const Runtime* rt, void* v) : rt_(rt), v_(v) {}
  Value(Value&& o) noexcept : rt_(o.rt_), v_(o.v_) { o.v_ = nullptr; }
  Value& operator=(Value&& o) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  void* get() const { return v_; }
  // Element type and shape of a tensor value.
  tl::expected<ElementType, std::string> element_type() const;
  tl::expected<std::vector<std::int64_t>, std::string> shape() const;
  tl::expected<const void*, std::string> data() const;

 private:
  const Runtime* rt_ = nullptr;
  void* v_ = nullptr;
};

// A tensor over caller-owned int64 data; the data must outlive the value.
tl::expected<Value, std::string> int64_tensor(const Runtime* rt, std::int64_t* data, std::size_t count,
                                              const std::vector<std::int64_t>& shape);

struct SessionOptions {
  int graph_optimization_level = 3;
  int intra_op_threads = 1;
};

// One loaded model. Errors carry the runtime's own message; the failing step is named by the
// `Stage` so callers can word them.
class Session {
 public:
  enum class Stage { Builder, OptimizationLevel, IntraThreads, Create };
  struct Error {
    Stage stage;
    std::string message;
  };

  static tl::expected<Session, Error> create(const Runtime* rt, const std::string& model_path,
                                             const SessionOptions& options);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs with the named inputs and asks for every declared output, in declaration order.
  tl::expected<std::vector<Value>, std::string> run(const std::vector<const char*>& input_names,
                                                    const std::vector<Value>& inputs) const;

 private:
  Session() = default;
  const Runtime* rt_ = nullptr;
  struct Release {
    const Runtime* rt;
    void operator()(void* s) const;
  };
  std::unique_ptr<void, Release> session_{nullptr, Release{nullptr}};
  std::vector<std::string> inputs_, outputs_;
};

}  // namespace qor::local_embed::ort
