# Everything runs in a project-local virtual environment on CPython 3.10,
# found the way a new machine has it (pyenv), or on PATH as python3.10.
PYTHON310 ?= $(shell (PYENV_VERSION=$$(pyenv versions --bare 2>/dev/null | grep '^3\.10' | tail -n 1) pyenv which python 2>/dev/null) || command -v python3.10)
VENV ?= .venv
PY := $(VENV)/bin/python
CIRCUIT ?= examples/circuits/chain_12.qcis

.PHONY: run test bench bench-quick bench-quality install clean

$(PY):
	@test -n "$(PYTHON310)" || { echo "CPython 3.10 not found (pyenv or python3.10 on PATH)" >&2; exit 1; }
	$(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The package with its test dependencies, and the development kit (devkit/:
# the plain-Python transcription, chip and circuit generators) that the
# tests, bench, fuzz and tools import as layout_devkit; editable, so that an
# edit there needs no reinstall.  The kit is not part of the package's wheel.
DEVKIT := -e ./devkit

# The package is installed again only when a source has changed since it
# was last installed with the same extras: a stamp file per set of extras
# (.venv/.installed-test,qiskit for ".[test,qiskit]"), newer than every
# file the build reads.
SOURCES := CMakeLists.txt pyproject.toml devkit/pyproject.toml \
	$(shell find src -type f ! -path '*/__pycache__/*')

$(VENV)/.installed-%: $(PY) $(SOURCES)
	$(PY) -m pip install -q ".[$*]" $(DEVKIT)
	touch $@

install: $(VENV)/.installed-test

# The main job: lay out a bundled circuit on the bundled 66-qubit chip.
run: install
	$(VENV)/bin/velmora-layout $(CIRCUIT)

test: install
	$(PY) -m pytest -q

bench: install
	$(PY) bench/run_all.py

# Fewer repeats, the slowest reference runs skipped (about 2 minutes).
bench-quick: install
	$(PY) bench/run_all.py --quick

# Layout quality against Qiskit's and pytket's layout methods, every layout
# routed by Qiskit's SabreSwap (several minutes; bench/quality.py --help
# runs it in parts).
bench-quality: $(VENV)/.installed-test,bench
	$(PY) bench/quality.py

# The whole test suite against a build with AddressSanitizer and UBSan, in a
# virtual environment of its own.  The interpreter is not instrumented, so
# the ASan runtime is preloaded, with libstdc++ (the interpreter does not
# load it, and ASan must find its __cxa_throw when it starts).  Leak
# detection is off because CPython keeps memory to the end by design; UBSan
# stops at its first report.  pytest captures only sys.stdout/stderr, so
# that a sanitizer report written to file descriptor 2 is seen.
VENV_ASAN ?= .venv-asan
PY_ASAN := $(VENV_ASAN)/bin/python
ASAN_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: sanitize fuzz

$(PY_ASAN):
	@test -n "$(PYTHON310)" || { echo "CPython 3.10 not found (pyenv or python3.10 on PATH)" >&2; exit 1; }
	$(PYTHON310) -m venv $(VENV_ASAN)
	$(PY_ASAN) -m pip install -q --upgrade pip

ASAN_BUILD = -C cmake.define.VELMORA_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
	-C build-dir=build/asan-{wheel_tag}

sanitize: $(PY_ASAN)
	$(PY_ASAN) -m pip install -q ".[test]" $(ASAN_BUILD)
	$(PY_ASAN) -m pip install -q $(DEVKIT)
	$(ASAN_ENV) $(PY_ASAN) -m pytest -q --capture=sys

# A bounded coverage-guided run of the QCIS reader against the host's own
# string operations (fuzz/fuzz_reader.py says how to run it longer).  New
# inputs go to build/fuzz-corpus; the committed corpus is only read.  The
# search runs on the plain build (atheris sees no coverage under the
# preloaded ASan runtime); when the sanitizer build exists, every input
# found is then replayed under it.
FUZZ_SECONDS ?= 60
fuzz: $(VENV)/.installed-test,fuzz
	mkdir -p build/fuzz-corpus
	$(PY) fuzz/fuzz_reader.py build/fuzz-corpus fuzz/corpus \
		-max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz- -print_final_stats=1
	if test -x $(PY_ASAN); then \
		$(PY_ASAN) -m pip install -q ".[test,fuzz]" $(ASAN_BUILD) && \
		$(PY_ASAN) -m pip install -q $(DEVKIT) && \
		$(ASAN_ENV) $(PY_ASAN) fuzz/fuzz_reader.py -runs=0 build/fuzz-corpus fuzz/corpus; \
	fi

# The Qiskit extra ([qiskit], [qasm3]): its tests (tests/test_qiskit.py and
# the README's snippets, its Qiskit one among them;
# skipped where Qiskit is absent), the OpenQASM reference circuits read and
# laid out (tools/check_qasm.py; the folder beside the repository, if there),
# and the stage's cost inside transpile next to Qiskit's own layout stages.
QASM_DIR ?= ../shared/circuits/qasm

.PHONY: install-qiskit test-qiskit check-qasm bench-qiskit

install-qiskit: $(VENV)/.installed-test,qiskit,qasm3

test-qiskit: install-qiskit
	$(PY) -m pytest -q tests/test_qiskit.py tests/test_qiskit_plugin.py tests/test_qiskit_direction.py \
		tests/test_readme.py

# A missing folder is a failure, unless SKIP_MISSING_QASM=1 says to skip.
check-qasm: install-qiskit
	if test -d $(QASM_DIR); then $(PY) tools/check_qasm.py --transpile $(QASM_DIR); \
	elif test -n "$(SKIP_MISSING_QASM)"; then echo "check-qasm: no $(QASM_DIR), skipped"; \
	else echo "check-qasm: no $(QASM_DIR) (set QASM_DIR, or SKIP_MISSING_QASM=1 to skip)" >&2; exit 1; fi

bench-qiskit: install-qiskit
	$(PY) bench/qiskit_layout.py

# End to end through transpile on fake devices with real calibration data
# (bench/pipeline.py; an hour or more, results cached under build/).
.PHONY: bench-pipeline
bench-pipeline: $(VENV)/.installed-test,qiskit,qasm3,bench
	$(PY) bench/pipeline.py $(QASM_DIR)

# The Dask extra ([dask]) and its tests: a batch on a local cluster of two
# worker processes (tests/test_dask.py, skipped where Dask is absent).
.PHONY: install-dask test-dask

install-dask: $(VENV)/.installed-test,dask

test-dask: install-dask
	$(PY) -m pytest -q tests/test_dask.py

# Types (mypy --strict over the package, its .pyi stubs included) and ruff,
# on the package, the tests, the benchmarks, the fuzzing harness and the
# tools.
LINT_FILES = src tests bench fuzz tools

.PHONY: lint wheel wheel-smoke

# No native function is longer than this many lines (lizard, in make lint).
MOST_FUNCTION_LINES = 80

lint: $(VENV)/.installed-test,lint
	$(VENV)/bin/mypy
	$(VENV)/bin/ruff check $(LINT_FILES)
	$(VENV)/bin/lizard src/native --length $(MOST_FUNCTION_LINES) --CCN 1000 --warnings_only

# A wheel as users install it: built in isolation, its C++ runtime symbols
# bound to their oldest versions (src/native/wheel/glibcxx_compat.hpp),
# then repaired by auditwheel (which needs patchelf) to WHEEL_PLAT (into
# dist/); auditwheel refuses when a symbol needs a newer system.  What sets
# the floor is g++ 12's headers: inline code that reads glibc 2.32's
# __libc_single_threaded and calls gcc 11's __throw_bad_array_new_length
# (GLIBCXX_3.4.29).  No manylinux tag lies between 2.31 and 2.34.
WHEEL_PLAT ?= manylinux_2_34_$(shell uname -m)
wheel: $(PY)
	$(PY) -m pip install -q build auditwheel patchelf
	rm -rf build/dist dist
	$(PY) -m build --wheel --outdir build/dist -C cmake.define.VELMORA_PORTABLE_WHEEL=ON \
		-C build-dir=build/wheel-{wheel_tag}
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/auditwheel repair --plat $(WHEEL_PLAT) \
		--wheel-dir dist build/dist/*.whl

# That wheel in a fresh virtual environment: its dependencies as binaries,
# the wheel itself from dist/ with no index, so that nothing is built; then
# its tag, an import, one layout and one search (its threads) and the tool's
# --help.
SMOKE_VENV = build/smoke-venv
wheel-smoke: wheel
	ls dist/*-$(WHEEL_PLAT).whl > /dev/null
	rm -rf $(SMOKE_VENV) build/smoke-wheels
	$(PYTHON310) -m venv $(SMOKE_VENV)
	$(SMOKE_VENV)/bin/python -m pip download -q --only-binary=:all: --dest build/smoke-wheels dist/*.whl
	$(SMOKE_VENV)/bin/python -m pip install -q --only-binary=:all: --no-index \
		--find-links build/smoke-wheels velmora-qcompiler-layout
	cd build && smoke-venv/bin/python -c 'from velmora.qcompiler.mapping import layout; \
		from velmora.qcompiler.mapping.chip import bundled; \
		from velmora.qcompiler.mapping.search import search_layout; \
		placement = layout.generate_layout("CZ Q0 Q1\nCZ Q1 Q2\n", bundled("grid_4x4")); \
		assert sorted(placement) == [0, 1, 2], placement; print("smoke layout", placement); \
		found = search_layout("CZ Q0 Q1\nCZ Q1 Q2\nCZ Q2 Q0\n", bundled("grid_4x4"), threads=4); \
		assert sorted(found) == [0, 1, 2], found; print("smoke search", found)'
	$(SMOKE_VENV)/bin/velmora-layout --help > /dev/null
	@echo "wheel smoke test passed: $$(ls dist)"

# The other CPython versions the package supports, a short smoke test each:
# a build and install in a throw-away virtual environment under build/, then
# tools/smoke.py, whose layouts must be the ones the 3.10 build gives.  Each
# version is found through pyenv, like 3.10.
SMOKE_VERSIONS ?= 3.11 3.12 3.13

.PHONY: smoke-versions
smoke-versions: install
	$(PY) tools/smoke.py --write build/smoke-3.10.json
	set -e; for v in $(SMOKE_VERSIONS); do \
		python=$$(PYENV_VERSION=$$(pyenv versions --bare | grep "^$$v\." | tail -n 1) pyenv which python) \
			|| { echo "CPython $$v not found (pyenv)" >&2; exit 1; }; \
		rm -rf build/venv-smoke-$$v; \
		$$python -m venv build/venv-smoke-$$v; \
		build/venv-smoke-$$v/bin/python -m pip install -q .; \
		build/venv-smoke-$$v/bin/python tools/smoke.py --expect build/smoke-3.10.json; \
	done

clean:
	rm -rf build dist $(VENV) $(VENV_ASAN)
