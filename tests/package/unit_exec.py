"""The command line and environment systemd gives the service of a unit file, for
tests/package/install_test.sh (which runs the installed proxy exactly so) and test_kit.py.

    unit_exec.py UNIT ROOT argv|env    prints the arguments or NAME=value pairs, NUL-terminated

Only what the packaged unit uses: one ExecStart, EnvironmentFile= (read below ROOT; NAME=value
lines, '#' comments, optional quotes), ${NAME} as one whole argument and $NAME split at blanks.
"""

from __future__ import annotations

import re
import shlex
import sys
from pathlib import Path


def unit_settings(text: str) -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        out.setdefault(key.strip(), []).append(value.strip())
    return out


def environment_file(text: str) -> dict[str, str]:
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, value = line.split("=", 1)
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[key.strip()] = value
    return env


def exec_argv(command: str, env: dict[str, str]) -> list[str]:
    argv: list[str] = []
    for word in shlex.split(command):
        whole = re.fullmatch(r"\$\{(\w+)\}", word)
        split = re.fullmatch(r"\$(\w+)", word)
        if whole:
            argv.append(env.get(whole.group(1), ""))
        elif split:
            argv.extend(env.get(split.group(1), "").split())
        else:
            argv.append(re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), word))
    return argv


def service(unit: Path, root: Path, files: dict[str, Path] | None = None
            ) -> tuple[list[str], dict[str, str]]:
    """The argv and environment of the unit's service; an EnvironmentFile is read below root, or
    from files[its name] where given."""
    settings = unit_settings(unit.read_text())
    env: dict[str, str] = {}
    for name in settings.get("EnvironmentFile", []):
        optional = name.startswith("-")
        path = (files or {}).get(name.lstrip("-")) or root / name.lstrip("-").lstrip("/")
        if path.exists() or not optional:
            env.update(environment_file(path.read_text()))
    (command,) = settings["ExecStart"]
    return exec_argv(command, env), env


if __name__ == "__main__":
    argv, env = service(Path(sys.argv[1]), Path(sys.argv[2]))
    items = argv if sys.argv[3] == "argv" else [f"{k}={v}" for k, v in env.items()]
    sys.stdout.write("".join(item + "\0" for item in items))
