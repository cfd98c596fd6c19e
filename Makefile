# SPDX-License-Identifier: GPL-3.0-or-later
# One command each, on a fresh machine: `make run`, `make test`, `make bench`;
# `make check` for the quick round while working.
BUILD      ?= build
TSAN_BUILD ?= build-tsan
ASAN_BUILD ?= build-asan
CLANG_BUILD ?= build-clang
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
MAKEFLAGS  += --no-print-directory
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DVARNELO_WERROR=ON
endif

.PHONY: all setup setup-run configure configure-run build check test tsan asan clang bench run \
        install package format format-check tidy clean

all: build

# What building and running need (make run, make package), and on top of it
# what testing and benchmarking need (everything else): scripts/setup.sh.
setup-run:
	@scripts/setup.sh run

setup:
	@scripts/setup.sh test

configure-run: setup-run
	@cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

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

# The whole suite once more under AddressSanitizer and UndefinedBehavior-
# Sanitizer, in a build of its own where every target is instrumented.
# Left out, and why:
#   e2e  the whole program in a headless desktop, recorded and timed in real
#        time against a sound server and a panel; the sanitizers' two- to
#        threefold slowdown would make the figures those tests hold false.
#        The same code runs under the sanitizers in the host, bus and engine
#        tests, which start the real program too.
# Every process, the tests and the programs they start, writes an address
# or leak report to a file of its own in $(ASAN_BUILD)/sanitizer-reports:
# any file there fails the run, even when a test did not notice its child's
# death. Undefined behaviour is reported on stderr whatever log_path says
# (the combined run-time ignores it), so the tests' whole output is searched
# for such reports too; a process that made one has already ended with
# status 1. Leaks are looked for at every exit; tests/lsan.supp lists the
# libraries' own.
ASAN_SKIP    ?= e2e
ASAN_REPORTS  = $(abspath $(ASAN_BUILD))/sanitizer-reports
asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DVARNELO_ASAN=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:log_path=$(ASAN_REPORTS)/asan \
	        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$(ASAN_REPORTS)/ubsan \
	        LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0; \
	 ctest --test-dir $(ASAN_BUILD) -LE '$(ASAN_SKIP)' --output-on-failure -j $(JOBS); status=$$?; \
	 if [ -n "$$(ls -A $(ASAN_REPORTS))" ]; then \
	   for f in $(ASAN_REPORTS)/*; do echo "== $$f"; cat "$$f"; done; \
	   echo "sanitizer reports: see above"; exit 1; \
	 fi; \
	 if grep -h -A12 "runtime error:" $(ASAN_BUILD)/Testing/Temporary/LastTest*.log; then \
	   echo "undefined behaviour reports: see above"; exit 1; \
	 fi; exit $$status

# The whole tree once more with clang, warnings as errors, and the tests
# that need nothing but their own process run on it: a second compiler
# finds what the first lets by.
CLANG_FLAGS ?= -DVARNELO_WERROR=ON
clang: setup
	@CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) $(CLANG_FLAGS) >/dev/null
	@cmake --build $(CLANG_BUILD) -j $(JOBS)
	@ctest --test-dir $(CLANG_BUILD) -LE '$(CHECK_SKIP)' --output-on-failure -j $(JOBS)

# The tests that need nothing but their own process: no X or sound server,
# no session bus, no desktop, no package (the labels are explained in
# cmake/VarneloTargets.cmake). The stress tests stay: they are quick here.
CHECK_SKIP ?= e2e|desktop|dbus|package
check: build
	@ctest --test-dir $(BUILD) -LE '$(CHECK_SKIP)' --output-on-failure -j $(JOBS)

# The whole suite, as CI runs it.
test: format-check build tidy tsan clang
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) asan

bench: build
	@bench/run $(BUILD)

# Just the program and its script bundle, not the tests.
run: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target varnelo
	@$(BUILD)/varnelo

# What configure found is built: the program alone on a machine without the
# test libraries.
install: configure-run
	@cmake --build $(BUILD) -j $(JOBS)
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, built by dpkg-buildpackage: $(BUILD)/varnelo_<version>_<arch>.deb
package: setup-run
	@JOBS=$(JOBS) scripts/package.sh $(BUILD)

# The tracked C++ sources, formatted by .clang-format.
CXX_SOURCES = git ls-files -z '*.cpp' '*.h'
format: setup
	@$(CXX_SOURCES) | xargs -0 clang-format -i

format-check: setup
	@$(CXX_SOURCES) | xargs -0 clang-format --dry-run -Werror

# clang-tidy with .clang-tidy over every source the build compiles, with the
# build's own flags (its compile_commands.json); a finding fails.
tidy: configure
	@run-clang-tidy -p $(BUILD) -quiet -j $(JOBS) >$(BUILD)/tidy.log 2>&1; status=$$?; \
	 grep -E -A3 '(warning|error):' $(BUILD)/tidy.log; exit $$status

clean:
	@rm -rf $(BUILD) $(TSAN_BUILD) $(ASAN_BUILD) $(CLANG_BUILD)
