// The shared rules over import statements: the name and local binding of one specifier, the order
// of specifiers, whether an import is already present, and where a new import line goes.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imports/mod/model.h"

namespace qor::imports {

// The imported name and the local binding of a specifier text ("type Foo as Bar": "Foo", "Bar";
// "Foo": "Foo", "Foo"). Both are slices of the argument. " as " is matched literally.
std::string_view specifier_name(std::string_view specifier);
std::string_view specifier_alias(std::string_view specifier);

// Byte order of the names, then of the whole texts: "B" < "a", and "type a" sorts beside "a".
std::strong_ordering compare_specifiers(std::string_view a, std::string_view b);
// Stable sort of specifier copies in that order.
void sort_specifiers(std::vector<std::string>& specifiers);

// Whether a statement in `imports` already provides the requested import (same module byte for
// byte; a bare request is met only by a bare or side-effect statement; kinds must agree unless the
// statement is a side-effect import; every requested name must be some specifier's name or alias).
bool import_already_present(std::span<const ImportStatement> imports, std::string_view module,
                            std::span<const std::string> names, std::optional<std::string_view> default_import,
                            std::optional<std::string_view> namespace_, bool type_only);

// Where an import of `module` in `group` goes: in its group in module order (a type-only import
// right after the value import of the same module), else after the last lower group or before the
// first higher one, set apart by blank lines.
InsertPosition find_insert_offset(std::string_view source, std::span<const ImportStatement> imports,
                                  ImportGroup group, std::string_view module, bool type_only);

}  // namespace qor::imports
