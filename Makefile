# Entry points: make demo, make test, make bench.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build deps format format-check test test-asan test-tsan test-memcheck demo bench clean fuzz package

all: build

deps:
	@BUILD_DIR=$(BUILD) scripts/install-deps.sh node

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every test once more under AddressSanitizer and UndefinedBehaviorSanitizer:
# the program and interop tests run build-asan's own drvhost and mbsim. A
# sanitizer's report ends a program with 86, which no test expects; the
# leak check of a program that loads the plug-in needs the TLS interceptor off.
SANITIZER_EXIT = exitcode=86
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0:$(SANITIZER_EXIT) \
	  UBSAN_OPTIONS=print_stacktrace=1:$(SANITIZER_EXIT) \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -E package_install

# The folders whose tests run threads: the value runtime, the log's concurrent
# writers, the link lock, drvIO, the event download and the links' own threads.
TSAN_LABELS ?= morrow|tessel|kit|modbusdriver|soe|physical|host
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVARNEL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L "$(TSAN_LABELS)"

# The interop tests with drvhost under valgrind's memcheck: no leak, no error.
test-memcheck: deps build
	VARNEL_MEMCHECK=1 ctest --test-dir $(BUILD) --output-on-failure -j 4 -L interop

# Layout is clang-format-14's, with the tree's .clang-format.
FORMAT_FILES = git ls-files '*.c' '*.cpp' '*.h'
format:
	@scripts/install-deps.sh format
	$(FORMAT_FILES) | xargs clang-format-14 -i
format-check:
	@scripts/install-deps.sh format
	$(FORMAT_FILES) | xargs clang-format-14 --dry-run --Werror

# Only the two programs and the plug-in: the demo needs no test.
demo: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target demo_programs
	@$(BUILD)/drvhost demo

# The deliverables: the .debs varnelmodbus and varnelmodbus-gateway, their
# -dbgsym .ddebs and the .tar.gz for amd64, armhf and
# mipsel, each in its build folder's packages/.
PACKAGE_ARCHES ?= armhf mipsel
package: deps build
	cd $(BUILD) && cpack
	@scripts/install-deps.sh cross
	@set -e; for a in $(PACKAGE_ARCHES); do \
	  cmake -S . -B build-$$a -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$$a.cmake; \
	  cmake --build build-$$a -j $(JOBS) --target package_programs; \
	  (cd build-$$a && cpack); \
	done
	@ls -1 $(BUILD)/packages/*.deb $(BUILD)/packages/*.ddeb $(BUILD)/packages/*.tar.gz \
	  $(foreach a,$(PACKAGE_ARCHES),build-$(a)/packages/*.deb build-$(a)/packages/*.ddeb build-$(a)/packages/*.tar.gz)

bench: build
	@scripts/install-deps.sh bench
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan

# libFuzzer targets, side by side, each for FUZZ_SECONDS with its seed corpus (clang).
# A crash, leak or sanitizer report leaves build-fuzz/crash-<target>-* and fails.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = answer operations request settings plant set_payload codec write_values plain_address tag_line
fuzz:
	@scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_FUZZ=ON \
	  -DVARNEL_SANITIZE=address,undefined,fuzzer-no-link
	cmake --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	@pids=; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus-$$t; \
	  build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -artifact_prefix=build-fuzz/crash-$$t- build-fuzz/corpus-$$t fuzz/corpus/$$t >build-fuzz/fuzz_$$t.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; \
	echo "fuzzing $(FUZZ_TARGETS) for $(FUZZ_SECONDS) s"; \
	status=0; set -- $$pids; \
	for t in $(FUZZ_TARGETS); do \
	  if wait $$1; then echo "fuzz_$$t: $$(tail -1 build-fuzz/fuzz_$$t.log)"; \
	  else echo "fuzz_$$t FAILED:"; tail -40 build-fuzz/fuzz_$$t.log; status=1; fi; \
	  shift; \
	done; \
	exit $$status

# The 32-bit deliverables: cross builds for ARM (hard float) and little-endian
# MIPS, their unit tests run under qemu-user.
CROSS_LABELS ?= morrow|tessel|kit|protocol|modbusdriver|soe|physical
cross-%:
	@scripts/install-deps.sh cross
	cmake -S . -B build-$* -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$*.cmake
	cmake --build build-$* -j $(JOBS)
	ctest --test-dir build-$* --output-on-failure -j $(JOBS) -L "$(CROSS_LABELS)"
