# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build

.PHONY: run test build deps clean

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

clean:
	rm -rf $(BUILD_DIR)
