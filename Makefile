# make demo  - install what is needed, build, start the server on build/root
# make test  - install what is needed, build, run every test
# make check - the tests again under ASan+UBSan and the threaded suites under
#              TSan, then every fuzz target for a few seconds (clang)
# make release - the whole tree built as the Release build type
BUILD ?= build
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo stop check release clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The sanitizer builds leave out the Mono-hosted ASP.NET module (the Mono
# runtime does not run under the sanitizers). FUZZ_SECONDS is per target.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
ASAN_SKIP ?= plugins/aspnet;console
FUZZ_SECONDS ?= 10
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The suites whose code runs on several threads (ctest names <target>.*), and
# the connection viewer's refresh among the console's monitor tests.
TSAN_TESTS = host_core_test korvad_unit_test korvad_e2e_test korvad_tls_test korvad_site_test \
	korvad_limits_test korvad_range_test korva_status_test \
	korva_status_module_test fastcgi_unit_test fastcgi_pool_test fastcgi_module_test \
	fastcgi_e2e_test isapi_core_test isapi_module_test isapi_e2e_test rewrite_module_test
TSAN_TARGETS = $(TSAN_TESTS) monitor_test
TSAN_REGEX = ^($(subst $(eval) ,|,$(strip $(TSAN_TESTS) console_monitor_test)))\.

check: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKORVA_SANITIZE=address "-DKORVA_SKIP=$(ASAN_SKIP)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DKORVA_SANITIZE=thread "-DKORVA_SKIP=plugins/aspnet"
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 900 -R '$(TSAN_REGEX)'
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKORVA_FUZZ=ON "-DKORVA_SKIP=plugins/aspnet;console"
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target korva_fuzzers
	bash fuzz/smoke.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The optimised build type, built whole (GCC's warnings differ at -O3).
RELEASE_BUILD ?= build-release
release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

demo: build
	bash scripts/demo $(BUILD)

stop:
	bash scripts/demo-stop $(BUILD)

clean:
	rm -rf $(BUILD)
