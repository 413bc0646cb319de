#include "migrate_storage/run.h"

#include <fmt/format.h>

#include "support/fs_lock.h"
#include "migrate_storage/status.h"
#include "support/wall_clock.h"

namespace qor::migrate_storage {
namespace {

nlohmann::json record(std::string_view step, std::string_view level) { return {{"step", step}, {"level", level}}; }

// A path for a record; the command line hands over valid UTF-8, and a path that is not is
// left out rather than changed.
void put(nlohmann::json& r, std::string_view key, const std::filesystem::path& path) {
  if (auto p = path_json(path)) r[key] = std::move(*p);
}

nlohmann::json error_record(std::string_view step, std::string_view key, const std::filesystem::path& path,
                            const IoError& error) {
  auto r = record(step, "error");
  r["status"] = "error";
  put(r, key, path);
  r["error"] = error.display();
  return r;
}

IoResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(IoError::os(ec));
  return {};
}

// 0 when the wall clock went backwards.
std::uint64_t elapsed_ms(std::uint64_t started_ms) {
  const std::uint64_t now = wall_clock::unix_millis();
  return now > started_ms ? now - started_ms : 0;
}

bool both_markers_present(const MigrationContext& ctx) {
  return status_readable(source_marker_path(ctx.from)) && status_readable(target_marker_path(ctx.to, ctx.harness));
}

std::uint8_t migrate(const MigrationContext& ctx, const MigrateOptions& options) {
  const auto create_root = create_dirs(ctx.to);
  MigrationLog log = MigrationLog::open(ctx.log, ctx.harness);
  const std::uint64_t started_ms = wall_clock::unix_millis();
  const std::string harness(config::harness_name(ctx.harness));
  auto end = [&](nlohmann::json r, std::uint8_t code) {
    log.write_record(std::move(r));
    return code;
  };

  {
    auto r = record("start", "info");
    put(r, "from", ctx.from);
    put(r, "to", ctx.to);
    r["harness"] = harness;
    log.write_record(std::move(r));
  }
  if (!create_root) return end(error_record("create_target_root", "path", ctx.to, create_root.error()), kExitFailed);
  if (auto made = create_dirs(lock_dir(ctx.to)); !made) {
    return end(error_record("create_lock_dir", "path", lock_dir(ctx.to), made.error()), kExitFailed);
  }

  auto already_migrated = [&](std::string_view step) {
    auto r = record(step, "info");
    r["status"] = "already_migrated";
    return end(std::move(r), kExitOk);
  };
  if (both_markers_present(ctx)) return already_migrated("marker_check");

  // Preflight: room for the copy and as much again.
  auto bytes_source = tree_size(ctx.from, FollowTop::Yes);
  if (!bytes_source) {
    auto r = record("preflight", "error");
    r["status"] = "source_unreadable";
    put(r, "path", ctx.from);
    r["error"] = bytes_source.error().display();
    return end(std::move(r), kExitSourceUnreadable);
  }
  std::uint64_t bytes_free = 0;
  if (options.free_bytes_override) {
    bytes_free = *options.free_bytes_override;
  } else if (auto measured = free_space(ctx.to)) {
    bytes_free = *measured;
  } else {
    auto r = record("preflight", "error");
    r["status"] = "disk_check_failed";
    put(r, "path", ctx.to);
    r["bytes_source"] = *bytes_source;
    r["error"] = measured.error().display();
    return end(std::move(r), kExitFailed);
  }
  const std::uint64_t bytes_required = add_saturating(*bytes_source, *bytes_source);
  const bool ok = bytes_free >= bytes_required;
  {
    auto r = record("preflight", ok ? "info" : "error");
    r["bytes_source"] = *bytes_source;
    r["bytes_free"] = bytes_free;
    r["bytes_required"] = bytes_required;
    r["ok"] = ok;
    log.write_record(std::move(r));
  }
  if (!ok) return kExitNoSpace;

  const auto lock_file = lock_path(ctx.to);
  auto held = fs_lock::FsLock::acquire(lock_file, options.lock_timeout, fs_lock::kStandardOptions);
  if (!held) {
    if (held.error().is_timed_out()) {
      auto r = record("lock", "error");
      r["status"] = "timeout";
      put(r, "path", lock_file);
      return end(std::move(r), kExitLockContention);
    }
    const auto io = IoError::other(fmt::format("filesystem lock I/O error: {}", IoError::os(held.error().io).display()));
    return end(error_record("lock", "path", lock_file, io), kExitFailed);
  }
  // From here on the lock is held until this function returns (and `held` is dropped).

  if (both_markers_present(ctx)) return already_migrated("marker_check_locked");

  const auto harness_dir = ctx.to / harness;
  if (!status_readable(ctx.from)) {
    // Nothing to carry over: record that this harness starts fresh in the new layout.
    if (auto made = create_dirs(harness_dir); !made) {
      return end(error_record("create_harness_dir", "path", harness_dir, made.error()), kExitFailed);
    }
    if (auto written = write_target_marker(ctx); !written) {
      return end(error_record("marker", "path", target_marker_path(ctx.to, ctx.harness), written.error()),
                 kExitFailed);
    }
    log_complete(log, elapsed_ms(started_ms));
    return kExitOk;
  }
  if (auto made = create_dirs(harness_dir); !made) {
    return end(error_record("create_harness_dir", "path", harness_dir, made.error()), kExitFailed);
  }

  bool any_failed = false;
  for (const auto& entry : kStorageLayout) {
    if (auto copied = copy_entry(ctx, entry, log); !copied) {
      any_failed = true;
      auto r = record("copy", "error");
      r["status"] = "error";
      r["subtree"] = entry.name;
      r["error"] = copied.error().display();
      log.write_record(std::move(r));
    }
  }
  if (any_failed) {
    auto r = record("complete", "error");
    r["status"] = "failed";
    return end(std::move(r), kExitFailed);
  }
  // Source first: a source marker without a target marker is the visible partial state.
  if (auto written = write_source_marker(ctx); !written) {
    return end(error_record("marker", "path", source_marker_path(ctx.from), written.error()), kExitFailed);
  }
  if (auto written = write_target_marker(ctx); !written) {
    return end(error_record("marker", "path", target_marker_path(ctx.to, ctx.harness), written.error()),
               kExitPartialMarkers);
  }
  log_complete(log, elapsed_ms(started_ms));
  return kExitOk;
}

}  // namespace

std::uint8_t run_migration(const MigrateArgs& args, const MigrateOptions& options) {
  if (args.status) {
    std::optional<std::filesystem::path> from;
    if (args.from) from = *args.from;
    run_status(args.to, args.harness, from);
    return kExitOk;
  }
  if (!args.from || !args.log) return kExitFailed;
  return migrate(MigrationContext{*args.from, args.to, *args.log, args.harness}, options);
}

IoResult<void> write_source_marker(const MigrationContext& ctx) {
  return write_text_atomic(source_marker_path(ctx.from), serialize_marker(build_marker(ctx.from, ctx.to, ctx.harness)));
}

IoResult<void> write_target_marker(const MigrationContext& ctx) {
  const auto path = target_marker_path(ctx.to, ctx.harness);
  if (auto made = create_dirs(path.parent_path()); !made) return made;
  return write_text_atomic(path, serialize_marker(build_marker(ctx.from, ctx.to, ctx.harness)));
}

void log_complete(MigrationLog& log, std::uint64_t duration_ms) {
  auto r = record("complete", "info");
  r["status"] = "ok";
  r["duration_ms"] = duration_ms;
  log.write_record(std::move(r));
}

}  // namespace qor::migrate_storage
