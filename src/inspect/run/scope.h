// Making an InspectScope (candidates.h) from the paths a request named, and the label its
// scope-bound results are filed under. The whole project is the scope without paths, labelled
// "project"; any other scope is labelled by a hash of its paths, so that two requests naming the
// same places (however they wrote them) share one label.
//
// The label is a key inside this process only: it is never stored nor shown, so the hash need not
// be stable across versions, only cheap and well spread.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "inspect/run/candidates.h"

namespace qor::inspect::manager {

// The label of a non-empty path list: SipHash-1-3 under a zero key over each path's bytes followed
// by 0xFF 0x00 0xFF, as 16 lower-case hexadecimal digits.
std::string scope_label(const std::vector<std::filesystem::path>& paths);

// The scope of `resolved` (paths already checked against the project and canonicalised where they
// exist): each normalised lexically, sorted component by component, repeats dropped. No path, or
// only the root itself, is the whole project.
InspectScope make_scope(const std::filesystem::path& root, std::vector<std::filesystem::path> resolved);

}  // namespace qor::inspect::manager
