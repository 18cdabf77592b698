"""Smoke test of an installed tarnwick wheel, run by scripts/release.sh.

Run it with the interpreter of a fresh virtual environment into which only
the wheel was installed, from outside the source tree, with warnings as
errors::

    python -X dev -W error scripts/wheel_smoke.py dist/tarnwick-*.whl

It checks that the modules come from the environment (not the source tree),
that the metadata carries the version, licence and stub package, that the
native module answers a short run the way docs/tarnwick-module.md shows, and imports
every other top-level package of the wheel.
"""

from __future__ import annotations

import importlib
import importlib.metadata
import json
import pathlib
import sys
import sysconfig
import zipfile

POLICY = """
policies:
  - name: stop-loop
    priority: 10
    when: {count: {exact_repeat: 3}}
    do: {type: Abort, params: {reason: "looping"}}
  - name: slow-down
    when: {count: {exact_repeat: 2}}
    do: {type: Backoff, params: {base_ms: 100}}
"""

# Packages that must import with nothing but the wheel installed.
REQUIRED = ("tarnwick", "tarnwick_adapters")


def top_level_packages(wheel: pathlib.Path) -> list[str]:
    """The importable top-level modules and packages the wheel installs."""
    names: set[str] = set()
    with zipfile.ZipFile(wheel) as archive:
        for entry in archive.namelist():
            first = entry.split("/", 1)[0]
            if first.endswith((".dist-info", ".data", ".libs", "-stubs")):
                continue
            if "/" in entry and entry.endswith("/__init__.py"):
                names.add(first)
            elif "/" not in entry and entry.endswith((".py", ".so")):
                names.add(entry.split(".", 1)[0])
    return sorted(names)


def check_installed(name: str) -> None:
    """Fails unless NAME was imported from the environment's site-packages."""
    module = sys.modules[name]
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    where = pathlib.Path(module.__file__ or "").resolve()
    if site not in where.parents:
        raise SystemExit(f"{name} was imported from {where}, not from {site}")


def check_metadata() -> None:
    meta = importlib.metadata.metadata("tarnwick")
    version = meta["Version"]
    if not version or version.count(".") != 2:
        raise SystemExit(f"unexpected version {version!r}")
    licence = meta.get_all("License-Expression")
    if licence != ["Apache-2.0"]:
        raise SystemExit(f"licence metadata: {licence!r}")
    files = {str(f) for f in importlib.metadata.files("tarnwick") or []}
    wanted = ["tarnwick-stubs/__init__.pyi", "licenses/LICENSE", "licenses/LICENSES/libyaml.txt"]
    for suffix in wanted:
        if not any(f.endswith(suffix) for f in files):
            raise SystemExit(f"{suffix} is not installed by the wheel")
    print(f"  tarnwick {version}, {licence[0]}")


def check_native() -> None:
    import tarnwick

    orchestrator = tarnwick.Orchestrator(POLICY)
    seen = []
    for step in range(1, 4):
        intervention, report = orchestrator.process("smoke", step, "search", '{"q": "x"}')
        seen.append(None if intervention is None else repr(intervention))
        if intervention is not None and report is not None:
            orchestrator.record_intervention_outcome(report, "applied")
    if seen[0] is not None or "Backoff" not in str(seen[1]) or "Abort" not in str(seen[2]):
        raise SystemExit(f"unexpected interventions {seen}")
    metrics = json.loads(orchestrator.get_metrics().to_json())
    if metrics["intervention_count"] != 2:
        raise SystemExit(f"unexpected metrics {metrics}")
    canonical = tarnwick.canonicalize_args('{"q": "x", "ts": 5}', ["ts"])
    if canonical != '{"q":"x"}':
        raise SystemExit(f"canonicalize_args gave {canonical!r}")
    print(f"  native module: {seen[1]}, then {seen[2]}")


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(f"usage: {sys.argv[0]} WHEEL")
    wheel = pathlib.Path(sys.argv[1])
    check_metadata()
    check_native()
    check_installed("tarnwick")
    packages = top_level_packages(wheel)
    for name in packages:
        if name == "tarnwick":
            continue
        try:
            importlib.import_module(name)
        except ModuleNotFoundError as error:
            # Another package may need one of the optional extras; a required
            # package failing, or a module of the wheel missing, is a fault.
            if name in REQUIRED or (error.name or "").split(".")[0] in packages:
                raise
            print(f"  {name}: needs {error.name} (an optional extra), not imported")
            continue
        check_installed(name)
        print(f"  imported {name}")
    print(f"  smoke test passed on Python {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
