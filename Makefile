# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all bootstrap web build run test bench clean

all: build

bootstrap:
	@scripts/bootstrap

web: bootstrap
	npm run build --workspace web

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: web $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

run: build
	scripts/run-desktop $(BUILD_DIR)

test: build
	npm run check --workspace web
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600

bench: build
	bench/run all

clean:
	rm -rf $(BUILD_DIR) web/dist
