# Set-up, build and test on a fresh Debian 12 machine (as root, or as any user
# once the packages are there).
#   make demo     build the three commands and run a real conversation between bob-connect and bob
#   make test     install what is missing, build with warnings as errors, run every test
#   make check    build, then run the unit tests and the quick process tests (the cycle after a change)
#   make install  install the commands and their manual pages under PREFIX (/usr/local)
#   make package  build a Debian package of them in the build folder

BUILD ?= build
JOBS  ?= $(shell nproc)

# The Debian packages, in three sets: what the three commands need to build
# and the demo to run (demo, install); what the package needs besides
# (package); and what the tests, fuzzers, sanitizers, the format check and
# the benchmarks need besides (everything else).
DEMO_PACKAGES    := g++ cmake ninja-build pkg-config libssl-dev libseccomp-dev python3
PACKAGE_PACKAGES := dpkg-dev file
TEST_PACKAGES    := clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev \
                    clang-format groff-base man-db lintian python3-pyte

CMAKE_FLAGS := -G Ninja -DWERROR=ON
# The builds that run tests need GoogleTest; the others build it when it is there.
TEST_CMAKE_FLAGS := $(CMAKE_FLAGS) -DBOB_TESTS=ON

.PHONY: all deps deps-demo deps-package build format format-check test check check-busy test-unit \
        asan-build test-asan tsan-build test-tsan fuzz-build fuzz bench demo install package clean

all: build

# install_missing installs those of the packages $(1) that are missing and
# does nothing when none is. Only root can install: anyone else is told what
# to install, and the target fails.
define install_missing
@missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" != 0 ]; then \
    echo "missing Debian packages:$$missing"; \
    echo "install them as root (apt-get install$$missing), then run make again"; \
    exit 1; \
  fi; \
  echo "installing:$$missing"; \
  export DEBIAN_FRONTEND=noninteractive; \
  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
fi
endef

deps:
	$(call install_missing,$(DEMO_PACKAGES) $(PACKAGE_PACKAGES) $(TEST_PACKAGES))

deps-demo:
	$(call install_missing,$(DEMO_PACKAGES))

deps-package:
	$(call install_missing,$(DEMO_PACKAGES) $(PACKAGE_PACKAGES))

build: deps
	cmake -S . -B $(BUILD) $(TEST_CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# After each run of ctest, scripts/skipped.py lists the cases that skipped,
# each with its reason (ctest itself shows none), and counts them.
test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@python3 scripts/skipped.py $(BUILD)

# check is the cycle after a change: it builds what the change touched and
# runs every test but those labelled slow (the reproducible package, which
# builds the commands again from a copy of the sources).
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow
	@python3 scripts/skipped.py $(BUILD)

# check-busy runs the tests of check BUSY_RUNS times in a row, stopping at the
# first failure, beside two CPU-bound processes of its own (yes > /dev/null),
# as on a machine that builds something else meanwhile: a test that waits for
# a time where it should wait for an event fails here sooner or later.
BUSY_RUNS ?= 20

check-busy: build
	@cd $(BUILD) || exit 1; yes > /dev/null & a=$$!; yes > /dev/null & b=$$!; \
	trap 'kill $$a $$b; exit 130' INT TERM; \
	ctest --output-on-failure -j $(JOBS) -LE slow --repeat until-fail:$(BUSY_RUNS); status=$$?; \
	kill $$a $$b; wait; exit $$status

# Sanitizer options for the sanitized test runs. Every report stops the
# program with status 86, which none of our programs uses, so a report fails
# the unit test or process test in which it happens (death tests included).
# The sanitized runs leave out the tests labelled package (the installation
# and the Debian package): test-unit checks those on the build that ships.
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:exitcode=86:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
            UBSAN_OPTIONS=halt_on_error=1:exitcode=86:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1
# The sanitized runs start twice as many tests at once as there are CPUs:
# their process suites mostly wait for the programs they drive, and the last
# of them would otherwise leave a CPU idle at the end of make test.
SANITIZED_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

# The sanitizer builds are optimised as their documentation advises (-O1),
# with line tables (-g1), which is all that their reports need and spares
# the compiler the rest of the debug information.
# They and the fuzzers' builds are unity builds: the files of a target are
# compiled in batches, each batch as one file, which takes about two thirds
# of the time. The test build is not, so that a change rebuilds only its own
# files and each file is checked to compile alone.
UNITY := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
SANITIZER_BUILD_TYPE := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
                        $(UNITY)

asan-build: deps
	cmake -S . -B build-asan $(TEST_CMAKE_FLAGS) $(SANITIZER_BUILD_TYPE) -DBOB_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)

