# Thin wrapper around CMake: `make` builds Release into build/, `make run`
# starts the server (ARGS="-s 50 -p 3000" passes options), `make test` builds
# and runs every test. `make test-asan` and `make test-tsan` run the suite
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, each in a build directory of its own.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all build run test test-asan test-tsan clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/quarn-data $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Sanitizer builds use clang, whose thread-safety analysis then checks the
# locking too, and skip the benchmarks: they measure nothing useful there.
define sanitized_test
	CC=clang CXX=clang++ cmake -S . -B build-$(1) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=$(2) -DQUARN_BUILD_BENCH=OFF
	cmake --build build-$(1) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir build-$(1) --output-on-failure -j $(JOBS)
endef

test-asan:
	$(call sanitized_test,asan,address)

test-tsan:
	$(call sanitized_test,tsan,thread)

clean:
	rm -rf $(BUILD) build-asan build-tsan
