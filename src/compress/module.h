// The output compression's module: the filter registry in force (loaded at start-up, reloaded by
// every configure and every change of the trust list), the filter commands, and what compressing
// tool output saved, as recorded in the state database's compression events, reported in the
// status for the project and the session.
//
// The folder: filters/ holds the declarative filters (their TOML form, the built-in ones, the
// user's and project's files, the trust list and the registry of all of them); compressors/ holds
// the compressor interface, its table and one folder per tool. At the top stand this module, the
// pipeline that chooses between the two, and what both share: the result type, the command
// normalisation and the text helpers (output_text).
//
// Threading: main thread only; the status reads the database under its lock. The registry slot is
// shared with the threads that compress task output, which read it under its read lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "compress/filters/registry.h"
#include "compress/pipeline.h"
#include "module/module.h"

namespace qor::compress {

class Module final : public module::Module {
 public:
  std::string_view name() const override { return "compress"; }
  void register_commands(module::CommandTable& table) const override;
  // The flag is set before the reload, so the first compression after configure sees both.
  // The filters follow the new storage directory, harness and project.
  void configure(module::Env& env, const module::ConfigureEvent&) override {
    enabled_->store(env.config.experimental_bash_compress, std::memory_order_relaxed);
    reload_filters(env);
  }
  // "compression": {"project": {...}, "session": {...}}, zeros before configure or without the
  // database.
  void status(const module::Env& env, std::string_view session, nlohmann::json& snapshot) const override;

  // Where the filters of the configured project come from: the configured storage directory (not
  // the default root: before configure only the built-in filters apply), harness and project root.
  static FilterPlaces places(const module::Env& env);
  // The current registry, shared with whatever compresses task output.
  const std::shared_ptr<FilterSlot>& filters() const { return filters_; }
  // Whether task output is compressed (experimental_bash_compress), shared with the pipeline.
  const std::shared_ptr<std::atomic<bool>>& enabled() const { return enabled_; }
  // The pipeline over this module's flag and filter slot and the built-in compressors.
  std::shared_ptr<const CompressionPipeline> make_pipeline() const;
  // Whether any load has run yet.
  bool filters_loaded() const { return filters_loaded_; }
  // Loads the registry afresh and puts it in the slot.
  void reload_filters(const module::Env& env);
  // The start-up load: a reload unless one has run already.
  void load_filters_once(const module::Env& env) {
    if (!filters_loaded_) reload_filters(env);
  }

 private:
  std::shared_ptr<FilterSlot> filters_ = std::make_shared<FilterSlot>();
  // Off until configure says otherwise: outputs pass through unchanged.
  std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(false);
  bool filters_loaded_ = false;
};

// Puts {"compressed_tokens","events","original_tokens","savings_tokens"} under `key`.
void compression_block(nlohmann::json& map, std::string_view key, std::uint64_t events, std::uint64_t original,
                       std::uint64_t compressed);

}  // namespace qor::compress