test-asan: asan-build
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(SANITIZED_TEST_JOBS) -LE package
	@python3 scripts/skipped.py build-asan

tsan-build: deps
	cmake -S . -B build-tsan $(TEST_CMAKE_FLAGS) $(SANITIZER_BUILD_TYPE) -DBOB_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)

test-tsan: tsan-build
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(SANITIZED_TEST_JOBS) -LE package
	@python3 scripts/skipped.py build-tsan

# fuzz builds the libFuzzer targets with clang, under AddressSanitizer and
# UndefinedBehaviorSanitizer and under UndefinedBehaviorSanitizer alone, and
# runs each with scripts/fuzz.sh: FUZZ_MIN_INPUTS inputs under the second,
# then FUZZ_ASAN_TIME seconds under the first (the script says more). Raise
# either for a longer run.
FUZZ_BUILD ?= build-fuzz
FUZZ_MIN_INPUTS ?= 1000000
FUZZ_ASAN_TIME ?= 10
FUZZ_STREAM_RSS_MB ?= 256
FUZZ_TARGETS := stream flags lines
FUZZ_CMAKE := CC=clang CXX=clang++ cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
              -DBOB_FUZZ=ON -DBOB_TESTS=OFF $(UNITY)

fuzz-build: deps
	$(FUZZ_CMAKE) -B $(FUZZ_BUILD) -DBOB_SANITIZE=address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	$(FUZZ_CMAKE) -B $(FUZZ_BUILD)/ubsan -DBOB_SANITIZE=undefined
	cmake --build $(FUZZ_BUILD)/ubsan -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_MIN_INPUTS=$(FUZZ_MIN_INPUTS) FUZZ_ASAN_TIME=$(FUZZ_ASAN_TIME) \
	  FUZZ_STREAM_RSS_MB=$(FUZZ_STREAM_RSS_MB) scripts/fuzz.sh $(FUZZ_TARGETS)

# format rewrites every C++ source in the house style (.clang-format);
# format-check fails when a file is not in it.
SOURCES = $(shell git ls-files '*.cc' '*.h')

format: deps
	clang-format -i $(SOURCES)

format-check: deps
	clang-format --dry-run -Werror $(SOURCES)
	@echo "format-check: $(words $(SOURCES)) files in the house style"

# test runs every stage: the format check first, then the unit and process
# tests, the fuzzers, and the tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer. The four builds take
# both CPUs one after the other: the fuzzers' (the smallest), the test
# build, ASan's, TSan's. A build's tests, or the fuzzers, start as soon as it
# is done, beside the builds that follow: a fuzzer takes one CPU, and a
# process test mostly waits for the programs it drives. Each step's output
# comes in one piece when it ends; a failed step fails the run once the
# steps under way have ended.
test:
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory -j -Otarget TEST_STEPS=1 test-unit fuzz test-asan test-tsan

ifeq ($(TEST_STEPS),1)
build: | fuzz-build
asan-build: | build
tsan-build: | asan-build
endif

