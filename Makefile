# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build

.PHONY: run test build deps clean asan tsan

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja
	cmake --build $(BUILD_DIR)

run: build
	$(BUILD_DIR)/corvatel

# One entry more than there are cores: a sandboxed entry spends most of its
# time waiting for the daemons and the panel it started (4 clients API tests
# used 102 s of processor time in 313 s), and the extra entry keeps the cores
# busy meanwhile.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -j $$(( $$(nproc) + 1 ))

# Sanitizer builds, each in a directory of its own (cmake/sanitizers.cmake).
# `make asan` runs the unit, host and HTTP suites and the API document's
# check under AddressSanitizer and UndefinedBehaviorSanitizer. `make tsan`
# runs under ThreadSanitizer the tests whose threads share a store: the unit
# suite (its concurrency tests start the writers themselves), the firewall
# rebuilds run side by side, the panel's start, and the HTTP files that send
# the panel requests side by side or run its background tasks under
# requests. SANITIZER_JOBS bounds the build and the entries run at once.
SANITIZER_JOBS ?= $(shell nproc)
TSAN_SANDBOXED = ^(host/(firewall/firewall|startup)/|http/(accounts_api|clients_api|integrity_api|login|networks_api|otl_api|transport)(/|$$))

asan: deps
	cmake -S . -B build-asan -G Ninja -DCORVATEL_SANITIZE=address
	cmake --build build-asan --parallel $(SANITIZER_JOBS)
	ctest --test-dir build-asan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -E '^browser/'

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCORVATEL_SANITIZE=thread
	cmake --build build-tsan --parallel $(SANITIZER_JOBS)
	ctest --test-dir build-tsan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -E '^(browser/|openapi|host/|http/)'
	ctest --test-dir build-tsan --output-on-failure --timeout 1200 -j $(SANITIZER_JOBS) -R '$(TSAN_SANDBOXED)'

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
