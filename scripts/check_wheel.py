"""Uses an installed tarnu wheel the way a user would, from outside the source
tree: an encrypted file memory (SQLCipher through the bundled libcrypto) is
written, rekeyed, reopened and queried, and the installed `tarnu` command
reports on it. Exits non-zero on any surprise."""

import json
import os
import subprocess
import sys
import sysconfig
import tempfile

import tarnu

site = sysconfig.get_paths()["platlib"]
if not os.path.realpath(tarnu.__file__).startswith(os.path.realpath(site)):
    sys.exit(f"tarnu was imported from {tarnu.__file__}, not from the venv's {site}")

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "wheel.db")
    with tarnu.Tarnu.open_encrypted(path, "first key") as memory:
        memory.store_episode(tarnu.PyNewEpisode("the wheel carries its own crypto", "user", "c", 1))
        memory.rekey("second key")
    with tarnu.Tarnu.open_encrypted(path, "second key") as memory:
        hits = memory.query(tarnu.PyQuery("crypto"))
        if [h.content for h in hits] != ["the wheel carries its own crypto"]:
            sys.exit(f"unexpected hits after rekey: {hits}")
    with open(path, "rb") as f:
        if b"carries its own crypto" in f.read():
            sys.exit("the encrypted file holds the text in the clear")

    # The console script the wheel installs, beside this venv's interpreter.
    command = os.path.join(os.path.dirname(sys.executable), "tarnu")
    shown = subprocess.run([command, "--help"], capture_output=True, text=True)
    if shown.returncode != 0 or "status" not in shown.stdout:
        sys.exit(f"tarnu --help failed: {shown}")
    key_file = os.path.join(tmp, "key")
    with open(key_file, "w") as f:
        f.write("second key\n")
    status = subprocess.run([command, "status", path, "--key-file", key_file, "--json"], capture_output=True, text=True)
    if status.returncode != 0 or json.loads(status.stdout).get("episode_count") != 1:
        sys.exit(f"tarnu status failed: {status}")

# The module must use the libcrypto it carries, not one the system happens to
# have: grafted beside it in tarnu.libs, or (TARNU_WHEEL_CRYPTO=static, the
# manylinux wheels) linked into the module itself, which then needs none.
if os.environ.get("TARNU_WHEEL_CRYPTO") == "static":
    needed = subprocess.run(["objdump", "-p", tarnu.__file__], capture_output=True, text=True, check=True).stdout
    if "libcrypto" in needed or "libssl" in needed:
        sys.exit(f"{tarnu.__file__} asks for a shared libcrypto, not the one linked into it")
else:
    with open("/proc/self/maps") as maps:
        crypto = {line.split()[-1] for line in maps if "libcrypto" in line}
    if not crypto or not all(os.path.dirname(p).endswith("tarnu.libs") for p in crypto):
        sys.exit(f"libcrypto loaded from {sorted(crypto)}, not from the wheel's tarnu.libs")

# The graph page inlines the library the wheel carries in tarnu_tools/assets.
from tarnu_tools import graph  # noqa: E402

with tempfile.TemporaryDirectory() as tmp:
    page = os.path.join(tmp, "graph.html")
    with tarnu.Tarnu.in_memory() as memory:
        first = memory.store_episode(tarnu.PyNewEpisode("the first turn", "user", "c", 1))
        memory.store_episode(tarnu.PyNewEpisode("the next turn", "user", "c", 2, preceding_episode=first))
        counts = graph.write_page(memory, page)
    with open(page, encoding="utf-8") as f:
        if counts["nodes"] != 2 or "The Cytoscape Consortium" not in f.read():
            sys.exit(f"the graph page is not whole: {counts}")

print("wheel ok:", tarnu.__file__, "on Python", sys.version.split()[0])
