# Everything runs in a project-local virtual environment on CPython 3.10,
# found the way a new machine has it (pyenv), or on PATH as python3.10.
PYTHON310 ?= $(shell (PYENV_VERSION=$$(pyenv versions --bare 2>/dev/null | grep '^3\.10' | tail -n 1) pyenv which python 2>/dev/null) || command -v python3.10)
VENV ?= .venv
PY := $(VENV)/bin/python
CIRCUIT ?= examples/circuits/chain_12.qcis

.PHONY: run test bench bench-quick install clean

$(PY):
	@test -n "$(PYTHON310)" || { echo "CPython 3.10 not found (pyenv or python3.10 on PATH)" >&2; exit 1; }
	$(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

# The package with its test dependencies, and the development kit (devkit/:
# the plain-Python transcription, chip and circuit generators) that the
# tests, bench, fuzz and tools import as layout_devkit; editable, so that an
# edit there needs no reinstall.  The kit is not part of the package's wheel.
DEVKIT := -e ./devkit

install: $(PY)
	$(PY) -m pip install -q ".[test]" $(DEVKIT)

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
fuzz: install
	$(PY) -m pip install -q ".[fuzz]"
	mkdir -p build/fuzz-corpus
	$(PY) fuzz/fuzz_reader.py build/fuzz-corpus fuzz/corpus \
		-max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz- -print_final_stats=1
	if test -x $(PY_ASAN); then \
		$(PY_ASAN) -m pip install -q ".[test,fuzz]" $(ASAN_BUILD) && \
		$(PY_ASAN) -m pip install -q $(DEVKIT) && \
		$(ASAN_ENV) $(PY_ASAN) fuzz/fuzz_reader.py -runs=0 build/fuzz-corpus fuzz/corpus; \
	fi

clean:
	rm -rf build $(VENV) $(VENV_ASAN)
