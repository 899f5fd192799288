#pragma once
// The stand-ins a native CLI lays in its working folder for its own sandbox (empty files and folders it
// mounts over), and their removal once the CLI is gone: which of the names were absent is recorded under
// <data>/run before the CLI starts, so that only those, and only while still empty, are removed after the
// turn or, when the daemon was killed first, at the next start.

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

// `name` inside the working folder's sub-folder `folder`, or directly in the working folder when `folder`
// is empty. Both are single names, never paths.
struct PlaceholderName {
  std::string folder;
  std::string name;
};

// What a CLI may leave in its working folder.
struct CliPlaceholders {
  // Guarded names: removed afterwards only when absent before the CLI started.
  std::vector<PlaceholderName> names;
  // Entries whose name starts with `name` inside the sub-folder `folder`: the CLI's own scratch mount
  // targets, removed afterwards whatever was there before, and only while they hold nothing of note.
  std::vector<PlaceholderName> prefixed;
};

// Records which of the names are absent from the folder (all of a sub-folder's when the sub-folder is
// absent), and the prefixes to sweep; answers the record's path. The caller removes what is left with
// remove_recorded_placeholders.
Result<std::string> record_absent_placeholders(const std::string& key, const std::string& folder,
                                               const CliPlaceholders& placeholders);
// Removes each recorded name that is still an empty regular file or an empty folder, and each prefixed
// entry that is a regular file of a few bytes or a folder holding only such files and folders. Every step
// goes through descriptors opened without following a link: a sub-folder that is a link, or anything
// else that is not a real folder, is left alone with all it holds. Then removes the record itself.
void remove_recorded_placeholders(const std::string& record_path);
// Start-up, once no child of an earlier daemon is left: remove_recorded_placeholders for every record.
void sweep_placeholder_records();

}  // namespace quorvane
