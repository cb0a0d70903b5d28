# Two commands for a newcomer: `make check` runs every test, `make demo` runs
# the main job. Both install what they need first.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: check check-layers check-format format lint lint-scripts demo deps host asan arm fuzz-build board board-tool \
  test-host test-asan test-arm test-fuzz fuzz model clean bench package

deps:
	@bash scripts/install-deps.sh $(BUILD)/install-deps.log

# The check builds stop on any warning (MURO_WERROR). The ARM one is a Release
# build, so that the optimiser's warnings at -O3 are checked too. A build
# directory made before a change of these settings is configured again.
$(BUILD)/host/build.ninja: Makefile | deps
	cmake -S . -B $(BUILD)/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURO_WERROR=ON
$(BUILD)/asan/build.ninja: Makefile | deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMURO_SANITIZE=ON -DMURO_WERROR=ON
$(BUILD)/arm/build.ninja: Makefile | deps
	cmake -S . -B $(BUILD)/arm -G Ninja -DCMAKE_BUILD_TYPE=Release -DMURO_WERROR=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabi.cmake \
	  -DMURO_HOST_BUILD_DIR=$(abspath $(BUILD))/host
# The firmware package is built from a Release build of its own.
$(BUILD)/arm-release/build.ninja: | deps
	cmake -S . -B $(BUILD)/arm-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-linux-gnueabi.cmake
# The fuzz targets: clang with libFuzzer, ASan and UBSan.
$(BUILD)/fuzz/build.ninja: Makefile | deps
	cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMURO_FUZZ=ON -DMURO_WERROR=ON

host: deps $(BUILD)/host/build.ninja
	cmake --build $(BUILD)/host -j $(JOBS)
asan: deps $(BUILD)/asan/build.ninja
	cmake --build $(BUILD)/asan -j $(JOBS)
arm: deps $(BUILD)/arm/build.ninja
	cmake --build $(BUILD)/arm -j $(JOBS)
fuzz-build: deps $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fat_image_fuzz prepare_fuzz

test-host: host
	cd $(BUILD)/host && ctest -j $(JOBS) --output-on-failure
test-asan: asan
	cd $(BUILD)/asan && ctest -j $(JOBS) --output-on-failure
# The ARM tests compare the board build's muro_test with the host build's.
test-arm: arm host
	cd $(BUILD)/arm && ctest -j $(JOBS) --output-on-failure

# The tool on the board's kind of kernel: Debian's armhf kernel under
# qemu-system-arm (vexpress-a9) with the card as its SD card, the kernel's
# vfat reading and writing what the tool left, and real power cuts of the
# emulator during the commit (scripts/board_kernel/). Packages are fetched
# once into $(BUILD)/board-kernel/cache.
board-tool: deps $(BUILD)/arm/build.ninja
	cmake --build $(BUILD)/arm -j $(JOBS) --target muro_test
board: board-tool
	bash scripts/board_kernel/board_kernel.sh $(BUILD)

# The firmware package for the board's launcher: $(BUILD)/package/kavohdfw.bin.
PACKAGE_TARGETS = muro_test boot_launcher muro_wav i2c_rw
package: deps $(BUILD)/arm-release/build.ninja
	cmake --build $(BUILD)/arm-release -j $(JOBS) --target $(PACKAGE_TARGETS)
	bash scripts/package.sh $(BUILD)/arm-release $(BUILD)/package

# Every seed and regression input once, then a short fuzzing run of each target.
FUZZ_CHECK_SECONDS ?= 45
test-fuzz: fuzz-build
	bash scripts/fuzz.sh $(BUILD)/fuzz check $(FUZZ_CHECK_SECONDS)

# No source in fat/ includes from card_tool/; no library code from tests;
# card_tool/ includes only the library's public headers, which include no
# internal one; no source outside tests/ has more than 350 lines.
check-layers:
	@bash scripts/check_layers.sh

# The style: clang-format (.clang-format) on every C++ source and header.
# `make format` formats them in place; check-format fails naming those that
# are not.
format: deps
	@bash scripts/lint/check_format.sh --fix
check-format: deps
	@bash scripts/lint/check_format.sh

# clang-tidy (.clang-tidy) over the project's C++ sources, as the host build
# compiles them (its compile_commands.json), LINT_JOBS at a time; then the
# scripts: shellcheck on the shell scripts, ruff on the Python ones.
LINT_JOBS ?= 2
lint: deps $(BUILD)/host/build.ninja lint-scripts
	@bash scripts/lint/tidy.sh $(BUILD)/host $(LINT_JOBS)
lint-scripts: deps
	@bash scripts/lint/check_scripts.sh

check: check-layers check-format lint test-host test-asan test-arm test-fuzz
	@echo "make check: style and lint clean, all tests passed (host, sanitizers, 32-bit ARM under qemu-arm, fuzzing)"

# The long fuzzing campaign: both targets at once, FUZZ_SECONDS each.
FUZZ_SECONDS ?= 1800
fuzz: fuzz-build
	bash scripts/fuzz.sh $(BUILD)/fuzz campaign $(FUZZ_SECONDS)

# The model's long campaign: random operation sequences on every volume
# shape for SECONDS. A failing sequence is cut down, printed with the
# command that repeats it, and kept in fat/tests/model_regressions/, which
# the model test replays.
SECONDS ?= 300
model: host
	$(BUILD)/host/fat/tests/fat_model_campaign --seconds $(SECONDS) --out fat/tests/model_regressions

# The demo needs only the host build's muro_test; its full-boot mode
# (`make demo MODE=boot`) the launcher and the alert player as well; its
# package mode (`make demo MODE=package`) the firmware package and the launcher;
# its kernel mode (`make demo MODE=kernel`) the ARM muro_test, run on the
# emulated board's own kernel.
DEMO_TARGETS = muro_test
DEMO_TARGETS_boot = muro_test boot_launcher muro_wav
DEMO_TARGETS_package = boot_launcher
DEMO_TARGETS_kernel = muro_test
DEMO_SCRIPT = scripts/demo.sh
DEMO_SCRIPT_boot = scripts/demo_boot.sh
DEMO_SCRIPT_package = scripts/demo_package.sh
DEMO_SCRIPT_kernel = scripts/board_kernel/demo_kernel.sh
DEMO_NEEDS_package = package
DEMO_NEEDS_kernel = board-tool
demo: deps $(BUILD)/host/build.ninja $(DEMO_NEEDS$(MODE:%=_%))
	$(if $(DEMO_SCRIPT$(MODE:%=_%)),,$(error MODE=$(MODE): leave MODE out, or MODE=boot for the full boot, MODE=package for the delivery by firmware package, or MODE=kernel for the board's own kernel))
	cmake --build $(BUILD)/host -j $(JOBS) --target $(DEMO_TARGETS$(MODE:%=_%))
	bash $(DEMO_SCRIPT$(MODE:%=_%)) $(BUILD)

# BASELINE=DIR: another host build, measured beside this one (same final cards).
# The board's static muro_test (the ARM build beside each host build) is
# timed under qemu-arm too.
bench: host $(BUILD)/arm/build.ninja
	cmake --build $(BUILD)/arm -j $(JOBS) --target muro_test
	bash bench/prepare_bench.sh $(BUILD)/host 5 $(BASELINE)

clean:
	rm -rf $(BUILD)
