// The one writer of JSON objects whose members must come in a fixed order (push frames, sidecar
// and lock files, record formats, the messages language servers receive): members are written in
// call order, as one object; nested objects and arrays of objects likewise. Compact by default;
// `Layout::Indented` writes the pretty form of record files meant to be read by people too (one
// member a line, two spaces a level, ": " between key and value, no line feed after the last
// brace).
// nlohmann::json's own objects sort their keys, which suits generic bodies but not these shapes.
//
// Keys must be our own plain ASCII names: they are written without escaping. Values are encoded
// by nlohmann; by default invalid UTF-8 in strings is replaced rather than failing (as
// protocol::append_json does), `Utf8::Strict` throws nlohmann's type error instead.
// A short-lived local of one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/protocol.h"

namespace qor::json_writer {

enum class Utf8 {
  Replace,  // U+FFFD in place of a bad sequence: the reader still gets the rest
  Strict,   // nlohmann::json::type_error: for a reader that must get the bytes as they are
};

enum class Layout { Compact, Indented };

// Opens the object on construction and closes it on destruction.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out, Utf8 utf8 = Utf8::Replace, Layout layout = Layout::Compact)
      : ObjectWriter(out, utf8, layout, 0) {}
  ~ObjectWriter() {
    if (layout_ == Layout::Indented && !first_) new_line(depth_);
    out_ += '}';
  }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& member(std::string_view key, const T& value) {
    start(key);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // The digits nlohmann writes, without a tree node and a string per number.
      char digits[24];
      out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    } else {
      append_value(nlohmann::json(value));
    }
    return *this;
  }
  // null when the value is absent.
  template <class T>
  ObjectWriter& nullable(std::string_view key, const std::optional<T>& value) {
    return value ? member(key, *value) : member(key, nullptr);
  }
  // An object whose members `fill(ObjectWriter&)` writes.
  template <class Fill>
  ObjectWriter& object(std::string_view key, Fill&& fill) {
    start(key);
    ObjectWriter inner(out_, utf8_, layout_, depth_ + 1);
    fill(inner);
    return *this;
  }
  // An array of objects, one per element of `items`, each written by `fill(ObjectWriter&, element)`.
  template <class Items, class Fill>
  ObjectWriter& objects(std::string_view key, const Items& items, Fill&& fill) {
    return array(key, items, [&](const auto& item) {
      ObjectWriter inner(out_, utf8_, layout_, depth_ + 2);
      fill(inner, item);
    });
  }
  // An array of plain values (strings, numbers), one a line in the indented layout.
  template <class Items>
  ObjectWriter& values(std::string_view key, const Items& items) {
    return array(key, items, [&](const auto& item) { append_value(nlohmann::json(item)); });
  }
  // A value that is already JSON text (written by another writer), taken as it is.
  ObjectWriter& raw(std::string_view key, std::string_view json_text) {
    start(key);
    out_ += json_text;
    return *this;
  }

 private:
  ObjectWriter(std::string& out, Utf8 utf8, Layout layout, int depth)
      : out_(out), utf8_(utf8), layout_(layout), depth_(depth) {
    out_ += '{';
  }
  void new_line(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void start(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    if (layout_ == Layout::Indented) new_line(depth_ + 1);
    out_ += '"';
    out_ += key;
    out_ += layout_ == Layout::Indented ? "\": " : "\":";
  }
  template <class Items, class WriteOne>
  ObjectWriter& array(std::string_view key, const Items& items, WriteOne&& write_one) {
    start(key);
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      if (layout_ == Layout::Indented) new_line(depth_ + 2);
      write_one(item);
    }
    if (layout_ == Layout::Indented && !first) new_line(depth_ + 1);
    out_ += ']';
    return *this;
  }
  void append_value(const nlohmann::json& value) {
    if (utf8_ == Utf8::Replace)
      protocol::append_json(value, out_);
    else
      out_ += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  std::string& out_;
  Utf8 utf8_;
  Layout layout_;
  int depth_;  // nesting level, for the indentation
  bool first_ = true;
};

}  // namespace qor::json_writer
