// The options each sanitizer runtime starts with, compiled into every program
// of a sanitizer build, so that a test run by hand reports as one run by
// CTest. A *SAN_OPTIONS variable of the environment still adds to them and
// overrides them (the sandboxed entries add where the reports go).
extern "C" {

// Use after return and the order of initialisation are off by default;
// string checks read what the C library would read.
const char* __asan_default_options() {
  return "detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1";
}

// A report names its place only; the stack says how it was reached.
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

// A lock-order report shows where each of the two locks was taken.
const char* __tsan_default_options() { return "second_deadlock_stack=1"; }

}  // extern "C"
