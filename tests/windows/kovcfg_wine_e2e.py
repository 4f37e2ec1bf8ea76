#!/usr/bin/env python3
"""kovcfg.exe under Wine in a tmux pane of 80x25, read back cell by cell (character, foreground
and background) from capture-pane: the zero-filled form kovcfg creates, a filled record with its
code page 437 glyphs, editing and F1, ESC, a failed save, Ctrl+C, a console too small, and
--print/--set.

    kovcfg_wine_e2e.py KOVCFG_EXE

Wine's console fault: a cell in foreground 7 on a coloured background, drawn after a cell of
another foreground, loses its background. No picture here has that combination except the reset
screen at the end, whose colours are not asserted."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

KOVCFG = os.path.abspath(sys.argv[1])
WINE = os.environ.get("KOV_WINE", "/usr/lib/wine/wine64")
ENV = dict(os.environ, WINEDEBUG="-all", LANG="C.UTF-8")
failures = []

# ---- the screen, cell by cell -------------------------------------------------------------

# SGR colour numbers in ANSI order, as PC colour numbers.
ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7]


def parse_cells(text, columns=80, rows=25):
    """capture-pane -e output as rows of (char, fg, bg); colours carry over from cell to cell
    and from line to line, as tmux writes them. None for the terminal's default colour."""
    cells = []
    fg = bg = None
    for line in text.split("\n")[:rows]:
        row = []
        i = 0
        while i < len(line):
            m = re.match(r"\x1b\[([0-9;]*)m", line[i:])
            if m:
                codes = [int(c) if c else 0 for c in m.group(1).split(";")]
                j = 0
                while j < len(codes):
                    c = codes[j]
                    if c == 0:
                        fg = bg = None
                    elif 30 <= c <= 37:
                        fg = ANSI_TO_PC[c - 30]
                    elif 90 <= c <= 97:
                        fg = ANSI_TO_PC[c - 90] + 8
                    elif 40 <= c <= 47:
                        bg = ANSI_TO_PC[c - 40]
                    elif 100 <= c <= 107:
                        bg = ANSI_TO_PC[c - 100] + 8
                    elif c == 39:
                        fg = None
                    elif c == 49:
                        bg = None
                    elif c in (38, 48) and j + 2 < len(codes) and codes[j + 1] == 5:
                        n = codes[j + 2]
                        value = (ANSI_TO_PC[n % 8] + (8 if n >= 8 else 0)) if n < 16 else n
                        if c == 38:
                            fg = value
                        else:
                            bg = value
                        j += 2
                    j += 1
                i += len(m.group(0))
                continue
            row.append((line[i], fg, bg))
            i += 1
        while len(row) < columns:
            row.append((" ", fg, bg))
        cells.append(row[:columns])
    while len(cells) < rows:
        cells.append([(" ", fg, bg)] * columns)
    return cells


class Picture:
    """The form as it should stand, in screen coordinates (1-based column, row); colours as
    PC attribute bytes (foreground bits 0-3, background bits 4-6)."""

    def __init__(self):
        self.ch = [[" "] * 80 for _ in range(25)]
        self.attr = [[0x07] * 80 for _ in range(25)]

    def fill(self, x1, y1, x2, y2, a):
        for y in range(y1, y2 + 1):
            for x in range(x1, x2 + 1):
                self.ch[y - 1][x - 1] = " "
                self.attr[y - 1][x - 1] = a

    def put(self, x, y, text, a):
        for c in text:
            self.ch[y - 1][x - 1] = c
            self.attr[y - 1][x - 1] = a
            x += 1


FRAME, INNER, VALUE, BLOCK = 0x1E, 0x0F, 0x6E, 0x0E


