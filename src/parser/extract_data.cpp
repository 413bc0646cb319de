/*
 * Reads JSON and YAML syntax trees and yields symbols for their top-level content. JSON keys are
 * taken straight from the root object; a YAML document is first reduced to its mapping, then
 * becomes either one manifest symbol or one symbol per key. For a manifest, the collectors walk
 * the whole mapping and append to one shared list of facts, which ends up in the signature. Small
 * helpers hide the difference between block and flow style, so the walks treat both alike.
 */
#include "parser/extract_data.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "parser/extract.h"
#include "support/text.h"

namespace qor::parser {
namespace {

// kMaxFacts bounds the list shared by all collectors of one manifest, while kMaxNames bounds the
// names inside a single list fact.
constexpr std::size_t kMaxFacts = 24;
constexpr std::size_t kMaxNames = 16;

// Keys are compared whole and with case. A key such as resources yields no fact itself when its
// value is a mapping, but the walk still finds cpu and memory below it.
constexpr std::string_view kFactKeys[] = {
    "cpu",     "port",     "args",     "image",     "verbs",     "memory",    "storage",    "command",
    "replicas", "schedule", "resources", "apiGroups", "mountPath", "targetPort", "entrypoint", "containerPort",
};

bool is_pair(TSNode node) { return node_has_kind(node, "block_mapping_pair") || node_has_kind(node, "flow_pair"); }
bool is_mapping(TSNode node) { return node_has_kind(node, "block_mapping") || node_has_kind(node, "flow_mapping"); }
bool is_wrapper(TSNode node) { return node_has_kind(node, "block_node") || node_has_kind(node, "flow_node"); }

// Turns tree-sitter's null node into nullopt, so a pair without a key or value can be tested like
// any other optional.
std::optional<TSNode> field(TSNode node, std::string_view name) {
  TSNode child = ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// The first named child that is neither an anchor nor a tag.
std::optional<TSNode> wrapped_content(TSNode wrapper) {
  std::uint32_t count = ts_node_named_child_count(wrapper);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(wrapper, i);
    if (!node_has_kind(child, "anchor") && !node_has_kind(child, "tag")) return child;
  }
  return std::nullopt;
}

// Strips each end on its own and repeatedly, balanced or not; text made only of quotes becomes
// empty, which callers treat as no value.
std::string strip_all(std::string_view s, char quote) {
  while (!s.empty() && s.front() == quote) s.remove_prefix(1);
  while (!s.empty() && s.back() == quote) s.remove_suffix(1);
  return std::string(s);
}

Symbol key_symbol(std::string name, TSNode pair) {
  Symbol symbol;
  symbol.name = std::move(name);
  symbol.kind = SymbolKind::Variable;
  symbol.range = node_range(pair);
  return symbol;
}

// A sequence item as the fact walks read it: a block item's content, anything else itself.
std::optional<TSNode> sequence_entry(TSNode child) {
  if (!node_has_kind(child, "block_sequence_item")) return child;
  // A bare dash has no content node, so there is nothing to read for that item.
  if (ts_node_named_child_count(child) == 0) return std::nullopt;
  return ts_node_named_child(child, 0);
}

// The visitor's return value is ignored and the loop can't be stopped early: a return inside a
// visitor only skips to the next child.
template <typename Visit>
void for_each_named_child(TSNode node, Visit&& visit) {
  std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) visit(ts_node_named_child(node, i));
}

// Gives a scalar's text, or a sequence's scalars joined by commas: args: [run, fast] becomes
// "run,fast". An empty result means no fact, which is what a mapping or a list of mappings gives.
std::string fact_value(std::string_view text, TSNode value) {
  TSNode node = yaml_unwrap_node(value);
  if (node_has_kind(node, "flow_sequence") || node_has_kind(node, "block_sequence")) {
    std::vector<std::string> items;
    for_each_named_child(node, [&](TSNode child) {
      auto entry = sequence_entry(child);
      if (!entry) return;
      TSNode item = yaml_unwrap_node(*entry);
      if (is_mapping(item)) return;
      std::string item_text = yaml_scalar_text(text, item);
      if (!item_text.empty()) items.push_back(std::move(item_text));
    });
    return fmt::format("{}", fmt::join(items, ","));
  }
  if (is_mapping(node)) return {};
  return yaml_scalar_text(text, node);
}

Symbol manifest_symbol(std::string_view text, TSNode document, TSNode mapping, const std::string& api_version,
                       const std::string& kind) {
  std::optional<std::string> name;
  std::string ns;
  if (auto metadata = yaml_mapping_value(text, mapping, "metadata")) {
    if (auto meta = yaml_document_mapping(*metadata)) {
      // The first non-empty value wins, so generateName is used when name is absent or is just a
      // pair of quotes.
      for (std::string_view key : {"name", "generateName"}) {
        if (auto value = yaml_mapping_value(text, *meta, key)) {
          std::string value_text = yaml_scalar_text(text, *value);
          if (!value_text.empty()) {
            name = std::move(value_text);
            break;
          }
        }
      }
      if (auto value = yaml_mapping_value(text, *meta, "namespace")) ns = yaml_scalar_text(text, *value);
    }
  }
  std::vector<std::string> facts;
  // The order sets the priority under the shared limit: plain facts go first, and the env and
  // templates lists get only the places left. With 24 plain facts neither list is added.
  collect_manifest_facts(text, mapping, facts);
  collect_manifest_name_list(text, mapping, "env", "env", facts);
  collect_manifest_name_list(text, mapping, "templates", "templates", facts);

  Symbol symbol;
  // Namespace prod, kind Deployment and name web give "prod/Deployment/web", or "Deployment/web"
  // without the namespace. Without a name the symbol is just "Deployment", and a namespace then
  // shows only in the signature.
  if (name && !ns.empty()) {
    symbol.name = fmt::format("{}/{}/{}", ns, kind, *name);
  } else if (name) {
    symbol.name = fmt::format("{}/{}", kind, *name);
  } else {
    symbol.name = kind;
  }
  std::string signature = fmt::format("apiVersion={} kind={}", api_version, kind);
  if (!ns.empty()) signature += fmt::format(" namespace={}", ns);
  if (name) signature += fmt::format(" name={}", *name);
  if (!facts.empty()) signature += fmt::format(" {}", fmt::join(facts, " "));
  symbol.kind = SymbolKind::Class;
  symbol.range = node_range(document);
  symbol.signature = to_symbol_text(signature);
  symbol.exported = true;
  return symbol;
}

}  // namespace

