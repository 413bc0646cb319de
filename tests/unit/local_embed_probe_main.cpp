// A second process for the local embedding tests, which need a process where the runtime library
// was never loaded: `check` prints "ok" or the runtime check's error; `embed TEXT` builds the
// embedder, embeds the text, prints the vector's length and returns from main, so the test sees
// that a process that used the runtime ends cleanly.
#include <cstdio>
#include <string>

#include "local_embed/embedder.h"
#include "local_embed/runtime_check.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check") {
    auto r = qor::local_embed::check_runtime();
    std::fputs(r ? "ok" : r.error().c_str(), stdout);
    return 0;
  }
  if (mode == "embed" && argc > 2) {
    auto e = qor::local_embed::LocalEmbedder::create("all-MiniLM-L6-v2");
    if (!e) {
      std::fputs(e.error().c_str(), stdout);
      return 1;
    }
    auto v = e->embed({argv[2]});
    if (!v) {
      std::fputs(v.error().c_str(), stdout);
      return 1;
    }
    std::printf("%zu", v->at(0).size());
    return 0;
  }
  return 2;
}
