// Where this checkout and its build keep what the unit tests run or read. Only test_paths.cpp is
// compiled with these paths: as options on every test file they made each file miss the compiler
// cache in a clone in another folder, which is where CI builds.
#pragma once

namespace qor::test {

const char* fixtures_dir();          // tests/fixtures
const char* unit_test_dir();         // tests/unit
const char* local_embed_test_dir();  // tests/unit/local_embed
const char* embedding_test_dir();    // tests/unit/embedding
const char* tools_node_modules();    // tools/node_modules
const char* lock_holder();           // the lock-holding helper program
const char* local_embed_probe();     // the local embedding probe program
const char* ort_library();           // the ONNX Runtime library beside qor

}  // namespace qor::test
