BUILD ?= build
BUILD_TYPE ?= Release
PYTHON ?= python3
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
SANITIZE_BUILD ?= build-sanitize

.PHONY: bootstrap build run test fuzz test-sanitize clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD)

run: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 900 -j 2

# Each fuzz target for FUZZ_SECONDS; fails on any crash, leak or sanitizer report.
fuzz: bootstrap
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DQUENNAL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target fuzz_targets
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The C++ tests under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; then the Python tests with the ASan runtime
# preloaded into each interpreter, whose own leaks are not ours to report.
SANITIZER_OPTIONS = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
test-sanitize: bootstrap
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENNAL_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD)
	$(SANITIZER_OPTIONS) ASAN_OPTIONS=detect_leaks=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -j 2 -E '^python_'
	$(SANITIZER_OPTIONS) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 900 -j 2 -R '^python_'

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD)
