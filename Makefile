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

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DBOB_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOB_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

test: test-unit

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOB_BENCH=ON -DBOB_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/kelv_bench

demo: build
	python3 scripts/demo.py $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