std::vector<Symbol> json_top_level_keys(std::string_view text, TSNode root) {
  std::vector<Symbol> out;
  // JSONC files may open with comments: the document's value is its first other named child.
  std::optional<TSNode> value;
  for_each_named_child(root, [&](TSNode child) {
    // The test on value keeps the first match, since the walk goes on over the remaining children.
    if (!value && !node_has_kind(child, "comment")) value = child;
  });
  // A document whose value is an array or a scalar has no keys and so yields no symbols.
  if (!value || !node_has_kind(*value, "object")) return out;
  for_each_named_child(*value, [&](TSNode pair) {
    if (!node_has_kind(pair, "pair")) return;
    auto key = field(pair, "key");
    if (!key) return;
    std::string name = strip_all(node_text(*key, text), '"');
    if (!name.empty()) out.push_back(key_symbol(to_symbol_text(name), pair));
  });
  return out;
}

std::optional<TSNode> yaml_document_mapping(TSNode node) {
  for (;;) {
    if (is_mapping(node)) return node;
    // Each turn goes one level down, for example document, block_node, block_mapping. A sequence
    // or scalar ends the descent without a result.
    if (!node_has_kind(node, "document") && !is_wrapper(node)) return std::nullopt;
    auto content = wrapped_content(node);
    if (!content) return std::nullopt;
    node = *content;
  }
}

TSNode yaml_unwrap_node(TSNode node) {
  while (is_wrapper(node)) {
    auto content = wrapped_content(node);
    if (!content) break;
    node = *content;
  }
  return node;
}

std::optional<TSNode> yaml_mapping_value(std::string_view text, TSNode mapping, std::string_view key) {
  std::uint32_t count = ts_node_named_child_count(mapping);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode pair = ts_node_named_child(mapping, i);
    if (!is_pair(pair)) continue;
    auto pair_key = field(pair, "key");
    // Both sides are compared without quotes, so "kind" in quotes matches too. With duplicate keys
    // the first pair decides, even if it has no value.
    if (!pair_key || yaml_scalar_text(text, *pair_key) != key) continue;
    return field(pair, "value");
  }
  return std::nullopt;
}

