# The two commands a newcomer needs: `make run` and `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=

.PHONY: all bootstrap web build run test bench fuzz clean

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
	npm run deps --workspace web
	ctest --test-dir $(BUILD_DIR) --output-on-failure --timeout 600

bench: build
	bench/run all

# The message handler, the layout commands and the frame decoder under libFuzzer, a minute each.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DZEL_FUZZ=ON -DZEL_FUZZ_SECONDS=$(FUZZ_SECONDS) "-DZEL_COMPONENTS=common;zel"
	cmake --build build-fuzz --target korvel_fuzz session_meta_fuzz frame_decode_fuzz
	mkdir -p build-fuzz/session_meta_corpus
	build-fuzz/bin/session_meta_fuzz -max_total_time=$(FUZZ_SECONDS) build-fuzz/session_meta_corpus
	mkdir -p build-fuzz/frame_decode_corpus
	build-fuzz/bin/frame_decode_fuzz -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=512 build-fuzz/frame_decode_corpus

clean:
	rm -rf $(BUILD_DIR) web/dist
