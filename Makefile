# The two commands a newcomer needs:
#   make demo   set up, build and run the daemon on the bundled example projects
#   make test   set up, build and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-demo ui build test demo install uninstall package asan tsan clean \
	task-record-ts

setup:
	@scripts/setup.sh

setup-demo:
	@scripts/setup.sh --demo

# The UI bundle is built before the daemon so that it is compiled in; without node the daemon
# serves a fallback page.
UI_BUNDLE_CMD = if [ -f web/package.json ] && command -v npm >/dev/null 2>&1; then \
	  cd web && npm run --silent build; fi
UI_BUNDLE = @$(UI_BUNDLE_CMD)

ui: setup
	$(UI_BUNDLE)

build: ui
	cmake -S . -B $(BUILD) -G Ninja -DVANTOR_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The demo builds the daemon and the client only; a later `make test` turns the tests back on in
# the same build directory and reuses every object already built. On a fresh machine node, npm
# and the UI's packages take about as long to arrive as the daemon takes to compile, so the two
# run side by side. The second build embeds the finished bundle and is the one that counts (the
# first may meet a bundle being written; -k 0 compiles everything else all the same).
demo:
	@scripts/setup.sh --demo --part build
	cmake -S . -B $(BUILD) -G Ninja -DVANTOR_TESTS=OFF $(CMAKE_FLAGS)
	@echo "demo: node and the web UI are set up beside the build (log: $(BUILD)/demo-ui.log)"
	@( scripts/setup.sh --demo --part ui && $(UI_BUNDLE_CMD) ) >$(BUILD)/demo-ui.log 2>&1 & ui=$$!; \
	  cmake --build $(BUILD) -j $(JOBS) --target vantor vantorctl -- -k 0 || true; \
	  if ! wait $$ui; then cat $(BUILD)/demo-ui.log >&2; echo "demo: the web UI could not be set up" >&2; exit 1; fi
	cmake --build $(BUILD) -j $(JOBS) --target vantor vantorctl
	scripts/demo.sh $(BUILD)

# `make install [PREFIX=/usr/local] [DESTDIR=...]`: the daemon, the client, their manual pages and
# completion, the systemd user unit and an example runner config. It sets up nothing (it may run
# as root after a build as yourself); the UI is bundled when its packages are there.
PREFIX ?= /usr/local
INSTALL_TARGETS = vantor vantorctl $(if $(shell command -v help2man),vantor_manpages)
# A build directory made here leaves the tests out; one `make test` made keeps them.
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DVANTOR_TESTS=OFF) \
	$(CMAKE_FLAGS)
UI_IF_READY = @if [ -d web/node_modules ] && command -v npm >/dev/null 2>&1; then \
	  cd web && npm run --silent build; fi

install:
	$(UI_IF_READY)
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALL_TARGETS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last install wrote, as its manifest lists it (give the same DESTDIR).
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "uninstall: no $(BUILD)/install_manifest.txt" >&2; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -d '\n' rm -fv

# A Debian package ($(BUILD)/vantor_<version>_<arch>.deb) of what `make install` lays out.
package: ui
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target vantor vantorctl vantor_manpages
	cd $(BUILD) && cpack -G DEB

# Rewrites the UI's type of the task record from the field list (src/taskrecord/fields.h).
task-record-ts:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target task_record_ts
	$(BUILD)/src/taskrecord/task_record_ts > web/src/lib/task_record.ts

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
