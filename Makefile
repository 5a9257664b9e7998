# Thin wrapper around CMake; see README.md.
BUILD_DIR   ?= build
RELEASE_DIR ?= build-release
JOBS        ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 4 ] && n=4; echo $$n)

# WERROR=ON makes every compiler warning an error (.ci/run builds so).
WERROR      ?= OFF
CMAKE_WERROR = -DGB2UTF8_WERROR=$(WERROR)

# Installs the missing Debian packages of the named groups of tools/packages.txt, saying which;
# with none missing it does nothing.
NEED_PACKAGES = bash tools/need-packages

.PHONY: all build release demo test sanitize tidy bench fuzz fuzz-smoke package deb clean \
        windows test-windows package-windows

# Plain `make` builds the program and the table generator with what is installed; only the
# targets that run tests, benchmarks or packaging install missing packages (each says which first).
all: release

release:
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DGB2UTF8_TESTS=OFF $(CMAKE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target gb2utf8 make-allchar

# The program with its tests, in $(BUILD_DIR).
build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_WERROR)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Builds the program quietly (the build's output goes to $(RELEASE_DIR)/demo-build.log and is
# shown only when the build fails), converts the bundled sample in a scratch directory holding
# AllChar.txt and shows the result.
DEMO_LOG = $(RELEASE_DIR)/demo-build.log
demo:
	@mkdir -p $(RELEASE_DIR)
	@$(MAKE) --no-print-directory release >$(DEMO_LOG) 2>&1 \
	  || { cat $(DEMO_LOG) >&2; echo "demo: the build failed (its output is in $(DEMO_LOG))" >&2; \
	       exit 1; }
	@rm -rf $(RELEASE_DIR)/demo && mkdir -p $(RELEASE_DIR)/demo
	@cp data/AllChar.txt examples/sample.txt $(RELEASE_DIR)/demo/
	@cd $(RELEASE_DIR)/demo && ../converter/gb2utf8 sample.txt sample.out
	@cmp -s $(RELEASE_DIR)/demo/SAMPLE.OUT examples/sample.expected.txt \
	  || { echo "demo: the output differs from examples/sample.expected.txt" >&2; exit 1; }
	@echo "gb2utf8 sample.txt sample.out  ->  $(RELEASE_DIR)/demo/SAMPLE.OUT:"
	@echo
	@tr -d '\r' <$(RELEASE_DIR)/demo/SAMPLE.OUT

test:
	@$(NEED_PACKAGES) test
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole test suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(NEED_PACKAGES) sanitize
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug $(CMAKE_WERROR) \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
	cmake --build build-sanitize -j $(JOBS)
	GB2UTF8_SANITIZED=1 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS)

# clang-tidy (.clang-tidy) over every file the build in $(BUILD_DIR) compiles.
TIDY_FILES = '$(CURDIR)/(core|converter|runtime|platform|tree|bench|fuzz|tests|tools)/'
tidy:
	@$(NEED_PACKAGES) tidy
	@$(MAKE) --no-print-directory build
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet $(TIDY_FILES)

bench:
	@$(NEED_PACKAGES) bench
	bash bench/run.sh

FUZZ_SECONDS ?= 60
fuzz:
	@$(NEED_PACKAGES) fuzz
	bash fuzz/run.sh $(FUZZ_SECONDS)

fuzz-smoke:
	@$(NEED_PACKAGES) fuzz
	bash fuzz/run.sh --smoke

package:
	@$(NEED_PACKAGES) package
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DGB2UTF8_TESTS=OFF $(CMAKE_WERROR)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target package

# The Debian package from the commit checked out (uncommitted changes are not in it): the
# upstream tarball gb2utf8_<version>.orig.tar.gz made by git archive (without debian/), unpacked
# with debian/ beside it under $(DEB_DIR), and built there by dpkg-buildpackage into the source
# package (.dsc, .debian.tar.xz) and the .deb, with .buildinfo and .changes. The unit and
# end-to-end tests run during the build; DEB_BUILD_OPTIONS=nocheck leaves them out.
DEB_DIR ?= build-deb
deb:
	@$(NEED_PACKAGES) deb
	@git rev-parse --verify -q HEAD >/dev/null \
	  || { echo "deb: the upstream tarball is made from a git commit: run it in a git checkout" >&2; \
	       exit 1; }
	rm -rf $(DEB_DIR) && mkdir -p $(DEB_DIR)
	upstream=$$(dpkg-parsechangelog -S Version | sed 's/-[^-]*$$//') && \
	  git archive --format=tar --prefix=gb2utf8-$$upstream/ HEAD -- . ':(exclude)debian' \
	    | gzip -9n >$(DEB_DIR)/gb2utf8_$$upstream.orig.tar.gz && \
	  tar -xzf $(DEB_DIR)/gb2utf8_$$upstream.orig.tar.gz -C $(DEB_DIR) && \
	  git archive --format=tar HEAD debian | tar -xf - -C $(DEB_DIR)/gb2utf8-$$upstream && \
	  cd $(DEB_DIR)/gb2utf8-$$upstream && \
	  DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" dpkg-buildpackage -us -uc

# gb2utf8.exe, cross-built with MinGW-w64 (see README.md, "On Windows"), with its tests.
WINDOWS_DIR ?= build-windows
windows:
	@$(NEED_PACKAGES) windows
	cmake -S . -B $(WINDOWS_DIR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_WERROR) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tools/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_DIR) -j $(JOBS)

package-windows: windows
	cmake --build $(WINDOWS_DIR) --target package-zip

# The unit tests and the services' tests under wine, then the programs themselves under wine,
# beside the Linux build's programs for the bytes both must give.
# Under load, wine has been seen to fail a program's start once (a test over in 0.01 s, no
# output): a test that fails is run once more, so only a failure that repeats fails the target.
test-windows: package-windows release
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure -j $(JOBS) --repeat until-pass:2
	GB2UTF8=$(WINDOWS_DIR)/converter/gb2utf8.exe python3 -B tests/windows/test_wine.py \
	  --linux $(RELEASE_DIR)/converter/gb2utf8 --package-dir $(WINDOWS_DIR)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target gb2utf8-tree
	python3 -B tests/windows/test_wine_tree.py --windows $(WINDOWS_DIR)/tree/gb2utf8-tree.exe \
	  --linux $(RELEASE_DIR)/tree/gb2utf8-tree --table data/AllChar.txt

clean:
	rm -rf build build-release build-sanitize build-bench build-fuzz build-deb build-windows
