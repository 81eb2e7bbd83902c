# Front door. `make run` drives the vehicle on the virtual board; `make test`
# builds everything and runs every test. Both install what they need first.
JOBS ?= 2
HOST := build/host
IMAGE := build/image
# Length of the fuzzing run in `make test`, in seconds; `make fuzz` (or
# `scripts/fuzz 3600`) runs longer on demand.
FUZZ_SECONDS ?= 120
# Left out of the sanitizer run: reports (they print figures and check
# nothing; an instrumented build's figures mean nothing), the emulated
# core's runs of the behaviour tests (the engine is instrumented there, but
# runs the image some 25-30 times slower than in the host build: the 37
# runs take 29 s of CPU there, so about 13 minutes here, too much for the
# run's budget; the native runs of the same tests, and the emulated core's
# own tests on its small test image, stay in) and the
# debugger sessions (gdb drives the runner from outside; the gdb server's
# own protocol tests stay in), and the two cores' coverage of the whole
# shipped suite compared (a long run, and a comparison of the optimised
# builds: the sanitizer tree's firmware is not; the coverage fixture tests
# stay in).
# Also left out there: the serial flood, which is paced to the wall clock and
# needs a board faster than real time, and the suite's crashing worker,
# whose SIGSEGV the sanitizer turns into an exit code of its own.
SANITIZE_SKIP := \.report$$|/emulated$$|^GdbOnTheBoard\.|^NativeCoreUnderHostGdb\.|^DebugBoard\.|^ReverseInGdb\.|^CoverageOfTheShippedScenarios\.|^SerialBridge\.AFloodIsCut|^SuiteFolder\.AWorkerThatCrashes
OUT := out
# The board's debug probe: an ST-LINK on the STM32F4's SWD port.
OPENOCD := openocd -f interface/stlink.cfg -f target/stm32f4x.cfg

.PHONY: all deps deps-board deps-test runner host host-sanitize image run dashboard test fuzz static-analysis flash debug debug-board clean

all: host image

deps:
	@scripts/setup-deps

deps-board:
	@scripts/setup-deps --board

# What `make test` needs beyond the build: Unicorn (the reference the
# emulated core's engine is held against) and the browser tests' npm packages.
deps-test:
	@scripts/setup-deps --tests

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

# The host tree again under AddressSanitizer and UndefinedBehaviorSanitizer.
host-sanitize: deps
	@cmake --preset host-sanitize >/dev/null
	@cmake --build --preset host-sanitize -j $(JOBS)

# Also prints flash, static RAM and worst-case stack against their budgets.
image: deps
	@cmake --preset image >/dev/null
	@cmake --build --preset image -j $(JOBS)

# Builds only the runner and the firmware it loads (not the tests), with the
# build's output in a log shown only when the build fails.
run: deps
	@cmake --preset host >/dev/null
	@echo "building the runner and the native firmware (log: $(HOST)/run-build.log)"
	@cmake --build --preset host -j $(JOBS) --target vboard_runner >$(HOST)/run-build.log 2>&1 \
		|| { cat $(HOST)/run-build.log; exit 1; }
	@$(HOST)/tools/vboard/vboard run scenarios/drive.scn --vcd $(OUT)/drive.vcd --csv $(OUT)/drive.csv --plot $(OUT)/drive.png

# The runner and the native firmware it loads, and nothing else: no test
# suites.
runner: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target vboard_runner

# The board live in the browser: `make dashboard [SCN=file.scn] [PORT=8080]
# [CORE=native|emulated] [SPEED=1]`, then open the address it prints (a
# desktop session gets it opened).
PORT ?= 8080
CORE ?= native
SPEED ?= 1
dashboard: runner $(if $(filter emulated,$(CORE)),image)
	@if command -v xdg-open >/dev/null 2>&1 && [ -n "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  (sleep 1; xdg-open http://127.0.0.1:$(PORT)/ >/dev/null 2>&1) & fi; \
	$(HOST)/tools/vboard/vboard serve $(SCN) --core $(CORE) --port $(PORT) --speed $(SPEED)

# The image check (image_check) is one of the host tests: it reads the image
# that the first prerequisite has just built. Then the same tests under the
# sanitizers, cppcheck and clang-tidy on the firmware, a short fuzzing run
# of the serial receiver (it prints the rate), and the OSS-Fuzz build of the
# same target checked against its seeds.
test: deps-test image host host-sanitize
	ctest --preset host -j $(JOBS)
	@cat $(HOST)/handler-cost.txt
	ctest --preset host-sanitize -j $(JOBS) -E '$(SANITIZE_SKIP)'
	scripts/static-analysis
	scripts/fuzz $(FUZZ_SECONDS)
	scripts/fuzz-build-check

fuzz: deps
	scripts/fuzz

# What the shipped scenarios reach of the firmware's own code, on both cores:
# out/coverage/native/ and out/coverage/emulated/ (index.html, lcov.info,
# cobertura.xml), the summary on the terminal, and the JUnit report out/junit.xml.
.PHONY: coverage
coverage: image
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS) --target vboard_runner
	$(HOST)/tools/vboard/vboard test scenarios --core both -j $(JOBS) -q \
		--coverage $(OUT)/coverage --junit $(OUT)/junit.xml

static-analysis: host
	scripts/static-analysis

flash: image deps-board
	$(OPENOCD) -c "program $(IMAGE)/firmware.elf verify reset exit"

debug: image deps-board
	scripts/debug $(IMAGE)/firmware.elf

# The same session on the virtual board: the image on the emulated core,
# playing SCENARIO, with gdb stopped at main (scripts/debug-board).
SCENARIO ?= scenarios/drive.scn
debug-board: image runner
	scripts/debug-board $(SCENARIO) $(IMAGE)/firmware.elf

clean:
	rm -rf build $(OUT)
