/*
 * Turns text and key names into one byte string and writes it to the terminal of a running task.
 * The reader checks only the shape of the input; key names are resolved in encode_input, before
 * the task is looked up, so one unknown key means nothing is typed. The handler then checks the
 * task under its lock, copies out the shared writer, and writes after the lock is released.
 */
#include "commands/bash_write.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "bash_background/module.h"
#include "commands/params.h"
#include "context/context.h"

namespace qor::commands::bash_write {

using protocol::BridgeResponse;

namespace {

// Counted after encoding, so a named key costs its bytes and not its name: "up" costs three.
constexpr std::size_t kMaxInputBytes = 1u << 20;
constexpr std::string_view kUntagged = "data did not match any variant of untagged enum BashWriteInput";

// A text, or an array whose every item is a text or an object with a text "key".
std::optional<BashWriteInput> read_input(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::vector<SequenceItem> items;
  for (const auto& item : v) {
    if (item.is_string()) {
      items.emplace_back(item.get<std::string>());
    } else if (const nlohmann::json* key = json_reader::member_or_null(item, "key"); key && key->is_string()) {
      // Other members of the object are ignored, and the name is not checked yet: an unknown key
      // passes here and is refused by encode_input.
      items.emplace_back(KeyName{key->get<std::string>()});
    } else {
      return std::nullopt;
    }
  }
  // An empty array is a valid, empty sequence, which encodes to no bytes.
  return items;
}

std::optional<std::string_view> key_bytes(const std::string& given) {
  // Only ASCII letters fold: "Enter" and "CTRL-C" are keys, a non-ASCII look-alike is not.
  std::string name = given;
  // Both tables hold lower-case names, so the copy is folded before the search; the caller keeps
  // the original spelling for its error text.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [key, bytes] : NAMED_KEYS) {
    if (key == name) return bytes;
  }
  // The loop must bind by reference: the returned view points at the table's own byte, where a
  // copy's byte would be gone on return. "ctrl-c" gives one byte of value 3.
  for (const auto& [key, byte] : CTRL_KEYS) {
    // The table's bytes live as long as the program.
    if (key == name) return std::string_view(&byte, 1);
  }
  return std::nullopt;
}

}  // namespace

tl::expected<BashWriteParams, BridgeResponse> read_bash_write_params(const protocol::RawRequest& req) {
  auto refused = [&](std::string_view why) {
    return tl::unexpected(
        BridgeResponse::error(req.id, "invalid_request", fmt::format("bash_write: invalid params: {}", why)));
  };
  auto source = params::object_or_positional(req, {"task_id", "input"});
  if (!source) return refused(source.error());
  params::Reader in(*source, "bash_write", params::Wording::Decoder);
  BashWriteParams p;
  if (!in.expect_object("BashWriteParams")) return tl::unexpected(in.error(req.id));
  in.required("task_id", p.task_id);
  // Asked before the input is looked at, so a request with both fields wrong is told about the
  // task id.
  if (!in) return tl::unexpected(in.error(req.id));
  const nlohmann::json* input = in.member("input");
  if (!input) return refused("missing field `input`");
  auto read = read_input(*input);
  if (!read) return refused(kUntagged);
  p.input = std::move(*read);
  return p;
}

tl::expected<std::string, std::string> encode_input(const BashWriteInput& input) {
  // Plain text is not searched for key names: "enter" sends five letters, while a key object named
  // "enter" sends a carriage return.
  if (const auto* text = std::get_if<std::string>(&input)) return *text;
  std::string out;
  for (const auto& item : std::get<std::vector<SequenceItem>>(input)) {
    if (const auto* text = std::get_if<std::string>(&item)) {
      out += *text;
      continue;
    }
    const std::string& name = std::get<KeyName>(item).name;
    const auto bytes = key_bytes(name);
    if (!bytes) return tl::unexpected(name);
    // The items are joined without a separator: "ls" followed by the key "Enter" becomes three
    // bytes, "ls" and a carriage return.
    out += *bytes;
  }
  return out;
}

BridgeResponse handle(const protocol::RawRequest& req, const BashWriteParams& p, context::AppContext& ctx) {
  auto bytes = encode_input(p.input);
  if (!bytes) {
    return BridgeResponse::error(req.id, "invalid_request",
                                 fmt::format("bash_write: unknown key '{}'; allowed keys: {}", bytes.error(), kAllowedKeys));
  }
  // Exactly 1,048,576 bytes still pass.
  if (bytes->size() > kMaxInputBytes)
    return BridgeResponse::error(req.id, "input_too_large", "bash_write input exceeds 1 MiB limit");

  const std::string session = req.session_or_default();
  const auto& registry = ctx.module<bash_background::Module>().registry;
  const auto task = registry->get(p.task_id);
  // A task of another session gets the same answer as an unknown id.
  if (!task || task->session_id != session) {
    return BridgeResponse::error(req.id, "task_not_found", fmt::format("background task not found: {}", p.task_id));
  }
  auto not_pty = [&] {
    return BridgeResponse::error(req.id, "task_not_pty", fmt::format("background task is not a PTY task: {}", p.task_id));
  };
  std::shared_ptr<bash_background::pty_process::PtyWriter> writer;
  {
    // Mode, status, child and writer are read under one lock, so the checks and the copied writer
    // belong to the same moment.
    std::lock_guard lk(task->mu);
    // The mode comes first, so an ended task without a terminal is answered as not a PTY task, not
    // as exited.
    if (task->metadata.mode != bash_background::BgTaskMode::Pty) return not_pty();
    const auto* pty = std::get_if<bash_background::PtyChild>(&task->child);
    // A killing task whose terminal is still open is typed into: it may be asking to confirm.
    if (bash_background::is_terminal(task->metadata.status) || task->child_gone ||
        std::holds_alternative<std::monostate>(task->child)) {
      return BridgeResponse::error(req.id, "task_exited",
                                   fmt::format("PTY task is no longer running: {}", p.task_id));
    }
    if (!pty || !*pty || !(*pty)->writer) return not_pty();
    // The shared pointer is copied because `pty` points into the task and must not be used once
    // the lock is gone; the copy keeps the writer alive during the write.
    writer = (*pty)->writer;
  }
  // The task's lock is let go first: the writer may wait for the child to read.
  auto written = bash_background::pty_process::write_input(*writer, *bytes);
  if (!written) return BridgeResponse::error(req.id, "write_failed", written.error());
  // The count is the one the write reported, not the size of the encoded input.
  return BridgeResponse::success(req.id, nlohmann::json{{"bytes_written", *written}});
}

}  // namespace qor::commands::bash_write
