/*
 * Maps harnesses and semantic backends to names and back, such that each enumerator's name parses
 * to the same enumerator. Matching is exact, and an unknown name gives nullopt, which leaves the
 * choice of a default or an error to the caller.
 */
#include "config/config.h"

namespace qor::config {

std::string_view harness_name(Harness h) { return h == Harness::OpenCode ? "opencode" : "pi"; }

std::optional<Harness> parse_harness(std::string_view name) {
  if (name == "opencode") return Harness::OpenCode;
  if (name == "pi") return Harness::Pi;
  return std::nullopt;
}

std::string_view semantic_backend_name(SemanticBackend b) {
  switch (b) {
    case SemanticBackend::Fastembed: return "fastembed";
    case SemanticBackend::OpenAiCompatible: return "openai_compatible";
    case SemanticBackend::Ollama: return "ollama";
  }
  // Reached only by a value outside the enumerators.
  return "fastembed";
}

std::optional<SemanticBackend> parse_semantic_backend(std::string_view name) {
  if (name == "fastembed") return SemanticBackend::Fastembed;
  if (name == "openai_compatible") return SemanticBackend::OpenAiCompatible;
  if (name == "ollama") return SemanticBackend::Ollama;
  return std::nullopt;
}

}  // namespace qor::config
