/*
 * Turns the import nodes directly under the root of a Python tree into ImportStatement records,
 * and prints single import lines. Each node goes by its kind to one of two parsers, which give
 * nothing when they find no module; the group is set afterwards from the module path. Parts that a
 * parser sees but cannot store clear `fully_recorded`, so the statement stays in the block but is
 * marked as unfit for reprinting.
 */
#include "imports/mod/python.h"

#include <algorithm>
#include <array>

#include "imports/mod/nodes.h"

namespace qor::imports {
namespace {

// Top-level modules of the standard library, compared byte for byte.
constexpr std::array<std::string_view, 188> kPythonStdlibModules = {
    "__future__", "_thread", "abc", "aifc", "argparse", "array", "ast", "asynchat", "asyncio", "asyncore",
    "atexit", "audioop", "base64", "bdb", "binascii", "bisect", "builtins", "bz2", "calendar", "cgi",
    "cgitb", "chunk", "cmath", "cmd", "code", "codecs", "codeop", "collections", "colorsys", "compileall",
    "concurrent", "configparser", "contextlib", "contextvars", "copy", "copyreg", "cProfile", "crypt", "csv",
    "ctypes", "curses", "dataclasses", "datetime", "dbm", "decimal", "difflib", "dis", "distutils", "doctest",
    "email", "encodings", "enum", "errno", "faulthandler", "fcntl", "filecmp", "fileinput", "fnmatch",
    "fractions", "ftplib", "functools", "gc", "getopt", "getpass", "gettext", "glob", "grp", "gzip",
    "hashlib", "heapq", "hmac", "html", "http", "idlelib", "imaplib", "imghdr", "importlib", "inspect", "io",
    "ipaddress", "itertools", "json", "keyword", "lib2to3", "linecache", "locale", "logging", "lzma",
    "mailbox", "mailcap", "marshal", "math", "mimetypes", "mmap", "modulefinder", "multiprocessing", "netrc",
    "numbers", "operator", "optparse", "os", "pathlib", "pdb", "pickle", "pickletools", "pipes", "pkgutil",
    "platform", "plistlib", "poplib", "posixpath", "pprint", "profile", "pstats", "pty", "pwd", "py_compile",
    "pyclbr", "pydoc", "queue", "quopri", "random", "re", "readline", "reprlib", "resource", "rlcompleter",
    "runpy", "sched", "secrets", "select", "selectors", "shelve", "shlex", "shutil", "signal", "site",
    "smtplib", "sndhdr", "socket", "socketserver", "sqlite3", "ssl", "stat", "statistics", "string",
    "stringprep", "struct", "subprocess", "symtable", "sys", "sysconfig", "syslog", "tabnanny", "tarfile",
    "tempfile", "termios", "textwrap", "threading", "time", "timeit", "tkinter", "token", "tokenize",
    "tomllib", "trace", "traceback", "tracemalloc", "tty", "turtle", "types", "typing", "unicodedata",
    "unittest", "urllib", "uuid", "venv", "warnings", "wave", "weakref", "webbrowser", "wsgiref", "xml",
    "xmlrpc", "zipapp", "zipfile", "zipimport", "zlib",
};

// Compares whole names, so the caller must first cut a dotted path to its first segment. The
// declared array size has to equal the number of entries: spare slots would be empty views and
// would match an empty segment.
bool is_stdlib_module(std::string_view first_segment) {
  return std::find(kPythonStdlibModules.begin(), kPythonStdlibModules.end(), first_segment) !=
         kPythonStdlibModules.end();
}

ImportStatement python_statement(std::string_view source, TSNode node) {
  ImportStatement st;
  st.byte_range = nodes::range(node);
  st.raw_text = std::string(nodes::text(source, node));
  return st;
}

// `import a.b`: the first dotted name alone. Further modules and aliased modules are not recorded.
std::optional<ImportStatement> parse_import_statement(std::string_view source, TSNode node) {
  std::optional<std::string_view> module;
  std::size_t modules = 0;
  // Counts aliased modules as well but keeps only the first plain one: `import os, sys` gives the
  // path `os` and a count of 2, while `import numpy as np` leaves `module` absent and the
  // statement is skipped.
  nodes::for_each_child(node, [&](TSNode child) {
    if (nodes::is(child, "dotted_name")) {
      if (!module) module = nodes::text(source, child);
      ++modules;
    } else if (nodes::is(child, "aliased_import")) {
      ++modules;
    }
  });
  if (!module || module->empty()) return std::nullopt;
  ImportStatement st = python_statement(source, node);
  st.module_path = std::string(*module);
  st.detail.value = ImportDetail::Python{false, {}};
  // A second module or a comment would be lost on a reprint, so either one clears the flag.
  st.fully_recorded = modules == 1 && !nodes::contains_comment(node);
  return st;
}

// `from m import a, b`: aliased members and `*` are not recorded.
std::optional<ImportStatement> parse_from_statement(std::string_view source, TSNode node) {
  std::string module;
  std::vector<std::string> names;
  std::optional<std::uint32_t> import_keyword_at;
  bool unrecorded = false;
  // The keyword's position is found first because dotted names can stand on both sides of it, and
  // only their position tells a module from a member.
  nodes::for_each_child(node, [&](TSNode child) {
    if (nodes::is(child, "import") && !ts_node_is_named(child) && !import_keyword_at)
      import_keyword_at = ts_node_start_byte(child);
  });
  nodes::for_each_child(node, [&](TSNode child) {
    if (nodes::is(child, "relative_import")) {
      module = std::string(nodes::text(source, child));
    } else if (nodes::is(child, "dotted_name")) {
      // In `from os import path`, `os` starts before the keyword and becomes the module, while
      // `path` starts after it and becomes a name. In `from . import x` the relative node has
      // already filled `module`.
      const bool after_keyword = import_keyword_at && *import_keyword_at < ts_node_start_byte(child);
      if (module.empty() && !after_keyword) module = std::string(nodes::text(source, child));
      else names.emplace_back(nodes::text(source, child));
    } else if (nodes::is(child, "aliased_import") || nodes::is(child, "wildcard_import")) {
      unrecorded = true;
    }
  });
  if (module.empty()) return std::nullopt;
  ImportStatement st = python_statement(source, node);
  st.module_path = std::move(module);
  st.names = std::move(names);
  // Copies from `st.names`, because the local `names` has been moved from by now.
  st.detail.value = ImportDetail::Python{true, st.names};
  st.fully_recorded = !unrecorded && !nodes::contains_comment(node);
  return st;
}

}  // namespace

ImportGroup python_group(std::string_view module_path) {
  // The dot must be tested first: `.utils` cut at its first dot leaves an empty segment, which the
  // lookup below would call External.
  if (module_path.starts_with('.')) return ImportGroup::Internal;
  return is_stdlib_module(module_path.substr(0, module_path.find('.'))) ? ImportGroup::Stdlib : ImportGroup::External;
}

ImportBlock parse_python_imports(std::string_view source, const parser::Tree& tree) {
  return nodes::collect_top_level(tree, [&](TSNode child) {
    std::optional<ImportStatement> st;
    if (nodes::is(child, "import_statement")) st = parse_import_statement(source, child);
    else if (nodes::is(child, "import_from_statement")) st = parse_from_statement(source, child);
    if (st) st->group = python_group(st->module_path);
    return st;
  });
}

std::string generate_python_import_line(const ImportSpec& spec) {
  if (spec.names.empty()) return "import " + std::string(spec.module);
  std::vector<std::string> names(spec.names.begin(), spec.names.end());
  // Sorts a copy, since the spec only borrows the caller's names. Byte order puts capitals first:
  // `b`, `A`, `a` prints as `A, a, b`.
  std::stable_sort(names.begin(), names.end());
  return "from " + std::string(spec.module) + " import " + nodes::join(names, ", ");
}

}  // namespace qor::imports
