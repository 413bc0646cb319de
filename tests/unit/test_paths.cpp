/*
 * Turns path macros that the build defines into functions returning string literals, so the
 * pointers stay valid for the whole run and callers need no macros.
 */
#include "test_paths.h"

namespace qor::test {

const char* fixtures_dir() { return QOR_TEST_FIXTURES; }
const char* unit_test_dir() { return QOR_UNIT_TEST_DIR; }
// The two literals join at compile time, so the macro must expand to a string literal.
const char* local_embed_test_dir() { return QOR_UNIT_TEST_DIR "/local_embed"; }
const char* embedding_test_dir() { return QOR_UNIT_TEST_DIR "/embedding"; }
const char* tools_node_modules() { return QOR_TOOLS_NODE_MODULES; }
const char* lock_holder() { return QOR_LOCK_HOLDER; }
const char* local_embed_probe() { return QOR_LOCAL_EMBED_PROBE; }
const char* ort_library() { return QOR_ORT_LIBRARY; }

}  // namespace qor::test
