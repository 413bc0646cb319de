#include "migrate_storage/run.h"

#include <fmt/format.h>

#include "migrate_storage/status.h"
#include "storage/layout.h"
#include "support/fs_lock.h"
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

// One migration run, step by step, writing its records to the migration log. A step that ends the
// run answers its exit code.
class Migration {
 public:
  Migration(const MigrationContext& ctx, const MigrateOptions& options)
      : ctx_(ctx),
        options_(options),
        log_(MigrationLog::open(ctx.log, ctx.harness)),
        started_ms_(wall_clock::unix_millis()) {}

  // `create_root` is how creating the target root went, which happens before the log is opened.
  std::uint8_t run(const IoResult<void>& create_root) {
    log_start();
    if (!create_root) return end(error_record("create_target_root", "path", ctx_.to, create_root.error()), kExitFailed);
    if (auto made = create_dirs(lock_dir(ctx_.to)); !made) {
      return end(error_record("create_lock_dir", "path", lock_dir(ctx_.to), made.error()), kExitFailed);
    }
    if (both_markers_present(ctx_)) return already_migrated("marker_check");
    if (auto stopped = preflight()) return *stopped;
    auto held = take_lock();
    if (!held) return held.error();
    // From here on the lock is held until this function returns (and `held` is dropped).

    if (both_markers_present(ctx_)) return already_migrated("marker_check_locked");
    const auto harness_dir = storage::harness_dir(ctx_.to, ctx_.harness);
    if (!status_readable(ctx_.from)) return start_fresh(harness_dir);
    if (auto made = create_dirs(harness_dir); !made) {
      return end(error_record("create_harness_dir", "path", harness_dir, made.error()), kExitFailed);
    }
    return copy_and_mark();
  }

 private:
  std::uint8_t end(nlohmann::json r, std::uint8_t code) {
    log_.write_record(std::move(r));
    return code;
  }

  std::uint8_t already_migrated(std::string_view step) {
    auto r = record(step, "info");
    r["status"] = "already_migrated";
    return end(std::move(r), kExitOk);
  }

  void log_start() {
    auto r = record("start", "info");
    put(r, "from", ctx_.from);
    put(r, "to", ctx_.to);
    r["harness"] = config::harness_name(ctx_.harness);
    log_.write_record(std::move(r));
  }

  // Room for the copy and as much again, or the code that ends the run.
  std::optional<std::uint8_t> preflight() {
    auto bytes_source = tree_size(ctx_.from, FollowTop::Yes);
    if (!bytes_source) {
      auto r = record("preflight", "error");
      r["status"] = "source_unreadable";
      put(r, "path", ctx_.from);
      r["error"] = bytes_source.error().display();
      return end(std::move(r), kExitSourceUnreadable);
    }
    std::uint64_t bytes_free = 0;
    if (options_.free_bytes_override) {
      bytes_free = *options_.free_bytes_override;
    } else if (auto measured = free_space(ctx_.to)) {
      bytes_free = *measured;
    } else {
      auto r = record("preflight", "error");
      r["status"] = "disk_check_failed";
      put(r, "path", ctx_.to);
      r["bytes_source"] = *bytes_source;
      r["error"] = measured.error().display();
      return end(std::move(r), kExitFailed);
    }
    const std::uint64_t bytes_required = add_saturating(*bytes_source, *bytes_source);
    const bool ok = bytes_free >= bytes_required;
    auto r = record("preflight", ok ? "info" : "error");
    r["bytes_source"] = *bytes_source;
    r["bytes_free"] = bytes_free;
    r["bytes_required"] = bytes_required;
    r["ok"] = ok;
    log_.write_record(std::move(r));
    if (!ok) return kExitNoSpace;
    return std::nullopt;
  }

  // The migration lock of the target root, or the code that ends the run.
  tl::expected<fs_lock::FsLock, std::uint8_t> take_lock() {
    const auto lock_file = lock_path(ctx_.to);
    auto held = fs_lock::FsLock::acquire(lock_file, options_.lock_timeout, fs_lock::kStandardOptions);
    if (held) return std::move(*held);
    if (held.error().is_timed_out()) {
      auto r = record("lock", "error");
      r["status"] = "timeout";
      put(r, "path", lock_file);
      return tl::unexpected(end(std::move(r), kExitLockContention));
    }
    const auto io =
        IoError::other(fmt::format("filesystem lock I/O error: {}", IoError::os(held.error().io).display()));
    return tl::unexpected(end(error_record("lock", "path", lock_file, io), kExitFailed));
  }

  // Nothing to carry over: records that this harness starts fresh in the new layout.
  std::uint8_t start_fresh(const std::filesystem::path& harness_dir) {
    if (auto made = create_dirs(harness_dir); !made) {
      return end(error_record("create_harness_dir", "path", harness_dir, made.error()), kExitFailed);
    }
    if (auto written = write_target_marker(ctx_); !written) {
      return end(error_record("marker", "path", target_marker_path(ctx_.to, ctx_.harness), written.error()),
                 kExitFailed);
    }
    log_complete(log_, elapsed_ms(started_ms_));
    return kExitOk;
  }

  // Copies every item of the layout, then writes the markers.
  std::uint8_t copy_and_mark() {
    bool any_failed = false;
    for (const auto& entry : kStorageLayout) {
      if (auto copied = copy_entry(ctx_, entry, log_); !copied) {
        any_failed = true;
        auto r = record("copy", "error");
        r["status"] = "error";
        r["subtree"] = entry.name;
        r["error"] = copied.error().display();
        log_.write_record(std::move(r));
      }
    }
    if (any_failed) {
      auto r = record("complete", "error");
      r["status"] = "failed";
      return end(std::move(r), kExitFailed);
    }
    // Source first: a source marker without a target marker is the visible partial state.
    if (auto written = write_source_marker(ctx_); !written) {
      return end(error_record("marker", "path", source_marker_path(ctx_.from), written.error()), kExitFailed);
    }
    if (auto written = write_target_marker(ctx_); !written) {
      return end(error_record("marker", "path", target_marker_path(ctx_.to, ctx_.harness), written.error()),
                 kExitPartialMarkers);
    }
    log_complete(log_, elapsed_ms(started_ms_));
    return kExitOk;
  }

  const MigrationContext& ctx_;
  const MigrateOptions& options_;
  MigrationLog log_;
  std::uint64_t started_ms_;
};

std::uint8_t migrate(const MigrationContext& ctx, const MigrateOptions& options) {
  // The target root is made before the log is opened (the log may lie below it); a failure to make
  // it is recorded after the start record.
  const auto create_root = create_dirs(ctx.to);
  return Migration(ctx, options).run(create_root);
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
