# The quick start: `make run` opens Sonarel, `make test` runs every test.
# Both install what is missing (Debian packages) and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Where make example (and make run without a desktop) writes the example.
EXAMPLE ?= $(BUILD)/example
example_dir = $(abspath $(EXAMPLE))
# The set-up step; SETUP= skips it (the packages are there already).
SETUP ?= scripts/setup.sh
# ON turns compiler warnings into errors in the builds configured here.
WERROR ?= OFF
cmake_options = -DSONAREL_WERROR=$(WERROR)

.PHONY: all setup build run example screenshot test test-sanitize test-tsan test-portable \
	test-cluster format format-check fuzz bench clean

all: build

setup:
	$(if $(SETUP),@bash $(SETUP))

# The configure needs the packages (Qt, CLI11, ...): after the set-up, at any -j.
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(cmake_options)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Build and open the window in a desktop session (X11 or Wayland); without
# one, repair the example with sonarel-batch instead.
run: build
	@if [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  echo "$(BUILD)/bin/sonarel"; exec "$(BUILD)/bin/sonarel"; \
	fi; \
	echo "No desktop session (DISPLAY and WAYLAND_DISPLAY are unset): repairing the example with sonarel-batch."; \
	$(make_example) && \
	echo "To open the window, run make run in a desktop session (X11 or Wayland), or start $(abspath $(BUILD))/bin/sonarel there."

# The README's picture of the window, drawn under Xvfb.
screenshot: build
	BUILD=$(BUILD) bash scripts/screenshot.sh

# Five seconds of tones with six clicks a second in each channel, repaired with Declick at its
# default strength.
make_example = mkdir -p "$(example_dir)" && \
	"$(BUILD)/bin/sonarel-gen" --seconds 5 --clicks 6 "$(example_dir)/clicks.wav" && \
	"$(BUILD)/bin/sonarel-batch" --declick -o "$(example_dir)" "$(example_dir)/clicks.wav" && \
	echo "Repaired example: $(example_dir)/clicksI.wav (source: $(example_dir)/clicks.wav)"

example: build
	@$(make_example) && \
	echo "Sonarel takes WAV files (8-bit to 32-bit integer or 32/64-bit float, 1 to 8 channels, 8 to 384 kHz, RIFF/RF64/BW64) and FLAC files; the level and smart filters 16-bit stereo only."

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# GCC 12 sees uninitialized values in libstdc++'s own <regex> once it is
# built with AddressSanitizer (GCC bug 105616): that warning is off here.
test-sanitize: setup
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAREL_SANITIZE=ON \
	  -DSONAREL_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized $(cmake_options)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# The tests that run threads (label threads) under ThreadSanitizer. Any
# report fails the test. Qt is not built for the sanitizer: what its own
# code touches is left out, and tests/tsan.supp names the races that lie in
# Qt's inline code. Tests start sonarel-batch while threads of their own
# run; the child only executes the program, so the sanitizer must not end it
# for starting after a fork.
tsan_options = halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 \
	die_after_fork=0 suppressions=$(abspath tests/tsan.supp)
test-tsan: setup
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAREL_TSAN=ON \
	  -DSONAREL_BENCH=OFF $(cmake_options)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS="$(tsan_options)" ctest --output-on-failure -j $(JOBS) -L threads

# The whole suite again on the plain vector path and on SSE2, which the
# processor's best path (AVX2) otherwise hides.
test-portable: build
	cd $(BUILD) && SONAREL_SIMD=portable ctest --output-on-failure -j $(JOBS)
	cd $(BUILD) && SONAREL_SIMD=sse2 ctest --output-on-failure -j $(JOBS)

# The batch repair under GNU parallel (two job slots, here and over ssh to a
# private sshd) and under a one-node Slurm, each daemon started and stopped
# by its test (tests/cluster).
test-cluster: build
	bash tests/cluster/run.sh $(BUILD)/bin

# clang-format over the project's C++ files: format rewrites them, format-check
# fails when any would change.
format:
	bash scripts/format.sh

format-check:
	bash scripts/format.sh --check

# Each fuzz target for FUZZ_SECONDS (default 60).
fuzz:
	SETUP="$(SETUP)" WERROR=$(WERROR) bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

bench: build
	$(BUILD)/bin/sonarel_bench
	python3 bench/batch_vs_cp.py $(BUILD)/bin

clean:
	rm -rf $(BUILD)
