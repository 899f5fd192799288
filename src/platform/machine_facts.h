#pragma once
// What the machine and this process are, read from /proc, /sys and os-release without a child process.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// {cores, cpu, memory_bytes, model, os}, every member text; a fact that cannot be read is empty text.
Json machine_facts();
// Resident set size of this process in KiB (VmRSS of /proc/self/status); 0 when it cannot be read.
int64_t process_rss_kb();

// The bytes an unprivileged writer may still use on the file system holding path (f_bavail of statvfs);
// -1 when it cannot be read.
int64_t available_disk_bytes(const std::string& path);

// The parsers behind them, over the files' texts.
// The first "model name" value of /proc/cpuinfo, trimmed; empty when there is none.
std::string cpuinfo_model_name(std::string_view cpuinfo);
// "MemTotal" of /proc/meminfo in bytes as decimal text; empty when missing or unreadable.
std::string meminfo_total_bytes(std::string_view meminfo);
// VERSION_ID of an os-release file, its quotes removed; empty when missing.
std::string os_release_version_id(std::string_view os_release);
// The KiB figure of the "VmRSS:" line of a /proc/<pid>/status text; 0 when missing or unreadable.
int64_t status_vm_rss_kb(std::string_view status);

}  // namespace quorvane
