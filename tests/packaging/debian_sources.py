#!/usr/bin/env python3
"""The Debian 12 archives that this machine's apt uses, as one-line apt sources for a test root.

Reads /etc/apt/sources.list and the enabled files of /etc/apt/sources.list.d (one-line `.list` and
deb822 `.sources`), keeps the `deb` entries of the suites bookworm, bookworm-updates and
bookworm-security with their `main` component, and prints them as `deb URI SUITE main`, the
bookworm entry first: its URI is the mirror that debootstrap fetches from. Exits 1 with the reason
when no bookworm entry is configured.
Usage: debian_sources.py [APT_ETC_DIR]   (default /etc/apt)
"""

import pathlib
import sys

SUITES = ("bookworm", "bookworm-updates", "bookworm-security")


def one_line_entries(text):
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 4 or words[0] != "deb":
            continue
        words = words[1:]
        if words[0].startswith("["):  # options such as [signed-by=...]
            while words and not words[0].endswith("]"):
                words = words[1:]
            words = words[1:]
        if len(words) >= 3:
            yield words[0], words[1], words[2:]


def deb822_entries(text):
    for stanza in text.split("\n\n"):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                yield uri, suite, fields.get("components", "").split()


def entries(apt_dir):
    files = [apt_dir / "sources.list"]
    files += sorted((apt_dir / "sources.list.d").glob("*.list"))
    files += sorted((apt_dir / "sources.list.d").glob("*.sources"))
    for path in files:
        if not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        reader = deb822_entries if path.suffix == ".sources" else one_line_entries
        yield from reader(text)


def main(arguments):
    apt_dir = pathlib.Path(arguments[0] if arguments else "/etc/apt")
    chosen = []
    for uri, suite, components in entries(apt_dir):
        if suite in SUITES and "main" in components and uri.startswith(("http://", "https://")):
            line = f"deb {uri.rstrip('/')} {suite} main"
            if line not in chosen:
                chosen.append(line)
    chosen.sort(key=lambda line: SUITES.index(line.split()[2]))
    if not chosen or chosen[0].split()[2] != "bookworm":
        print(f"no Debian 12 (bookworm) main archive in {apt_dir}/sources.list*", file=sys.stderr)
        return 1
    print("\n".join(chosen))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
