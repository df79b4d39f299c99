"""The layers of src/ are enforced by the build (cmake/layers.cmake): in a scratch copy of the tree,
a probe source is added to every layer folder for every other layer, including one header of it;
the probe compiles (with the command the build itself uses) exactly when the included layer lies
below its own, as the list in cmake/layers.cmake declares. An upward include fails with the header
not found. Also: no source climbs out of its folder with a relative include, which would step
around the include roots.

Run by ctest (the `layering` test) with CMAKE and CXX naming the build's tools.
"""

from __future__ import annotations

import concurrent.futures
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
LAYER_CALL = re.compile(r"^screenproxy_layer\(([^)]*)\)", re.MULTILINE)


def declared_layers() -> dict[str, set[str]]:
    """Each layer and the layers it may see (itself included), read from cmake/layers.cmake."""
    visible: dict[str, set[str]] = {}
    for call in LAYER_CALL.findall((REPO / "cmake" / "layers.cmake").read_text()):
        name, *uses = call.split()
        visible[name] = {name}.union(*(visible[u] for u in uses))
    return visible


def lightest_header(layer: str) -> str:
    """The layer's smallest header: a probe that may include it compiles quickly."""
    root = REPO / "src"
    headers = sorted((root / layer).rglob("*.h"), key=lambda p: p.stat().st_size)
    return str(headers[0].relative_to(root))


def test_declared_layers_cover_src():
    visible = declared_layers()
    assert {"base", "http", "screening", "server", "forwarding", "app"} <= visible.keys()
    folders = {p.name for p in (REPO / "src").iterdir() if p.is_dir()}
    assert folders <= visible.keys()
    # The picture docs/architecture.md draws.
    assert visible["http"] == {"http", "base"}
    for middle in ("screening", "server", "forwarding"):
        assert visible[middle] & {"screening", "server", "forwarding", "app"} == {middle}
    assert visible["app"] >= folders


def test_no_relative_include_leaves_its_folder():
    climbing = [f"{p.relative_to(REPO)}: {line.strip()}"
                for p in sorted((REPO / "src").rglob("*")) if p.suffix in (".h", ".cpp")
                for line in p.read_text().splitlines()
                if re.match(r'\s*#\s*include\s*"\.\./', line)]
    assert climbing == []


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    """A configured scratch copy of the tree with the probes in place: (build dir, probes)."""
    cmake = os.environ.get("CMAKE", "cmake")
    root = tmp_path_factory.mktemp("layering")
    src = root / "src"
    shutil.copytree(REPO / "src", src)
    shutil.copytree(REPO / "cmake", root / "cmake")
    shutil.copy(REPO / "CMakeLists.txt", root)
    visible = declared_layers()
    layers = sorted(p.name for p in src.iterdir() if p.is_dir())
    probes = []
    for layer in layers:
        for other in layers:
            header = lightest_header(other)
            probe = src / layer / f"layering_probe_{other}.cpp"
            probe.write_text(f'#include "{header}"\n')
            probes.append((layer, other, header, probe, other in visible[layer]))
    build = root / "build"
    args = [cmake, "-S", str(root), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
            "-DSCREENPROXY_TESTS=OFF", "-DSCREENPROXY_BENCH=OFF", "-DSCREENPROXY_JEMALLOC=OFF"]
    if os.environ.get("CXX"):
        args.append(f"-DCMAKE_CXX_COMPILER={os.environ['CXX']}")
    out = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return build, probes


def test_an_include_builds_exactly_when_it_points_down(scratch):
    build, probes = scratch
    commands = {Path(e["file"]).resolve(): e
                for e in json.loads((build / "compile_commands.json").read_text())}

    def compile_probe(probe):
        entry = commands[probe.resolve()]
        out = subprocess.run(entry["command"], shell=True, cwd=entry["directory"],
                             capture_output=True, text=True, timeout=120)
        return out.returncode == 0, out.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(compile_probe, [p[3] for p in probes]))

    wrong = []
    for (layer, other, header, _, allowed), (built, stderr) in zip(probes, results):
        if built != allowed:
            wrong.append(f"{layer} including {header}: {'built' if built else 'failed'}\n{stderr}")
        elif not built and f"{header}: No such file or directory" not in stderr:
            wrong.append(f"{layer} including {header} failed for another reason:\n{stderr}")
    assert wrong == []
    # Both outcomes occurred: the table is not all one way.
    assert {p[4] for p in probes} == {True, False}
