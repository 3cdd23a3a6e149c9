# The two commands of the README. Both install what is missing first: `run`
# what the panel needs on the host it manages, `test` the test bench too.
# One build folder serves both; each passes CORVATEL_TESTS, so the folder
# follows the last command.
BUILD_DIR ?= build

.PHONY: run test build deps deps-run clean asan tsan fuzz

deps-run:
	./scripts/install-deps.sh run

deps:
	./scripts/install-deps.sh test

# The panel alone: its binary and the console's files compiled into it.
run: deps-run
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCORVATEL_TESTS=OFF
	cmake --build $(BUILD_DIR) --target corvatel
	$(BUILD_DIR)/corvatel

# CTest slots: an entry that keeps a core busy takes two, one that mostly
# waits for daemons takes one (cmake/test_schedule.cmake). Two cores get six
# slots, as in the measured run; each further core adds one. The count grows
# slower than the cores: the sandboxes' kernel work (links, netfilter)
# contends for the kernel's global locks, and on eight cores 24 slots ran
# every entry minutes late while 18 brought one to 440 s of its 600 s
# time-out.
# The benchmark programs are built with the rest, in one schedule, so that
# their compiles fill the gaps the test executables' links leave.
build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCORVATEL_TESTS=ON
	cmake --build $(BUILD_DIR) --target all bench_programs

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -j $$(( $$(nproc) + 4 ))

# Sanitizer builds, each in a directory of its own (cmake/sanitizers.cmake).
# `make test` runs the listener's own tests under both sanitizers already,
# against panels whose listener alone is instrumented
# (cmake/sanitized_listener.cmake); these builds instrument everything.
# `make asan` runs the unit, host and HTTP suites and the API document's
# check under AddressSanitizer and UndefinedBehaviorSanitizer. `make tsan`
# runs under ThreadSanitizer the tests whose threads share a store: the unit
# suite (its concurrency tests start the writers themselves), the firewall
# rebuilds run side by side, the panel's start, and the HTTP files that send
# the panel requests side by side or run its background tasks under
# requests. SANITIZER_JOBS bounds the build and the entries run at once.
SANITIZER_JOBS ?= $(shell nproc)
TSAN_SANDBOXED = ^(host/(firewall/firewall|startup)/|http/(accounts_api|backups_api|clients_api|integrity_api|login|networks_api|otl_api|transport)(/|$$))

asan: deps
	cmake -S . -B build-asan -G Ninja -DCORVATEL_SANITIZE=address
	cmake --build build-asan --parallel $(SANITIZER_JOBS)
	ctest --test-dir build-asan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -E '^browser/'

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCORVATEL_SANITIZE=thread
	cmake --build build-tsan --parallel $(SANITIZER_JOBS)
	ctest --test-dir build-tsan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -E '^(browser/|openapi|host/|http/)'
	ctest --test-dir build-tsan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -R '$(TSAN_SANDBOXED)'

# Every fuzz target of tests/fuzz, built by clang with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer in its own folder, then run for FUZZ_SECONDS
# each, FUZZ_JOBS at a time (tests/fuzz/run-fuzz.sh; FUZZ_TARGETS picks some
# by stem). A finding stops with its input under build-fuzz/fuzz/findings/.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
FUZZ_TARGETS ?=

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCORVATEL_FUZZ=ON
	ASAN_OPTIONS=detect_leaks=0 cmake --build $(FUZZ_BUILD_DIR) --target fuzz_targets -j 4
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) ./tests/fuzz/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan $(FUZZ_BUILD_DIR)
