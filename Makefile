# The quick start: `make run` opens Sonarel, `make test` runs every test.
# Both install what is missing (Debian packages) and build first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Where make example (and make run without a desktop) writes the example.
EXAMPLE ?= $(BUILD)/example
example_dir = $(abspath $(EXAMPLE))

.PHONY: all setup build run example screenshot test test-sanitize fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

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

# Five seconds of tones with six clicks, repaired with the default thresholds.
make_example = mkdir -p "$(example_dir)" && \
	"$(BUILD)/bin/sonarel-gen" --seconds 5 --clicks 6 "$(example_dir)/clicks.wav" && \
	"$(BUILD)/bin/sonarel-batch" --level=15000 --smart=10000 -o "$(example_dir)" "$(example_dir)/clicks.wav" && \
	echo "Repaired example: $(example_dir)/clicksI.wav (source: $(example_dir)/clicks.wav)"

example: build
	@$(make_example)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: setup
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONAREL_SANITIZE=ON -DSONAREL_BENCH=OFF
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (default 60).
fuzz:
	bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),60)

bench: build
	$(BUILD)/bin/sonarel_bench
	python3 bench/batch_vs_cp.py $(BUILD)/bin

clean:
	rm -rf $(BUILD)
