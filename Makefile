# The README's commands. Every target installs what is missing first.
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
BUILD := build
TEST_BUILD := build-test

.PHONY: deps build run test bench bench-cluster bench-compare bench-web chat console clean soak deb

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKORU_SANITIZE=OFF -DKORU_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The web chat is served on WEB_PORT (0: off); the server prints its address.
WEB_PORT ?= 8080
run: build
	@echo "Starting koru3srv from $(BUILD)/bin (Ctrl+C stops it)"
	@cd $(BUILD)/bin && exec ./koru3srv --web-port $(WEB_PORT)

# The sanitizers' reports need line tables only (-g1), which cost less to
# build than full debug information. A new test tree is built with Ninja, which compiles every target's sources
# as soon as a core is free instead of after the libraries they link; a tree
# made earlier keeps its generator. Most tests wait on a server or a browser
# far more than they compute: ctest runs twice as many as there are cores
# (those that keep two cores busy say so with PROCESSORS).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
test: deps
	@cmake -S . -B $(TEST_BUILD) $(if $(wildcard $(TEST_BUILD)/CMakeCache.txt),,-G Ninja) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DKORU_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

bench: build
	@bash bench/run.sh $(BUILD)

# The same fan-out and connect scenarios against ngircd, three rounds.
bench-cluster: build
	@bash bench/cluster.sh $(BUILD)

bench-compare: build
	@bash bench/compare.sh $(BUILD)

# The browser doors (WebSocket, TLS) against the ws library, Socket.IO and nginx.
bench-web: build
	@bash bench/web.sh $(BUILD)

# The terminal client: make chat [HOST=127.0.0.1] [PORT=1995]
HOST ?= 127.0.0.1
PORT ?= 1995
chat: build
	@exec $(BUILD)/bin/koruchat $(HOST) $(PORT)

fuzz: deps
	@bash scripts/fuzz.sh $(or $(FUZZ_SECONDS),300)

# Hundreds of simulated clients against the sanitizer build, for a bounded
# time (not part of make test): make soak [SOAK_SECONDS=150] [SOAK_CLIENTS=300]
soak: deps
	@bash scripts/soak.sh $(or $(SOAK_SECONDS),150) $(or $(SOAK_CLIENTS),300)

# The Debian package (CPack's DEB generator), checked with lintian: build-deb/deb/
deb: deps
	@bash scripts/deb.sh build-deb

console: build
	@cd $(BUILD)/bin && exec ./korumgr

# Every build folder: the two above and those of fuzz, soak and bench runs.
clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-*/
