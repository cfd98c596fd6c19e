# One command each, on a fresh machine: `make run`, `make test`, `make bench`.
BUILD      ?= build
TSAN_BUILD ?= build-tsan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
MAKEFLAGS  += --no-print-directory
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DVARNELO_WERROR=ON
endif

.PHONY: all setup configure build test tsan bench run install format clean

all: build

setup:
	@scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The lock-free stress tests run once more under ThreadSanitizer, in a build
# of their own; then the whole suite runs on the normal build.
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DVARNELO_TSAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target varnelo_tsan_tests
	@ctest --test-dir $(TSAN_BUILD) -L tsan --output-on-failure

test: build tsan
	@ctest --test-dir $(BUILD) -LE tsan-only --output-on-failure -j $(JOBS)

bench: build
	@bench/run $(BUILD)

run: build
	@$(BUILD)/varnelo

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD) $(TSAN_BUILD)