def form(values=None):
    p = Picture()
    p.fill(1, 1, 80, 25, FRAME)
    p.put(5, 1, "Version 1.0", FRAME)
    p.put(36, 1, "KORVALENTH", FRAME)
    p.put(59, 1, "By Orvendel", FRAME)
    p.put(24, 25, " ESC to ABORT  F1 to SAVE and EXIT", FRAME)
    p.fill(5, 2, 75, 24, INNER)
    for y, label in [(3, "Detect Delay (seconds)"), (4, "Enable Delay (seconds)"),
                     (5, "TARGET Directory"), (7, "TARGET File"), (9, "DOS Command Line 1"),
                     (11, "DOS Command Line 2"), (13, "Enable Commandline"),
                     (15, "DOS Command Line 3"), (17, "DOS Command Line 4")]:
        p.put(11, y, label, INNER)
    p.put(24, 20, "Available Commandline Variables", INNER)
    p.fill(5, 21, 75, 24, BLOCK)
    v = dict(detect="0", enable_delay="0", target_dir="", target="", dos1="", dos2="",
             enable="", dos3="", dos4="")
    v.update(values or {})
    p.put(49, 3, v["detect"], VALUE)
    p.put(49, 4, v["enable_delay"], VALUE)
    for y, key in [(6, "target_dir"), (8, "target"), (10, "dos1"), (12, "dos2"),
                   (14, "enable"), (16, "dos3"), (18, "dos4")]:
        p.put(11, y, v[key], VALUE)
    p.put(28, 21, " %1 = " + v["target_dir"] + "       ", BLOCK)
    p.put(28, 22, " %2 = " + v["target"] + "       ", BLOCK)
    p.put(28, 23, " %3 = " + v["target_dir"] + "\\" + v["target"] + "       ", BLOCK)
    return p


def differences(cells, picture):
    out = []
    for y in range(25):
        for x in range(80):
            ch, fg, bg = cells[y][x]
            want_ch = picture.ch[y][x]
            a = picture.attr[y][x]
            if ch != want_ch or fg != (a & 0x0F) or bg != ((a >> 4) & 0x07):
                out.append("(%d,%d) got %r fg %s bg %s, want %r fg %d bg %d"
                           % (x + 1, y + 1, ch, fg, bg, want_ch, a & 0x0F, (a >> 4) & 7))
    return out


# ---- kovcfg.exe in a pane -------------------------------------------------------------------


