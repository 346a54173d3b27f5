# Convenience targets around CMake. `make demo` and `make test` are the two
# commands of a fresh machine (see README.md).
JOBS ?= $(shell nproc)
BUILD ?= build
DEMO_DIR := $(shell mktemp -u /tmp/kolm-demo.XXXXXX)

.PHONY: all release demo test test-asan test-tsan bench bench-deps fuzz clean format windows \
        windows-deps windows-test windows-roundtrip

all: release

release:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DKOLM_BUILD_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS) --target kolm

# Builds a release kolm and runs it on a real example.
demo: release
	@./scripts/demo.sh $(BUILD)/release/kolm

# Builds and runs every test (normal build). SANITIZE=1 builds with ASan+UBSan.
ifeq ($(SANITIZE),1)
TEST_DIR := $(BUILD)/asan
TEST_FLAGS := -DKOLM_SANITIZE=ON
else
TEST_DIR := $(BUILD)/test
TEST_FLAGS :=
endif

test:
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_FLAGS)
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure

test-asan:
	$(MAKE) test SANITIZE=1

# The engine, writer, extraction and disk engine tests under ThreadSanitizer.
test-tsan:
	cmake -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLM_TSAN=ON
	cmake --build $(BUILD)/tsan -j $(JOBS) --target test_engine test_format test_format_posix test_disk_posix
	ctest --test-dir $(BUILD)/tsan -j $(JOBS) --output-on-failure \
	  -R '^(Engine|Writer|Extract|Threads|SolidStream|SolidPasses|DiskEngine)'

# kolm.exe for 64-bit Windows, cross-compiled with Debian's mingw-w64 and
# linked statically (no DLL beyond the system's): $(BUILD)/windows/kolm.exe.
WINDOWS_CMAKE := cmake -S . -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
windows:
	$(WINDOWS_CMAKE) -B $(BUILD)/windows -DCMAKE_BUILD_TYPE=Release -DKOLM_BUILD_TESTS=OFF
	cmake --build $(BUILD)/windows -j $(JOBS) --target kolm

# The tests labelled `portable` and `windows` built for Windows and run under
# wine, in a scratch wine prefix (the user's own is never touched), set up by
# one run before the parallel ones start; its wine server is waited for
# before the prefix is removed.
windows-test:
	$(WINDOWS_CMAKE) -B $(BUILD)/windows-test -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)/windows-test -j $(JOBS)
	export WINEPREFIX=$$(mktemp -d /tmp/kolm-wine.XXXXXX) WINEDEBUG=-all && \
	  wine=$$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64) && \
	  $$wine $(BUILD)/windows-test/kolm.exe version >/dev/null 2>&1; \
	  ctest --test-dir $(BUILD)/windows-test -L 'portable|windows' -j $(JOBS) --output-on-failure; \
	  status=$$?; $$(dirname $$wine)/wineserver -w 2>/dev/null; rm -rf $$WINEPREFIX; exit $$status

# Archives made by the Linux build extracted and tested by kolm.exe under
# wine, and the reverse.
windows-roundtrip: release windows
	scripts/windows_roundtrip.sh $(BUILD)/release/kolm $(BUILD)/windows/kolm.exe

# What a fresh Debian machine lacks for the Windows build and its tests.
windows-deps:
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	  g++-mingw-w64-x86-64-posix wine64

# Micro-benchmarks against the reference libraries (not part of CI).
bench:
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DKOLM_BUILD_TESTS=OFF -DKOLM_BUILD_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS)

# What a fresh Debian machine lacks for the benchmarks: the reference
# libraries and the Linux source tree of the text corpus.
bench-deps:
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	  libbenchmark-dev libxxhash-dev libssl-dev zlib1g-dev libdeflate-dev liblz4-dev \
	  libzstd-dev libsodium-dev linux-source-6.1

# libFuzzer targets, built with clang under ASan+UBSan.
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKOLM_BUILD_TESTS=OFF -DKOLM_BUILD_FUZZ=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD)
