"""Real text corpora for the classification of gb2utf8-tree, built from installed Debian packages.

Sources (each installed by the `test` group of tools/packages.txt):
- the translations of the packages on the system, /usr/share/locale/<lang>/LC_MESSAGES/*.mo
  (gettext's msgunfmt reads them back): zh_CN saved as GB2312 (and as CP936 where a message
  holds characters outside GB2312), zh_TW as Big5, ja as EUC-JP and Shift_JIS, ko as EUC-KR, and
  every language as UTF-8;
- the packages' copyright files, /usr/share/doc/*/copyright (UTF-8);
- CPython's CJK samples, /usr/lib/python3.*/test/cjkencodings (libpython3.11-testsuite);
- binary files: the .mo catalogues themselves, gzip'd documentation (/usr/share/doc/**/*.gz),
  images (/usr/share/pixmaps, /usr/share/icons), programs (/usr/bin), PDF files where any.

Each file is whole, or a piece of 60 to 400 bytes cut on a character boundary (short files are
where a few bytes decide).
"""

import glob
import os
import random
import re
import subprocess

PIECES_PER_TEXT = 6
UTF8_LANGUAGES = ["de", "fr", "es", "sv", "pt_BR", "pl", "cs", "hu", "tr", "da", "fi", "nl",
                  "it", "ro", "ca", "vi", "ru", "uk", "el", "ja", "ko", "zh_CN", "zh_TW"]


def catalogue_texts(language, whole=False):
    """The translated messages of each catalogue of `language`, one text a catalogue (`whole`:
    the catalogue as a .po file, English messages and their translations)."""
    texts = []
    for mo in sorted(glob.glob(f"/usr/share/locale/{language}/LC_MESSAGES/*.mo")):
        run = subprocess.run(["msgunfmt", "--no-wrap", mo], capture_output=True)
        if run.returncode != 0:
            continue
        po = run.stdout.decode("utf-8", "replace")
        if whole:
            texts.append((os.path.basename(mo), po))
            continue
        messages, taking = [], False
        for line in po.splitlines():
            if line.startswith("msgstr"):
                taking = True
                line = line.split(" ", 1)[1] if " " in line else ""
            elif not line.startswith('"'):
                taking = False
            if taking:
                messages.append(line.strip()[1:-1].replace("\\n", "\n").replace('\\"', '"')
                                .replace("\\t", "\t"))
        text = "\n".join(m for m in messages if m and "Content-Type" not in m)
        if text.strip():
            texts.append((os.path.basename(mo), text))
    return texts


def encodable(text, encoding):
    """The lines of `text` that `encoding` holds, each whole."""
    kept = []
    for line in text.split("\n"):
        try:
            line.encode(encoding)
            kept.append(line)
        except UnicodeEncodeError:
            pass
    return "\n".join(kept)


def pieces(text, encoding, rng, count=PIECES_PER_TEXT):
    """Pieces of `text` of 60 to 400 bytes, each whole characters, that hold non-ASCII."""
    found = []
    for _ in range(count * 4):
        if len(found) == count or len(text) < 30:
            break
        start = rng.randrange(0, max(1, len(text) - 30))
        length = rng.randrange(30, 400)
        piece = text[start:start + length]
        data = piece.encode(encoding)
        while len(data) > 400:
            piece = piece[:-1]
            data = piece.encode(encoding)
        if len(data) >= 60 and any(ord(c) > 127 for c in piece):
            found.append(data)
    return found


def python_samples():
    folders = sorted(glob.glob("/usr/lib/python3*/test/cjkencodings"))
    return folders[-1] if folders else None


def build(root, rng_seed=25):
    """Writes the corpora under `root`; returns [(path, truth, source)]."""
    rng = random.Random(rng_seed)
    files = []

    def add(truth, source, name, data):
        path = os.path.join(root, truth, f"{len(files):05d}-{re.sub(r'[^A-Za-z0-9._-]', '_', name)}")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        files.append((path, truth, source))

    def add_text(truth, source, name, text, encoding):
        if not any(ord(c) > 127 for c in text):
            return
        add(truth, source, name, text.encode(encoding))
        for n, piece in enumerate(pieces(text, encoding, rng)):
            add(truth, source, f"{name}.{n}", piece)

    for name, text in catalogue_texts("zh_CN"):
        add_text("gb2312", "zh_CN .mo as GB2312", name, encodable(text, "gb2312"), "gb2312")
        if encodable(text, "gb2312") != encodable(text, "gbk"):
            add("gb2312", "zh_CN .mo as CP936", name + ".gbk", encodable(text, "gbk").encode("gbk"))
    for name, text in catalogue_texts("zh_CN", whole=True):
        add_text("gb2312", "zh_CN .mo as a GB2312 .po", name + ".po", encodable(text, "gb2312"),
                 "gb2312")
    for name, text in catalogue_texts("zh_TW"):
        add_text("big5", "zh_TW .mo as Big5", name, encodable(text, "big5"), "big5")
    for language, encoding in (("ja", "euc_jp"), ("ja", "shift_jis"), ("ko", "euc_kr")):
        for name, text in catalogue_texts(language)[:20]:
            add_text("other", f"{language} .mo as {encoding}", name, encodable(text, encoding),
                     encoding)
    for name, text in catalogue_texts("zh_CN")[:10]:
        add("other", "zh_CN .mo as UTF-16", name + ".utf16", text.encode("utf-16"))
        add("other", "zh_CN .mo as UTF-16LE", name + ".utf16le", text.encode("utf-16-le"))
    for language in UTF8_LANGUAGES:
        for name, text in catalogue_texts(language)[:15]:
            add_text("utf8", f"{language} .mo as UTF-8", f"{language}.{name}", text, "utf-8")
    for path in sorted(glob.glob("/usr/share/doc/*/copyright")):
        with open(path, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        add_text("utf8", "/usr/share/doc/*/copyright", path.split("/")[4], text, "utf-8")

    samples = python_samples()
    if samples:
        for name, truth in (("gb2312.txt", "gb2312"), ("gbk.txt", "gb2312"),
                            ("big5.txt", "big5"), ("euc_jp.txt", "other"),
                            ("euc_kr.txt", "other"), ("shift_jis.txt", "other"),
                            ("cp949.txt", "other")):
            with open(os.path.join(samples, name), "rb") as f:
                add(truth, "CPython cjkencodings", name, f.read())
        for path in sorted(glob.glob(os.path.join(samples, "*-utf8.txt"))):
            with open(path, "rb") as f:
                add("utf8", "CPython cjkencodings", os.path.basename(path), f.read())

    binaries = (sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))[:60] +
                sorted(glob.glob("/usr/share/doc/*/*.gz"))[:40] +
                sorted(glob.glob("/usr/share/pixmaps/*.png") +
                       glob.glob("/usr/share/icons/**/*.png", recursive=True))[:30] +
                sorted(glob.glob("/usr/bin/*"))[:400] +
                sorted(glob.glob("/usr/share/doc/**/*.pdf", recursive=True))[:10])
    for path in binaries:
        if os.path.isfile(path) and os.path.getsize(path) <= 4 << 20:
            with open(path, "rb") as f:
                data = f.read()
            if not path.startswith("/usr/bin/") or data.startswith(b"\x7fELF"):
                add("binary", "installed binary files", os.path.basename(path), data)
    return files
