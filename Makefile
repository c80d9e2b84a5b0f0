# The two commands of the README: `make demo` and `make test`. Both install what is missing first.
BUILD    ?= build
SANITIZE ?= OFF
CMAKE_FLAGS ?=
# Tests at once: the end-to-end programs mostly wait on the paced air, so twice the cores keeps them busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

.PHONY: all setup configure build test demo asan tsan fuzz lint bench deb format clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DKESTLE_SANITIZE=$(SANITIZE) $(CMAKE_FLAGS) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(TEST_JOBS) --timeout 600

demo: build
	@scripts/demo.sh $(BUILD)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@$(MAKE) test BUILD=build-asan SANITIZE=ON

# The same tests under ThreadSanitizer.
tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DKESTLE_TSAN=ON

# Coverage-guided fuzzing of every fuzz target with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer, FUZZ_SECONDS each, FUZZ_JOBS targets at a time (figures in
# tests/fuzz/README.md). FUZZ_TARGETS names some of them (without fuzz_) to run only those.
FUZZ_SECONDS ?= 300
FUZZ_JOBS ?= 4
FUZZ_TARGETS ?=
fuzz: setup
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DKESTLE_FUZZ=ON >/dev/null
	@ninja -C build-fuzz $$(ninja -C build-fuzz -t targets all | grep -o '^fuzz_[a-z0-9_]*' | sort -u)
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# Compiles the programs' own code (not the tests, lwIP or cpp-httplib) with clang's thread-safety
# analysis, warnings as errors: a member touched without the mutex it is GUARDED_BY fails the build
# (internal/base/mutex.h). The tests' own fixtures hold plain mutexes, so compiling them adds time only.
# Through ccache when it is installed: a run that finds its objects cached takes seconds.
LINT_CCACHE = $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
lint: setup
	@CC=clang-16 CXX=clang++-16 cmake -S . -B build-lint -G Ninja -DKESTLE_LINT=ON $(LINT_CCACHE) $(CMAKE_FLAGS) >/dev/null
	@ninja -C build-lint $$(ninja -C build-lint -t targets all | grep -o '^[^ :]*\.o' | grep -E '^(internal|cmd|src|tools)/' | grep -v -e third_party -e httplib)

bench: build
	@scripts/bench.sh $(BUILD)

# Debian packages of the three programs and the simulator in build-deb/, checked by lintian
# (scripts/deb-install-check.sh installs and removes them on an overlay of this machine).
deb: setup
	@scripts/deb.sh

# Rewrites every C++ file in the tree's style (.clang-format); the `format` test checks it.
format:
	@cmake -DSOURCE=. -DCLANG_FORMAT=$$(command -v clang-format-14 || command -v clang-format) -DFIX=ON -P cmake/format_check.cmake

clean:
	rm -rf build build-asan build-tsan build-fuzz build-lint build-deb
