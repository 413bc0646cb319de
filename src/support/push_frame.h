// PushFrame: an unsolicited line on standard output, already serialised by the module that
// declares its kind. Each kind writes "type" first and then its keys in a fixed order
// (json_writer.h); the kinds live with their producers (the status notifier, the configure
// warnings probe, the background tasks), so a new kind never edits this file. Support only
// carries frames to the one writer (stdout_writer.h).
#pragma once

#include <string>

namespace qor::bridge {

struct PushFrame {
  std::string line;  // one compact JSON object, without the line feed
};

}  // namespace qor::bridge