std::string yaml_scalar_text(std::string_view text, TSNode node) {
  std::string_view s = text::trim_whitespace(node_text(node, text));
  // The order matters for nested quotes: double quotes around single ones are both removed, but
  // single quotes around double ones leave the double ones in place.
  return to_symbol_text(strip_all(strip_all(s, '"'), '\''));
}

std::vector<Symbol> yaml_document_symbols(std::string_view text, TSNode root) {
  std::vector<Symbol> out;
  for_each_named_child(root, [&](TSNode document) {
    if (!node_has_kind(document, "document")) return;
    auto mapping = yaml_document_mapping(document);
    if (!mapping) return;
    auto api_version = yaml_mapping_value(text, *mapping, "apiVersion");
    auto kind = yaml_mapping_value(text, *mapping, "kind");
    // Both keys must be there with non-empty text; otherwise the document falls through to one
    // symbol per key. The return below ends only this document, and the walk goes on with the
    // next.
    if (api_version && kind) {
      std::string api_text = yaml_scalar_text(text, *api_version);
      std::string kind_text = yaml_scalar_text(text, *kind);
      if (!api_text.empty() && !kind_text.empty()) {
        out.push_back(manifest_symbol(text, document, *mapping, api_text, kind_text));
        return;
      }
    }
    for_each_named_child(*mapping, [&](TSNode pair) {
      if (!is_pair(pair)) return;
      auto key = field(pair, "key");
      if (!key) return;
      std::string name = yaml_scalar_text(text, *key);
      if (!name.empty()) out.push_back(key_symbol(std::move(name), pair));
    });
  });
  return out;
}

// Makes two passes per node: first the node's own pairs, then a descent into each child. Facts of
// a mapping therefore come before those nested deeper, and are the last to be lost when the list
// fills up.
void collect_manifest_facts(std::string_view text, TSNode node, std::vector<std::string>& facts) {
  if (facts.size() >= kMaxFacts) return;
  for_each_named_child(node, [&](TSNode child) {
    if (!is_pair(child)) return;
    auto key = field(child, "key");
    auto value = field(child, "value");
    if (!key || !value) return;
    std::string key_text = yaml_scalar_text(text, *key);
    if (std::find(std::begin(kFactKeys), std::end(kFactKeys), key_text) == std::end(kFactKeys)) return;
    std::string value_text = fact_value(text, *value);
    // The size is tested again here because one mapping can hold more matching pairs than there
    // are places left.
    if (!value_text.empty() && facts.size() < kMaxFacts) facts.push_back(fmt::format("{}={}", key_text, value_text));
  });
  for_each_named_child(node, [&](TSNode child) { collect_manifest_facts(text, child, facts); });
}

// Each matching pair adds its own fact, so two containers with an env list give two env facts.
// Items named A and B become "env=A,B"; items without a name are skipped.
void collect_manifest_name_list(std::string_view text, TSNode node, std::string_view key, std::string_view label,
                                std::vector<std::string>& facts) {
  for_each_named_child(node, [&](TSNode child) {
    if (!is_pair(child)) return;
    auto pair_key = field(child, "key");
    auto value = field(child, "value");
    if (!pair_key || !value || yaml_scalar_text(text, *pair_key) != key) return;
    std::vector<std::string> names;
    // If the value is a mapping and not a list, its children are pairs, which
    // yaml_document_mapping rejects, so no names are collected.
    for_each_named_child(yaml_unwrap_node(*value), [&](TSNode item) {
      auto entry = sequence_entry(item);
      if (!entry) return;
      auto mapping = yaml_document_mapping(*entry);
      if (!mapping) return;
      auto name = yaml_mapping_value(text, *mapping, "name");
      if (!name) return;
      std::string name_text = yaml_scalar_text(text, *name);
      if (!name_text.empty() && names.size() < kMaxNames) names.push_back(std::move(name_text));
    });
    if (!names.empty() && facts.size() < kMaxFacts) facts.push_back(fmt::format("{}={}", label, fmt::join(names, ",")));
  });
  for_each_named_child(node, [&](TSNode child) { collect_manifest_name_list(text, child, key, label, facts); });
}

}  // namespace qor::parser
