/*
 * Keeps the calling thread's two tags and builds the log prefix from the one in force.
 */
#include "support/log_ctx.h"

namespace qor::log_ctx {
namespace {
thread_local Tag t_thread_tag;
thread_local Tag t_request_tag;

const Tag& line_tag() { return t_request_tag ? t_request_tag : t_thread_tag; }
}  // namespace

std::string session_prefix() {
  const Tag& tag = line_tag();
  if (!tag) return {};
  // A tag that already has the "ses_" start is not given a second: "abc" and "ses_abc" both print
  // "[ses_abc] ".
  if (tag->rfind("ses_", 0) == 0) return "[" + *tag + "] ";
  return "[ses_" + *tag + "] ";
}

Tag current_session() { return t_request_tag; }

Tag line_session() { return line_tag(); }

void set_session(const Tag& tag) {
  if (tag) t_thread_tag = tag;
  t_request_tag = tag;
}

void set_request_session(const Tag& tag) { t_request_tag = tag; }

}  // namespace qor::log_ctx
