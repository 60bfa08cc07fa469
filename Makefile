# Set-up, build and test on a fresh Debian 12 machine (as root).
#   make demo   build everything and run a real conversation between alice and bob
#   make test   install what is missing, build with warnings as errors, run every test

BUILD ?= build
JOBS  ?= $(shell nproc)
APT_PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libssl-dev \
                libgtest-dev libgmock-dev libbenchmark-dev python3

CMAKE_FLAGS := -G Ninja -DWERROR=ON

.PHONY: all deps build test test-unit test-asan test-tsan fuzz bench demo clean

all: build

# deps installs the apt packages that are missing and does nothing otherwise.
deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Sanitizer options for the sanitized test runs. Every report stops the
# program with status 86, which none of our programs uses, so a report fails
# the unit test or process test in which it happens (death tests included).
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:exitcode=86:abort_on_error=0:detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
            UBSAN_OPTIONS=halt_on_error=1:exitcode=86:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DBOB_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOB_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# fuzz builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each for FUZZ_TIME seconds on a scratch
# copy of its seed corpus (fuzz/corpus/<target>), which it leaves unchanged.
# A crash, leak, timeout or out-of-memory fails the run; the input that caused
# it is kept in build-fuzz/artifacts/.
FUZZ_TIME ?= 60
FUZZ_TARGETS := stream flags lines

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBOB_FUZZ=ON -DBOB_TESTS=OFF -DBOB_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@set -e; mkdir -p build-fuzz/artifacts; \
	for t in $(FUZZ_TARGETS); do \
	  case $$t in stream) len=70000;; lines) len=140000;; *) len=4096;; esac; \
	  mkdir -p build-fuzz/corpus/$$t; cp fuzz/corpus/$$t/* build-fuzz/corpus/$$t/; \
	  echo "fuzz_$$t: $(FUZZ_TIME) s, log in build-fuzz/fuzz_$$t.log"; \
	  if ! UBSAN_OPTIONS=print_stacktrace=1 ./build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) \
	      -rss_limit_mb=2048 -timeout=10 -max_len=$$len -print_final_stats=1 \
	      -artifact_prefix=build-fuzz/artifacts/$$t- build-fuzz/corpus/$$t \
	      > build-fuzz/fuzz_$$t.log 2>&1; then \
	    tail -n 100 build-fuzz/fuzz_$$t.log; echo "fuzz_$$t FAILED"; exit 1; \
	  fi; \
	  grep -E '^#[0-9]+[[:space:]]+DONE' build-fuzz/fuzz_$$t.log || true; \
	done

# test runs every stage, one after the other: the unit and process tests, the
# fuzzers, then the tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
test:
	$(MAKE) --no-print-directory test-unit
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOB_BENCH=ON -DBOB_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/kelv_bench
	python3 bench/e2e --build build-bench

demo: build
	python3 scripts/demo.py $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
