# The two commands a newcomer needs:
#   make demo   set up, build and run the daemon on the bundled example projects
#   make test   set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup ui build test demo asan tsan clean

setup:
	@scripts/setup.sh

# The UI bundle is built before the daemon so that it is compiled in; without node the daemon
# serves a fallback page.
ui: setup
	@if [ -f web/package.json ] && command -v npm >/dev/null 2>&1; then \
	  cd web && npm run --silent build; fi

build: ui
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

demo: build
	scripts/demo.sh $(BUILD)

# Sanitizer builds used by CI.
asan: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -E 'Browser'

tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=thread
	scripts/run-tsan.sh build-tsan $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan
