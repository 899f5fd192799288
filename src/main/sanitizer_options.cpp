// The sanitizers' defaults for every program of a sanitized build, the children it starts included, whatever
// environment a sandbox leaves them; ASAN_OPTIONS and UBSAN_OPTIONS still override them. Reports go to standard
// error, which the supervisor keeps for each child.

extern "C" {

// Leaks are not looked for: the daemon's detached threads still hold memory when it exits, and the leak
// checker cannot stop the world inside a sandbox.
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=0:halt_on_error=1:check_initialization_order=1:strict_init_order=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}
}
