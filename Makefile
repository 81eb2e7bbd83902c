# Front door. `make run` drives the vehicle on the virtual board; `make test`
# builds everything and runs every test. Both install what they need first.
JOBS ?= 2
HOST := build/host
IMAGE := build/image
OUT := out

.PHONY: all deps host image run test test-host test-sanitize flash debug clean

all: host image

deps:
	@scripts/setup-deps

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

image: deps
	@cmake --preset image >/dev/null
	@cmake --build --preset image -j $(JOBS)

run: host
	@mkdir -p $(OUT)
	$(HOST)/tools/vboard/vboard run scenarios/drive.scn --vcd $(OUT)/drive.vcd --csv $(OUT)/drive.csv --plot $(OUT)/drive.png

test: image host
	ctest --preset host -j $(JOBS)

flash: image
	openocd -f interface/stlink.cfg -f target/stm32f4x.cfg -c "program $(IMAGE)/firmware.elf verify reset exit"

debug: image
	scripts/debug $(IMAGE)/firmware.elf

clean:
	rm -rf build $(OUT)
