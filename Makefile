# Everything runs in a project-local virtual environment on CPython 3.10,
# found the way a new machine has it (pyenv), or on PATH as python3.10.
PYTHON310 ?= $(shell (PYENV_VERSION=$$(pyenv versions --bare 2>/dev/null | grep '^3\.10' | tail -n 1) pyenv which python 2>/dev/null) || command -v python3.10)
VENV ?= .venv
PY := $(VENV)/bin/python
CIRCUIT ?= examples/circuits/chain_12.qcis

.PHONY: run test bench install clean

$(PY):
	@test -n "$(PYTHON310)" || { echo "CPython 3.10 not found (pyenv or python3.10 on PATH)" >&2; exit 1; }
	$(PYTHON310) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

install: $(PY)
	$(PY) -m pip install -q ".[test]"

# The main job: lay out a bundled circuit on the bundled 66-qubit chip.
run: install
	$(VENV)/bin/velmora-layout $(CIRCUIT)

test: install
	$(PY) -m pytest -q

bench: install
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