class Pane:
    count = 0

    def __init__(self, directory, args="", width=80, height=25):
        Pane.count += 1
        # A tmux server of its own for each run: a new session on a server still going away
        # fails.
        self.sock = "kovcfgwin%d-%d" % (os.getpid(), Pane.count)
        command = "%s '%s' %s; echo KOVCFG-EXIT=$?; sleep 600" % (WINE, KOVCFG, args)
        subprocess.run(["tmux", "-L", self.sock, "new-session", "-d", "-x", str(width), "-y",
                        str(height), "-c", directory, command], env=ENV, check=True)

    def capture(self, colours=False):
        args = ["tmux", "-L", self.sock, "capture-pane", "-p"] + (["-e"] if colours else [])
        return subprocess.run(args, capture_output=True, text=True, env=ENV).stdout

    def keys(self, *keys):
        subprocess.run(["tmux", "-L", self.sock, "send-keys"] + list(keys), env=ENV, check=True)
        time.sleep(0.3)

    def wait_for(self, predicate, what, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if predicate(self.capture()):
                return True
            time.sleep(0.1)
        fail(what, self.capture())
        return False

    def wait_text(self, text, seconds=60):
        return self.wait_for(lambda s: text in s, "no '%s' on the screen" % text, seconds)

    def exit_status(self, seconds=60):
        status = []

        def ended(s):
            m = re.search(r"KOVCFG-EXIT=(\d+)", s)
            if m:
                status.append(int(m.group(1)))
            return bool(m)

        self.wait_for(ended, "kovcfg.exe did not end", seconds)
        return status[0] if status else None

    def close(self):
        subprocess.run(["tmux", "-L", self.sock, "kill-server"], capture_output=True)


def fail(what, screen=""):
    failures.append(what)
    print("FAIL: " + what, file=sys.stderr)
    if screen:
        print("--- screen:\n" + screen, file=sys.stderr)


def check(condition, what, screen=""):
    if not condition:
        fail(what, screen)


def record(**fields):
    """An 884-byte kov.cfg with texts (code page 437 bytes) at their offsets."""
    offsets = dict(target_dir=0, target=120, dos1=240, dos2=368, enable=752, dos3=496,
                   dos4=624)
    rec = bytearray(884)
    for name, value in fields.items():
        if name in offsets:
            rec[offsets[name]:offsets[name] + len(value)] = value
    rec[880:882] = fields.get("detect", 0).to_bytes(2, "little")
    rec[882:884] = fields.get("enable_delay", 0).to_bytes(2, "little")
    return bytes(rec)


def text_at(rec, offset):
    return rec[offset:rec.index(b"\0", offset)]


def form_ready(pane):
    # The first drawn screen: keys sent before it would be lost in Wine's start-up.
    return pane.wait_text("F1 to SAVE and EXIT")


def check_form(pane, picture, what):
    # The last cells drawn may still be on their way: look again for a while before failing.
    deadline = time.time() + 20
    while True:
        diff = differences(parse_cells(pane.capture(colours=True)), picture)
        if not diff or time.time() > deadline:
            break
        time.sleep(0.2)
    check(not diff, what + ": %d cells differ, first: %s" % (len(diff), "; ".join(diff[:5])),
          pane.capture())


def fresh_dir(root, name):
    d = os.path.join(root, name)
    os.mkdir(d)
    return d


def main():
    root = tempfile.mkdtemp()
    try:
        run_cases(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("kovcfg.exe under Wine: the forms, edits, F1, ESC, a failed save, the Ctrl+C event, a small "
          "console and the settings as expected")


def run_cases(root):
    # No kov.cfg: the zero-filled one is created and the empty form drawn.
    d = fresh_dir(root, "created")
    pane = Pane(d)
    form_ready(pane)
    check_form(pane, form(), "the zero-filled form")
    cfg = os.path.join(d, "kov.cfg")
    check(os.path.exists(cfg) and open(cfg, "rb").read() == bytes(884),
          "kov.cfg is not 884 zero bytes")
    # ESC: the farewell, status 0, the file as it was.
    pane.keys("Escape")
    check(pane.exit_status() == 0, "ESC did not end with status 0")
    check(open(cfg, "rb").read() == bytes(884), "ESC changed kov.cfg")
    pane.close()

    # A filled record, with glyphs of bytes below 32 and above 127.
    d = fresh_dir(root, "filled")
    cfg = os.path.join(d, "kov.cfg")
    before = record(target_dir=b"C:\\in", target=b"*.trg", dos1=b"echo \x03 \x81",
                    enable=b"copy %3 D:\\out", detect=5, enable_delay=2)
    open(cfg, "wb").write(before)
    pane = Pane(d)
    form_ready(pane)
    filled = form(dict(detect="5", enable_delay="2", target_dir="C:\\in", target="*.trg",
                       dos1="echo \u2665 \u00fc", enable="copy %3 D:\\out"))
    check_form(pane, filled, "the filled form")
    # Edits, F2 (the form again, as loaded), PgUp (back round to DOS Command Line 4), then
    # ESC: nothing saved, the file byte for byte as it was.
    pane.keys("Enter", "Enter", "Enter", "x", "Enter")
    pane.wait_text("%2 = x")
    pane.keys("F2")
    pane.wait_text("%2 = *.trg")
    check_form(pane, filled, "the form after F2")
    pane.keys("PageUp", "last")
    pane.wait_for(lambda s: s.split("\n")[17].startswith("          last"),
                  "PgUp from Detect Delay did not reach DOS Command Line 4")
    pane.keys("Escape")
    check(pane.exit_status() == 0, "ESC after an edit did not end with status 0")
    check(open(cfg, "rb").read() == before, "ESC after an edit changed kov.cfg")
    pane.close()

    # Editing and F1: the texts typed reach the file as code page 437, the others stay.
    pane = Pane(d)
    form_ready(pane)
    # Detect Delay overtyped with 7, then TARGET File replaced by "caf\u00e9.trg" (the first key
    # typed into a field clears it).
    pane.keys("7", "Enter", "Enter", "Enter")
    pane.keys("caf\u00e9.trg", "Enter")
    pane.wait_text("%2 = caf\u00e9.trg")
    pane.keys("F1")
    pane.wait_text("NEW DATA SAVED... EXITING")
    check(pane.exit_status() == 0, "F1 did not end with status 0")
    after = open(cfg, "rb").read()
    check(len(after) == 884, "kov.cfg is not 884 bytes after F1")
    check(after[880:882] == (7).to_bytes(2, "little"), "Detect Delay is not 7: %r" % after[880:882])
    check(after[882:884] == (2).to_bytes(2, "little"), "Enable Delay changed")
    check(text_at(after, 120) == b"caf\x82.trg", "TARGET File: %r" % text_at(after, 120))
    check(text_at(after, 0) == b"C:\\in", "TARGET Directory: %r" % text_at(after, 0))
    check(text_at(after, 240) == b"echo \x03 \x81", "DOS 1: %r" % text_at(after, 240))
    check(text_at(after, 752) == b"copy %3 D:\\out", "Enable: %r" % text_at(after, 752))
    pane.close()

    # A directory typed with a trailing backslash keeps none.
    d = fresh_dir(root, "strip")
    cfg = os.path.join(d, "kov.cfg")
    open(cfg, "wb").write(record())
    pane = Pane(d)
    form_ready(pane)
    pane.keys("Enter", "Enter", "C:\\drop\\")
    pane.keys("Enter")
    pane.wait_text("%3 = C:\\drop\\")
    pane.keys("F1")
    check(pane.exit_status() == 0, "F1 did not end with status 0")
    check(text_at(open(cfg, "rb").read(), 0) == b"C:\\drop",
          "the trailing backslash stayed: %r" % text_at(open(cfg, "rb").read(), 0))
    pane.close()

    # Shift+Tab, Alt+letter and Alt+ESC are no keys of the form, as on a terminal: nothing
    # typed, the form stays.
    d = fresh_dir(root, "modifiers")
    cfg = os.path.join(d, "kov.cfg")
    open(cfg, "wb").write(record())
    pane = Pane(d)
    form_ready(pane)
    pane.keys("Enter", "Enter", "Enter", "a")
    pane.keys("BTab")
    pane.keys("M-b")
    pane.keys("M-Escape")
    pane.keys("c", "Enter")
    pane.wait_for(lambda s: "%2 = ac" in [line.strip() for line in s.split("\n")],
                  "no '%2 = ac' on the screen")
    pane.keys("F1")
    check(pane.exit_status() == 0, "F1 after the modifier keys did not end with status 0")
    check(text_at(open(cfg, "rb").read(), 120) == b"ac",
          "TARGET File after Shift+Tab, Alt+b and Alt+ESC: %r" % text_at(open(cfg, "rb").read(), 120))
    pane.close()

    # A failed save: kov.cfg replaced after it was loaded. F1 says why, ends with status 1 and
    # leaves the new file alone.
    d = fresh_dir(root, "failed")
    cfg = os.path.join(d, "kov.cfg")
    open(cfg, "wb").write(record(target=b"*.a"))
    pane = Pane(d)
    form_ready(pane)
    other = record(target=b"*.other")
    os.rename(cfg, cfg + ".old")
    open(cfg, "wb").write(other)
    pane.keys("Enter", "Enter", "Enter", "z")
    pane.keys("F1")
    pane.wait_text("NEW DATA NOT SAVED: kov.cfg changed since it was loaded")
    check(pane.exit_status() == 1, "a failed save did not end with status 1")
    screen = pane.capture()
    check("kovcfg: NEW DATA NOT SAVED: kov.cfg changed since it was loaded" in screen,
          "the reason does not stay on the console after the form", screen)
    check(open(cfg, "rb").read() == other, "the failed save touched the new kov.cfg")
    check(sorted(os.listdir(d)) == ["kov.cfg", "kov.cfg.old"],
          "files left beside kov.cfg: %s" % sorted(os.listdir(d)))
    pane.close()

    # Ctrl+C under Wine: Wine's console leaves the terminal's ^C to the kernel, which makes it
    # SIGINT, and Wine gives that to the program as the Ctrl+C console event, as a Ctrl+C sent
    # by another program is (on Windows, typed, it is a key of the form; the unit tests check
    # the mode that makes it one). The event ends the form unsaved, with the console given
    # back (STATUS_CONTROL_C_EXIT, 58 in its low byte).
    d = fresh_dir(root, "ctrl_c")
    cfg = os.path.join(d, "kov.cfg")
    open(cfg, "wb").write(before)
    pane = Pane(d)
    form_ready(pane)
    pane.keys("Enter", "Enter", "Enter", "q")
    pane.keys("C-c")
    check(pane.exit_status() == 58, "the Ctrl+C event did not end kovcfg.exe")
    check(open(cfg, "rb").read() == before, "the Ctrl+C event changed kov.cfg")
    check("F1 to SAVE and EXIT" not in pane.capture(), "the form stays after the Ctrl+C event",
          pane.capture())
    pane.close()

    # A console smaller than 80x25 is refused before kov.cfg is touched.
    d = fresh_dir(root, "small")
    pane = Pane(d, width=70, height=20)
    status = pane.exit_status()
    screen = pane.capture()
    check(status == 1, "a 70x20 console was not refused with status 1 (%s)" % status, screen)
    check("kovcfg: the console is 70x20; the form needs at least 80x25" in screen,
          "the refusal does not name the size", screen)
    check(not os.path.exists(os.path.join(d, "kov.cfg")), "kov.cfg was created for a refused form")
    pane.close()

    # Without a console (input redirected) the form is refused before kov.cfg is touched.
    d = fresh_dir(root, "no_console")
    done = subprocess.run([WINE, KOVCFG], cwd=d, env=ENV, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True)
    check(done.returncode == 1, "without a console: status %d" % done.returncode)
    check("kovcfg: needs a console (standard input and output)" in done.stderr,
          "without a console: %r" % done.stderr)
    check(os.listdir(d) == [], "kov.cfg was created without a console")

    # --set and --print need no console; a backslash in a value is written \\, as on every
    # host.
    d = fresh_dir(root, "settings")
    done = subprocess.run([WINE, KOVCFG, "--set", "target_dir=C:\\\\inbox", "target=*.trg",
                           "detect_delay=3"], cwd=d, env=ENV, capture_output=True)
    check(done.returncode == 0, "--set failed: %r" % done.stderr)
    rec = open(os.path.join(d, "kov.cfg"), "rb").read()
    check(text_at(rec, 0) == b"C:\\inbox" and text_at(rec, 120) == b"*.trg" and
          rec[880:882] == (3).to_bytes(2, "little"), "--set stored %r" % rec[:8])
    printed = subprocess.run([WINE, KOVCFG, "--print"], cwd=d, env=ENV, capture_output=True,
                             text=True)
    lines = printed.stdout.replace("\r\n", "\n").splitlines()
    check("target_dir=C:\\\\inbox" in lines and "detect_delay=3" in lines,
          "--print gave %r" % printed.stdout)

    # Arguments are read as the user typed them, not in the ANSI code page: in a folder named
    # as a Windows user's would be, --set stores "caf\u00e9.trg" as code page 437 and --print
    # writes it to a pipe as UTF-8.
    d = os.path.join(fresh_dir(root, "Jos\u00e9"), "kov")
    os.mkdir(d)
    done = subprocess.run([WINE, KOVCFG, "--set", "target=caf\u00e9.trg",
                           "target_dir=dir\u00e9"], cwd=d, env=ENV, capture_output=True)
    check(done.returncode == 0, "--set of a non-ASCII value: status %d, %r"
          % (done.returncode, done.stderr))
    if done.returncode == 0:
        rec = open(os.path.join(d, "kov.cfg"), "rb").read()
        check(text_at(rec, 120) == b"caf\x82.trg" and text_at(rec, 0) == b"dir\x82",
              "--set of non-ASCII values stored %r, %r" % (text_at(rec, 0), text_at(rec, 120)))

    # --print writes UTF-8 to a pipe, and shows the characters on a console, as the error
    # messages do.
    d = fresh_dir(root, "print")
    open(os.path.join(d, "kov.cfg"), "wb").write(record(target=b"caf\x82.trg"))
    printed = subprocess.run([WINE, KOVCFG, "--print"], cwd=d, env=ENV, capture_output=True)
    check(b"target=caf\xc3\xa9.trg\r\n" in printed.stdout,
          "--print to a pipe gave %r" % printed.stdout)
    pane = Pane(d, "--print")
    check(pane.exit_status() == 0, "--print on the console failed", pane.capture())
    check("target=caf\u00e9.trg" in pane.capture().split("\n"),
          "--print on the console shows the name otherwise", pane.capture())
    pane.close()
    pane = Pane(d, "--set na\u00efve=1")
    check(pane.exit_status() == 2, "an unknown setting did not end with status 2", pane.capture())
    check('kovcfg: no setting called "na\u00efve"' in pane.capture(),
          "the error message on the console shows the name otherwise", pane.capture())
    pane.close()

    # A closed output pipe is said as such.
    reader, writer = os.pipe()
    os.close(reader)
    done = subprocess.run([WINE, KOVCFG, "--print"], cwd=d, env=ENV, stdout=writer,
                          stderr=subprocess.PIPE)
    os.close(writer)
    check(done.returncode == 1 and b"kovcfg: standard output: Broken pipe" in done.stderr,
          "--print into a closed pipe: status %d, %r" % (done.returncode, done.stderr))


if __name__ == "__main__":
    main()
