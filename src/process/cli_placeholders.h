#pragma once
// The stand-ins a native CLI lays in its working folder for its own sandbox (empty files and folders it
// mounts over), and their removal once the CLI is gone: which of the names were absent is recorded under
// <data>/run before the CLI starts, so that only those, and only while still empty, are removed after the
// turn or, when the daemon was killed first, at the next start.

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

// Records which of the names are absent from the folder; answers the record's path. The caller removes
// what is left of them with remove_recorded_placeholders.
Result<std::string> record_absent_placeholders(const std::string& key, const std::string& folder,
                                               const std::vector<std::string>& names);
// Removes each recorded name that is still an empty regular file or an empty folder (never a link or
// anything holding data), then the record itself.
void remove_recorded_placeholders(const std::string& record_path);
// Start-up, once no child of an earlier daemon is left: remove_recorded_placeholders for every record.
void sweep_placeholder_records();

}  // namespace quorvane
