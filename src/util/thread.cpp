/*
 * Names threads through pthreads, first cutting each name to 15 bytes because pthread_setname_np
 * refuses a longer one and leaves the old name in place.
 */
#include "util/thread.h"

#include <pthread.h>

namespace quorvane {

std::string thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

void set_thread_name(std::thread& thread, std::string_view name) {
  pthread_setname_np(thread.native_handle(), thread_name(name).c_str());
}

void set_current_thread_name(std::string_view name) { pthread_setname_np(pthread_self(), thread_name(name).c_str()); }

}  // namespace quorvane
