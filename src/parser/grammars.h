// The entry points of the 27 tree-sitter grammars compiled into qor_grammars (deps/CMakeLists.txt).
// Each returns a static, immutable TSLanguage that any number of parsers on any thread may share.
// Package pins and versions: deps/package.json.
#pragma once

#include <tree_sitter/api.h>

extern "C" {
const TSLanguage *tree_sitter_bash(void);
const TSLanguage *tree_sitter_c(void);
const TSLanguage *tree_sitter_c_sharp(void);
const TSLanguage *tree_sitter_cpp(void);
const TSLanguage *tree_sitter_go(void);
const TSLanguage *tree_sitter_html(void);
const TSLanguage *tree_sitter_java(void);
const TSLanguage *tree_sitter_javascript(void);
const TSLanguage *tree_sitter_json(void);
const TSLanguage *tree_sitter_kotlin(void);
const TSLanguage *tree_sitter_lua(void);
const TSLanguage *tree_sitter_markdown(void);  // block grammar only
const TSLanguage *tree_sitter_perl(void);
const TSLanguage *tree_sitter_php(void);       // PHP embedded in HTML, opens with <?php
const TSLanguage *tree_sitter_php_only(void);  // bare PHP code, no <?php
const TSLanguage *tree_sitter_python(void);
const TSLanguage *tree_sitter_ruby(void);
const TSLanguage *tree_sitter_rust(void);
const TSLanguage *tree_sitter_scala(void);
const TSLanguage *tree_sitter_scss(void);
const TSLanguage *tree_sitter_solidity(void);
const TSLanguage *tree_sitter_swift(void);
const TSLanguage *tree_sitter_tsx(void);
const TSLanguage *tree_sitter_typescript(void);
const TSLanguage *tree_sitter_vue(void);
const TSLanguage *tree_sitter_yaml(void);
const TSLanguage *tree_sitter_zig(void);
}
