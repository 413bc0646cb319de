// Go's liveness by names. A Go package's unexported names are visible only inside its directory,
// so a function or method of it that no file of the directory names is unused, whatever the call
// graph resolved. The per-file step reads a file's candidates and the names it reads; the
// aggregate joins the names by directory.
//
// Candidates: unexported functions and methods; in package main, exported functions too (nothing
// imports a main package; exported methods may still satisfy an interface such as fmt.Stringer).
// Never candidates: an exported name of any other package (its API), main and init, names with a
// leading underscore (hooks other modules reach by linkname), and in _test.go files the Test,
// Benchmark, Example and Fuzz functions the test runner calls. A name counts as read when the
// package's code names it, a string literal holds it as a word (reflection, tables of names), or
// a cgo export or linkname directive names it; a linkname target ("path/pkg.name") counts in
// every package.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "inspect/categories/dead_code/records.h"

namespace qor::inspect::scanners::dead_code {

struct GoNames {
  std::vector<ExportContribution> candidates;  // "Recv.method" for a method; its declaration's line
  // Every identifier the file writes outside the names of its function and method declarations,
  // the words of its string literals, and the words of its //export and //go:linkname directives.
  std::set<std::string> read_names;
};

// `file_name` is the file's last path component (for the _test.go rule).
GoNames read_go_names(TSNode root, std::string_view source, std::string_view file_name);

// The directory part of a display path ("" for a file at the root): Go's package boundary.
std::string_view package_dir(std::string_view display);

// The name a read name makes live in every package: the last piece of a qualified linkname
// target ("go/types.hook" gives "hook"); none for a plain name.
std::optional<std::string_view> project_wide_name(std::string_view read_name);

}  // namespace qor::inspect::scanners::dead_code
