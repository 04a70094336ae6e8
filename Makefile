BUILD ?= build
BUILD_TYPE ?= Release
PYTHON ?= python3
FUZZ_SECONDS ?= 60
SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan

.PHONY: bootstrap build run test docs-pictures sanitize-configure fuzz test-sanitize test-tsan clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQUENNAL_WERROR=ON
	cmake --build $(BUILD)

run: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/support_desk.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 900 -j 2

# The guide's pictures of the example graphs (docs/pictures), drawn by the
# built module and rendered by Graphviz; fails when one does not render.
docs-pictures: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) scripts/docs_pictures.py docs/pictures

# One clang build serves both targets below: every library, test, the module
# and the fuzz targets carry AddressSanitizer, UndefinedBehaviorSanitizer and
# the fuzzers' coverage instrumentation.
sanitize-configure: bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DQUENNAL_FUZZ=ON -DQUENNAL_WERROR=ON

# Each fuzz target for FUZZ_SECONDS; fails on any crash, leak or sanitizer report.
fuzz: sanitize-configure
	cmake --build $(SANITIZE_BUILD) --target fuzz_targets
	fuzz/run $(SANITIZE_BUILD) $(FUZZ_SECONDS)

# The C++ tests with leak detection, then the Python tests under each
# interpreter with the ASan runtime preloaded; the interpreter's own leaks
# are not ours to report.
SANITIZER_OPTIONS = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ASAN_SYMBOLIZER_PATH=$$(command -v llvm-symbolizer)
test-sanitize: sanitize-configure
	cmake --build $(SANITIZE_BUILD)
	$(SANITIZER_OPTIONS) ASAN_OPTIONS=detect_leaks=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -j 2 -E '^python_'
	$(SANITIZER_OPTIONS) ASAN_OPTIONS=detect_leaks=0 \
	  LD_PRELOAD=$$(clang++-16 -print-file-name=libclang_rt.asan-x86_64.so) \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -j 2 -R '^python_'

# The C++ tests of the subsystems whose code runs on several threads at once
# (shared JSON values, run steps, checkpoint stores, the HTTP client) under ThreadSanitizer, in a
# clang build of their own; any report fails.
TSAN_TESTS = json_test graph-runtime_test checkpoint-store_test llm-gateway_test
# Of those, the ones that need no database server.
TSAN_PLAIN_TESTS = json_test graph-runtime_test llm-gateway_test
test-tsan: bootstrap
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DQUENNAL_TSAN=ON -DQUENNAL_WERROR=ON
	cmake --build $(TSAN_BUILD) --target $(TSAN_TESTS)
	set -e; export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1; \
	for test in $(TSAN_PLAIN_TESTS); do $(TSAN_BUILD)/tests/cpp/$$test; done; \
	$(TSAN_BUILD)/tests/cpp/checkpoint-store_test --gtest_filter=-Postgres*; \
	$(PYTHON) tests/support/postgres_server.py -- \
	  $(TSAN_BUILD)/tests/cpp/checkpoint-store_test --gtest_filter=Postgres*

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD)
