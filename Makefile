# The quick start: `make run` opens Sonarel, `make test` runs every test.
# Both install what is missing (Debian packages) and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup build run example screenshot test test-sanitize fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Build and open the window (it needs a desktop session: X11 or Wayland).
run: build
	@[ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ] || { echo "make run: no desktop session (DISPLAY and WAYLAND_DISPLAY are unset)" >&2; exit 1; }
	$(BUILD)/bin/sonarel

# The README's picture of the window, drawn under Xvfb.
screenshot: build
	BUILD=$(BUILD) bash scripts/screenshot.sh

example: build
	@mkdir -p $(BUILD)/example
	$(BUILD)/bin/sonarel-gen --seconds 5 --clicks 6 $(BUILD)/example/clicks.wav
	$(BUILD)/bin/sonarel-batch --level=15000 --smart=10000 -o $(BUILD)/example $(BUILD)/example/clicks.wav
	@echo "Repaired example: $(BUILD)/example/clicksI.wav (source: $(BUILD)/example/clicks.wav)"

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
