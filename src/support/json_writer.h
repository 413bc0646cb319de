// The one writer of JSON objects whose members must come in a fixed order (push frames, sidecar
// and lock files, record formats): members are written in call order, compact, as one object.
// nlohmann::json's own objects sort their keys, which suits generic bodies but not these shapes.
//
// Keys must be our own plain ASCII names: they are written without escaping. Values go through
// protocol::append_json, so invalid UTF-8 in strings is replaced rather than failing.
// A short-lived local of one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "support/protocol.h"

namespace qor::json_writer {

// Opens the object on construction and closes it on destruction.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& member(std::string_view key, const T& value) {
    start(key);
    protocol::append_json(nlohmann::json(value), out_);
    return *this;
  }
  // null when the value is absent.
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& value) {
    return value ? member(key, *value) : member(key, nullptr);
  }

 private:
  void start(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace qor::json_writer
