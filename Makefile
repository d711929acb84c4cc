# Thin wrapper around CMake: `make` builds Release into build/ (the server and
# every optional part whose libraries are installed, configuring again once a
# part left out can be found), `make run` builds only
# the server and starts it (ARGS="-s 50 -p 3000" passes options), `make test`
# makes sure the packages of .ci/packages are installed (installing them when
# run as root), then builds and runs every test. `make test-asan` and
# `make test-tsan` run the suite under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in a build
# directory of its own. `make format-check` checks the formatting of every
# tracked source file, `make tidy` runs the clang-tidy checks of .clang-tidy
# over every source the build compiles; `make bare-build` builds the server
# with every optional library hidden. `make install` builds and installs into
# PREFIX (default /usr/local) under DESTDIR, as `cmake --install` does.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
# WERROR=OFF keeps warnings from failing the build (a newer compiler's, say).
WERROR ?= ON

.PHONY: all build install run test test-asan test-tsan fuzz format-check tidy bare-build clean

all: build

# configure(directory, options): runs CMake; a configure that fails leaves no
# cache behind, so the next make starts it afresh.
define configure
cmake -S . -B $(1) -DQUARN_WERROR=$(WERROR) $(2) || { rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles; exit 1; }
endef

# The generated Makefile exists only after a configure that succeeded. The
# server needs RE2 besides the toolchain, so the build group of .ci/packages is
# checked first: installed when run as root, else the apt-get line is printed.
$(BUILD)/Makefile:
	bash .ci/ensure-packages build
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)

# A part that the last configure left out is looked for again once a file it
# waits for has appeared (cmake/optional_parts.cmake), so that installing,
# say, libedit-dev gives the next make a quarn-cli with line editing.
build: $(BUILD)/Makefile
	@if bash cmake/found-since-configure $(BUILD)/optional-parts-missing; then \
	  $(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release); \
	fi
	cmake --build $(BUILD) -j $(JOBS)

# Installs what `make` built; cmake --install reads DESTDIR from the
# environment and asks nothing.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

run: $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target quarn-data
	./$(BUILD)/quarn-data $(ARGS)

# Configures again so that libraries installed since the last configure are
# found; a build without tests fails here instead of passing with none.
test:
	bash .ci/ensure-packages build test
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Sanitizer builds use clang, whose thread-safety analysis then checks the
# locking too, and skip the benchmarks: they measure nothing useful there.
define sanitized_test
	bash .ci/ensure-packages build test ci
	CC=clang CXX=clang++ $(call configure,build-$(1),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_SANITIZE=$(2) -DQUARN_BUILD_BENCH=OFF)
	cmake --build build-$(1) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	ctest --test-dir build-$(1) --output-on-failure --no-tests=error -j $(JOBS)
endef

test-asan:
	$(call sanitized_test,asan,address)

test-tsan:
	$(call sanitized_test,tsan,thread)

# `make fuzz` builds the libFuzzer targets of fuzz/ with clang in build-fuzz/
# and runs each for FUZZ_SECONDS (default 60) from a fresh copy of its seed
# corpus in build-fuzz/corpus/, so runs never change the committed fuzz/corpus/.
# Every target runs even when one before it finds something; findings land in
# build-fuzz/ as <target>-crash-*, -timeout-*, -leak-* or -oom-* files, and
# make then fails.
fuzz:
	bash .ci/ensure-packages build ci
	CC=clang CXX=clang++ $(call configure,build-fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_BUILD_FUZZ=ON -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=OFF)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_store fuzz_pattern fuzz_index fuzz_string fuzz_connection fuzz_journal
	status=0; for target in fuzz_store fuzz_pattern fuzz_index fuzz_string fuzz_connection fuzz_journal; do \
	  rm -rf build-fuzz/corpus/$$target; mkdir -p build-fuzz/corpus/$$target; \
	  cp fuzz/corpus/$$target/* build-fuzz/corpus/$$target/ || exit 1; \
	  dictionary=; if [ -f fuzz/$$target.dict ]; then dictionary=-dict=fuzz/$$target.dict; fi; \
	  echo "== $$target"; \
	  build-fuzz/fuzz/$$target $$dictionary -max_total_time=$(or $(FUZZ_SECONDS),60) \
	    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/$$target- build-fuzz/corpus/$$target || status=1; \
	done; exit $$status

# Fails when a tracked C or C++ file differs from what clang-format makes of it.
format-check:
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy reads the compile commands of a clang build in build-tidy/ that
# takes in the fuzz targets too; nothing needs to be built for it.
tidy:
	bash .ci/ensure-packages build test ci
	CC=clang CXX=clang++ $(call configure,build-tidy,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DQUARN_BUILD_FUZZ=ON)
	run-clang-tidy -p build-tidy -quiet -j $(JOBS)

# Configures build-bare/ as a machine with only the toolchain sees it (every
# optional library hidden), checks that each part left out says what to
# install, and builds the server.
bare-build:
	bash .ci/bare-build build-bare

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz build-tidy build-bare
