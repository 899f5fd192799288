#pragma once
// Named threads: Linux keeps at most 15 bytes of a thread's name.

#include <string>
#include <string_view>
#include <thread>

namespace quorvane {

// The name as the system keeps it: cut to 15 bytes.
std::string thread_name(std::string_view name);
void set_thread_name(std::thread& thread, std::string_view name);
void set_current_thread_name(std::string_view name);

}  // namespace quorvane
