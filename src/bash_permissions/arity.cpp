/*
 * Finds the leading words that name what a command does and turns them into a permission request.
 * command_prefix() joins ever shorter runs of leading words and looks each up with arity_of(), a
 * bisection over one constant table; the arity found says how many words to keep.
 * add_command_request() pairs the full command line with the pattern built from that prefix and
 * pushes both onto the caller's scan state. The bisection needs the table in byte order, so the
 * order is checked at compile time.
 */
#include "bash_permissions/arity.h"

#include <algorithm>
#include <array>

namespace qor::bash_permissions::arity {
namespace {

// Sorted by key bytes: lookups bisect it.
constexpr std::array<ArityEntry, 136> kTable{{
    {"aws", 3}, {"az", 3}, {"bazel", 2}, {"brew", 2}, {"bun", 2}, {"bun run", 3}, {"bun x", 3},
    {"cargo", 2}, {"cargo add", 3}, {"cargo run", 3}, {"cat", 1}, {"cd", 1}, {"cdk", 2}, {"cf", 2},
    {"chmod", 1}, {"chown", 1}, {"cmake", 2}, {"composer", 2}, {"consul", 2}, {"consul kv", 3},
    {"cp", 1}, {"crictl", 2}, {"deno", 2}, {"deno task", 3}, {"docker", 2}, {"docker builder", 3},
    {"docker compose", 3}, {"docker container", 3}, {"docker image", 3}, {"docker network", 3},
    {"docker volume", 3}, {"doctl", 3}, {"echo", 1}, {"eksctl", 2}, {"eksctl create", 3},
    {"env", 1}, {"export", 1}, {"firebase", 2}, {"flyctl", 2}, {"gcloud", 3}, {"gh", 3}, {"git", 2},
    {"git config", 3}, {"git remote", 3}, {"git stash", 3}, {"go", 2}, {"gradle", 2}, {"grep", 1},
    {"helm", 2}, {"heroku", 2}, {"hugo", 2}, {"ip", 2}, {"ip addr", 3}, {"ip link", 3},
    {"ip netns", 3}, {"ip route", 3}, {"kill", 1}, {"killall", 1}, {"kind", 2}, {"kind create", 3},
    {"kubectl", 2}, {"kubectl kustomize", 3}, {"kubectl rollout", 3}, {"kustomize", 2}, {"ln", 1},
    {"ls", 1}, {"make", 2}, {"mc", 2}, {"mc admin", 3}, {"minikube", 2}, {"mkdir", 1},
    {"mongosh", 2}, {"mv", 1}, {"mvn", 2}, {"mysql", 2}, {"ng", 2}, {"npm", 2}, {"npm exec", 3},
    {"npm init", 3}, {"npm run", 3}, {"npm view", 3}, {"nvm", 2}, {"nx", 2}, {"openssl", 2},
    {"openssl req", 3}, {"openssl x509", 3}, {"pip", 2}, {"pipenv", 2}, {"pnpm", 2},
    {"pnpm dlx", 3}, {"pnpm exec", 3}, {"pnpm run", 3}, {"podman", 2}, {"podman container", 3},
    {"podman image", 3}, {"poetry", 2}, {"ps", 1}, {"psql", 2}, {"pulumi", 2}, {"pulumi stack", 3},
    {"pwd", 1}, {"pyenv", 2}, {"python", 2}, {"rake", 2}, {"rbenv", 2}, {"redis-cli", 2}, {"rm", 1},
    {"rmdir", 1}, {"rustup", 2}, {"serverless", 2}, {"sfdx", 3}, {"skaffold", 2}, {"sleep", 1},
    {"sls", 2}, {"source", 1}, {"sst", 2}, {"swift", 2}, {"systemctl", 2}, {"tail", 1},
    {"terraform", 2}, {"terraform workspace", 3}, {"tmux", 2}, {"touch", 1}, {"turbo", 2},
    {"ufw", 2}, {"unset", 1}, {"vault", 2}, {"vault auth", 3}, {"vault kv", 3}, {"vercel", 2},
    {"volta", 2}, {"which", 1}, {"wp", 2}, {"yarn", 2}, {"yarn dlx", 3}, {"yarn run", 3},
}};

// Compares neighbours with a strict less-than, so a repeated key fails as well as a misplaced one.
// A key sorts before its longer forms: bun, then bun run.
constexpr bool sorted_unique() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (!(kTable[i - 1].key < kTable[i].key)) return false;
  }
  return true;
}
static_assert(sorted_unique(), "the arity table must be sorted by key, each key once");

// Computed from the table so that a longer new key widens the search in command_prefix() by
// itself; at present the longest is terraform workspace, 19 bytes.
constexpr std::size_t longest_key() {
  std::size_t longest = 0;
  for (const ArityEntry& e : kTable) longest = std::max(longest, e.key.size());
  return longest;
}
constexpr std::size_t kLongestKey = longest_key();

}  // namespace

std::span<const ArityEntry> arity_table() { return kTable; }

std::optional<std::uint8_t> arity_of(std::string_view key) {
  const auto* it = std::lower_bound(kTable.begin(), kTable.end(), key,
                                    [](const ArityEntry& e, std::string_view k) { return e.key < k; });
  // The bisection lands on the first key not below the one asked for, so "gi" lands on "git"; only
  // the equality test tells a hit from a neighbour.
  if (it == kTable.end() || it->key != key) return std::nullopt;
  return it->arity;
}

namespace {
std::string join_words(const std::vector<std::string>& words, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}
}  // namespace

std::string command_prefix(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n == 0) return {};
  // Only a run of words no longer than the longest key can be one.
  std::size_t b = 0;
  // Counts one more byte for each joining space: git stash pop adds up to 3, 9 and 13, so b ends
  // at 3. A first word above the limit leaves b at 0 and skips the lookups.
  for (std::size_t len = 0; b < n && (len += words[b].size() + (b ? 1 : 0)) <= kLongestKey;) ++b;
  for (; b >= 1; --b) {
    // The longest run goes first, so git stash (3) wins over git (2) and git stash pop keeps three
    // words, while git status -s falls back to git and keeps two. The minimum covers git alone,
    // which has fewer words than its arity.
    if (const auto arity = arity_of(join_words(words, b))) return join_words(words, std::min<std::size_t>(*arity, n));
  }
  return words.front();
}

void add_command_request(scan::ScanState& state, std::string_view command_text,
                         const std::vector<std::string>& words) {
  const std::string prefix = command_prefix(words);
  // Empty for no words or an empty first word; the pattern would then be a bare " *".
  if (prefix.empty()) return;
  scan::push_request(state, {{std::string(command_text)}, {prefix + " *"}, scan::PermissionKind::Bash});
}

}  // namespace qor::bash_permissions::arity
