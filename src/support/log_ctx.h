// Per-thread session tags for log lines. Several agent sessions share one bridge, so every line
// logged on behalf of a session carries "[ses_…] " before its message.
//
// Each thread has two slots: the thread tag (set only by set_session with a present tag) and the
// request-scoped tag (set by set_session, replaced by set_request_session). The prefix uses the
// request-scoped tag first, then the thread tag. Thread-local: no locking.
#pragma once

#include <optional>
#include <string>

namespace qor::log_ctx {

using Tag = std::optional<std::string>;

std::string session_prefix();
// The request-scoped tag.
Tag current_session();
// The tag session_prefix() prints now: the request-scoped one, else the thread's. Work handed to
// another thread adopts it so that its lines read as they would have on this one.
Tag line_session();
void set_session(const Tag& tag);
void set_request_session(const Tag& tag);

// Adopts a session for a background thread's run and puts the thread's previous request tag back
// however the run ends.
class SessionScope {
 public:
  explicit SessionScope(const Tag& tag) : previous_(current_session()) { set_session(tag); }
  ~SessionScope() { set_request_session(previous_); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;

 private:
  Tag previous_;
};

}  // namespace qor::log_ctx