# bench builds build-bench, runs kelv_bench, then bench/e2e with two more
# bobs beside the build's one. The first is the same code without its
# system-call filter (build-bench-nofilter, configured with BOB_SECCOMP=OFF), so
# that the report shows what the filter costs; it is for the bench only. The
# second is the bob of commit BENCH_BASE, against which the goals are set.
# That commit's tree is exported with git archive, which leaves the working
# tree and the index alone, into build-bench-base/src, and again only when
# BENCH_BASE names another commit (build-bench-base/commit holds the one
# there). Only the bob of each is built, with the flags of build-bench.
BENCH_BASE ?= 5a7149a
BENCH_BASE_DIR := build-bench-base
BENCH_NOFILTER_DIR := build-bench-nofilter
BENCH_CMAKE := -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOB_BENCH=ON -DBOB_TESTS=OFF

bench: deps
	cmake -S . -B build-bench $(BENCH_CMAKE)
	cmake --build build-bench -j $(JOBS)
	cmake -S . -B $(BENCH_NOFILTER_DIR) $(BENCH_CMAKE) -DBOB_SECCOMP=OFF
	cmake --build $(BENCH_NOFILTER_DIR) -j $(JOBS) --target bob
	@set -e; id=$$(git rev-parse --verify --quiet "$(BENCH_BASE)^{commit}") || \
	  { echo "BENCH_BASE=$(BENCH_BASE) is not a commit of this repository"; exit 1; }; \
	if [ "$$(cat $(BENCH_BASE_DIR)/commit 2>/dev/null)" != "$$id" ]; then \
	  echo "exporting $(BENCH_BASE) ($$id) into $(BENCH_BASE_DIR)/src"; \
	  rm -rf $(BENCH_BASE_DIR); mkdir -p $(BENCH_BASE_DIR)/src; \
	  git archive --format=tar -o $(BENCH_BASE_DIR)/src.tar "$$id"; \
	  tar -x -f $(BENCH_BASE_DIR)/src.tar -C $(BENCH_BASE_DIR)/src; \
	  rm $(BENCH_BASE_DIR)/src.tar; \
	  echo "$$id" > $(BENCH_BASE_DIR)/commit; \
	fi
	cmake -S $(BENCH_BASE_DIR)/src -B $(BENCH_BASE_DIR)/build $(BENCH_CMAKE)
	cmake --build $(BENCH_BASE_DIR)/build -j $(JOBS) --target bob
	./build-bench/kelv_bench
	python3 bench/e2e --build build-bench --base $(BENCH_BASE_DIR)/build/bob \
	  --nofilter $(BENCH_NOFILTER_DIR)/bob

# The commands that demo, install and package build; they leave the tests unbuilt.
COMMANDS := bob bob-connect bob-keygen

demo: deps-demo
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(COMMANDS)
	python3 scripts/demo.py $(BUILD)

# install builds the three commands and installs them, stripped, with their
# manual pages under PREFIX (bin/, share/man/man1/, share/doc/bob/); the
# folders it creates get mode 0755 whatever the umask. DESTDIR, when set, is
# put in front of every path, for staged installs.
PREFIX ?= /usr/local

install: deps-demo
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target $(COMMANDS)
	cmake --install $(BUILD) --strip --prefix $(PREFIX)

# package builds the Debian package $(BUILD)/bob_VERSION_ARCH.deb, which
# installs the same files under /usr. Its Maintainer receives the security
# reports: set it with BOB_MAINTAINER="Name <address>" (kept in the build
# folder from then on); cpack prints a note while it is the placeholder.
# The package holds the same bytes wherever and whenever it is built from the
# same sources: the compiler maps the folders away (CMakeLists.txt), and cpack
# dates every file and archive member SOURCE_DATE_EPOCH. Unless the builder
# sets it, that is the time of the last commit or, in a copy of the sources
# without git, the time of the newest changelog entry.
package: export SOURCE_DATE_EPOCH ?= $(shell \
  if [ "$$(git rev-parse --show-toplevel 2>/dev/null)" = "$(CURDIR)" ]; then \
    git log -1 --format=%ct; \
  else \
    dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp; \
  fi)
package: deps-package
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(if $(BOB_MAINTAINER),"-DBOB_MAINTAINER=$(BOB_MAINTAINER)")
	cmake --build $(BUILD) -j $(JOBS) --target $(COMMANDS)
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-bench build-bench-base build-bench-nofilter build-fuzz
