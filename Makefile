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

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600 -j $$(nproc)

clean:
	rm -rf $(BUILD_DIR)
