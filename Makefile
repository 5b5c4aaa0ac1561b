# Two commands do all the set-up on a fresh machine: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

.PHONY: deps configure build release test clang-check demo asan tsan fuzz clean

deps:
	@bash scripts/install-deps

configure: deps
	@echo "make: configuring the build in $(BUILD_DIR) (cmake)"
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

# The first build compiles about 490 files (some 10 minutes on 8 cores, over
# half an hour on 2); later ones only what changed.
build: configure
	@echo "make: building everything in $(BUILD_DIR) on $(JOBS) jobs; the first build takes many minutes, later ones only rebuild what changed"
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The optimised program (Release, without the tests) that `install` should
# copy for the service: build-release/src/agent/quarnel-agent, with the desktop's
# module beside it. The default build is unoptimised and several times
# larger. Warnings stay warnings here, whatever CI says: g++ 12 at -O3 warns
# falsely of overlapping copies in std::string's concatenation (-Wrestrict).
release: deps
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQN_BUILD_TESTS=OFF -DQN_WERROR=OFF \
	  $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-release -j $(JOBS) --target quarnel-agent

# Every test, every label (unit, browser, e2e).
test: build
	@echo "make: running the tests (ctest, $(JOBS) at a time); the browser and desktop tests take several minutes"
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# clang 14 (the sanitizer and fuzz builds) must accept every source and test:
# a syntax-only pass over the compile database of $(BUILD_DIR), no build.
clang-check: configure
	@python3 scripts/clang-check $(BUILD_DIR) -j $(JOBS)

# Installs what is missing, builds the agent and runs the example journey
# against the example site on 127.0.0.1 (scripts/demo).
demo:
	@bash scripts/demo $(BUILD_DIR)

# AddressSanitizer + UndefinedBehaviorSanitizer build and test run (clang).
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
	  -DQN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# ThreadSanitizer build and test run (clang). Every program of the build
# carries the suppressions of tests/tsan.supp.
tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
	  -DQN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# libFuzzer targets (clang), built into build-fuzz/fuzz/fuzz_<name>.
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
	  -DQN_FUZZ=ON -DQN_SANITIZE=address,undefined -DQN_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz
