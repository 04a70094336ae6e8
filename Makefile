BUILD ?= build
BUILD_TYPE ?= Release
PYTHON ?= python3

.PHONY: bootstrap build run test clean

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD)

run: build
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/quickstart.py

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 900 -j 2

clean:
	rm -rf $(BUILD)
