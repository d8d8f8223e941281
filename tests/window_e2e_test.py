#!/usr/bin/env python3
"""End-to-end tests of the status window and of progress on a terminal, on the real executable.

  window_e2e_test.py TAVREL terminal          standard error a pseudo-terminal, then a pipe
  window_e2e_test.py TAVREL xvfb [SHOT_DIR]   a real X server (Xvfb): a screenshot in the middle of
                                              a long compaction; the window gone by itself about a
                                              second after success
  window_e2e_test.py TAVREL ask               the desktop entry's command line under Xvfb: the file
                                              untouched until Start is clicked; Close leaves it

Exits 0 when the tests pass, 1 when one fails, 77 when what they need (Xvfb, xwd, xwininfo, the
sqlite3 shell) is not installed."""
import contextlib
import ctypes
import hashlib
import fcntl
import os
import pty
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zlib

SKIPPED = 77
FINISHED = "Tavrel finished successfully, exiting ..."


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def make_database(path, rows):
    """About 2 KB a row; the last tenth deleted, so that the compaction has pages to drop."""
    subprocess.run(["sqlite3", path], check=True, text=True, stdout=subprocess.DEVNULL, input=f"""
PRAGMA journal_mode=DELETE;
CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB);
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows})
INSERT INTO t SELECT i, randomblob(2000) FROM n;
COMMIT;
DELETE FROM t WHERE id > {rows * 9 // 10};
""")


def environment(folder, **extra):
    """No window system unless `extra` names one; temporary files in `folder`."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TAVREL_LOG")}
    env.update(TMPDIR=folder, TERM="xterm", **extra)
    return env


def plain_lines(db, err, repair=True):
    """The status lines of a default run (of a /C run without `repair`), the temporary file's name
    taken from `err`."""
    temp = re.search(r"Compacting to: (\S+\.tmp)", err)
    check(temp, f"no compaction line in {err!r}")
    return (["Repairing Database..."] if repair else []) + [
        "Compacting to: " + temp.group(1), "Copying back to: " + db,
        "Deleting File : " + temp.group(1), FINISHED]


def screen_of(output, columns):
    """The rows a terminal `columns` wide shows after `output`: text wraps at the last column (the
    wrap waits for the next character, as in xterm), and the cursor moves, carriage returns and
    erasures that the program uses are applied."""
    rows, row, col, at = [""], 0, 0, 0
    pattern = re.compile(r"\x1b\[(\d*)A|(\x1b\[J)|(\r)|(\n)|([^\x1b\r\n])")
    while at < len(output):
        m = pattern.match(output, at)
        check(m, f"unexpected control sequence at {output[at:at + 10]!r}")
        at = m.end()
        up, erase, cr, lf, char = m.groups()
        if up is not None:
            row = max(0, row - int(up or "1"))
        elif erase:
            rows[row] = rows[row][:col]
            del rows[row + 1:]
        elif cr:
            col = 0
        elif lf:  # the terminal's own line end, a carriage return with it
            row, col = row + 1, 0
        else:
            if col == columns:
                row, col = row + 1, 0
            while row >= len(rows):
                rows.append("")
            rows[row] = rows[row][:col].ljust(col) + char + rows[row][col + 1:]
            col += 1
        while row >= len(rows):
            rows.append("")
    return [r for r in rows if r]


def run_on_terminal(argv, env, columns):
    """Runs `argv` with standard error a pseudo-terminal `columns` wide; returns its exit status and
    what it wrote there, with the terminal's own line ends as the program wrote them."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    run = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=slave, env=env)
    os.close(slave)
    raw = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the other side has gone
            break
        if not chunk:
            break
        raw += chunk
    os.close(master)
    return run.wait(), raw.decode().replace("\r\n", "\n")


def terminal_tests(tavrel):
    if not shutil.which("sqlite3"):
        print("terminal: skipped, the sqlite3 shell is not installed")
        return SKIPPED
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "source.db")
        # About 300 MB: a compaction that writes no flush of its own still takes long enough to
        # show its progress more than once.
        make_database(source, 150000)

        # Standard error a terminal: progress rewrites the current line, which then stays as it
        # was. A terminal narrower than a line gets the line cut in its middle, never wrapped.
        for name, columns in (("80 columns", 80), ("40 columns", 40)):
            db = os.path.join(folder, "tty.db")
            shutil.copy(source, db)
            # Compacting only: the default job makes its copy while it checks, before the
            # compaction's line.
            status, err = run_on_terminal([tavrel, db, "/C"], environment(folder), columns)
            check(status == 0, f"{name}: exit status {status}")
            lines = plain_lines(db, err, repair=False)
            rewrites = re.findall(r"\x1b\[J([^\n]*)\n", err)
            progress = [r for r in rewrites if r not in lines]
            check(all(len(r) < columns for r in progress), f"{name}: too wide in {progress!r}")
            # Progress is shown at most a few times a second, so a step over sooner (a copy back
            # that finds most pages in place) may show none; the compaction of 300 MB takes
            # several such turns. Every figure that is shown rewrites its own step's line, and
            # the shares of a step only rise.
            # A step's line whole where it fits beside "  100 %", otherwise its start, "..." and
            # its end.
            fitted = [re.escape(line) if len(line) + 8 < columns else
                      re.escape(line[:5]) + r".*\.\.\..*" for line in lines[0:2]]
            shown = 0
            for line, pattern in zip(lines, fitted):
                shares = [int(m.group(1)) for r in progress
                          for m in [re.fullmatch(pattern + r"  (\d+) %", r)] if m]
                check(shares == sorted(shares), f"{name}: {line!r} falls back in {err!r}")
                shown += len(shares)
            check(shown > 0, f"{name}: no progress in {err!r}")
            strays = [r for r in progress
                      if not re.fullmatch("(?:" + "|".join(fitted) + r")  \d+ [%s]", r)]
            check(not strays, f"{name}: progress of no step in {strays!r}")
            wrapped = [line[i:i + columns] for line in lines for i in range(0, len(line), columns)]
            check(screen_of(err, columns) == wrapped,
                  f"{name}: the terminal shows {screen_of(err, columns)!r}")

        # No window wanted (/N): no progress either, a terminal or not.
        db = os.path.join(folder, "quiet.db")
        shutil.copy(source, db)
        status, err = run_on_terminal([tavrel, db, "/N"], environment(folder), 80)
        check(status == 0 and err == "", f"/N: exit status {status}, {err!r}")

        # Standard error a pipe: the plain lines only.
        db = os.path.join(folder, "pipe.db")
        shutil.copy(source, db)
        run = subprocess.run([tavrel, db], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, env=environment(folder))
        check(run.returncode == 0, f"exit status {run.returncode}")
        check(run.stderr == "".join(line + "\n" for line in plain_lines(db, run.stderr)),
              f"a pipe got {run.stderr!r}")
    print("terminal: progress on a pseudo-terminal, plain lines on a pipe")
    return 0


def read_xwd(data):
    """Returns (width, height, pixel(x, y) -> (r, g, b)) of a 24- or 32-bit TrueColor XWD image."""
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask, ncolors = fields[14], fields[15], fields[16], fields[19]
    check(bits_per_pixel in (24, 32), f"{bits_per_pixel} bits per pixel")
    pixels = data[header_size + 12 * ncolors:]
    size = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def channel(value, mask):
        shift = (mask & -mask).bit_length() - 1
        return (value & mask) >> shift

    def pixel(x, y):
        at = y * bytes_per_line + size * x
        value = int.from_bytes(pixels[at:at + size], order)
        return channel(value, red_mask), channel(value, green_mask), channel(value, blue_mask)

    return width, height, pixel


def write_png(path, width, height, pixel):
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y))
                    for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                    0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def window_geometry(env):
    """(x, y, width, height) of the status window on the screen, None while there is none."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          env=env).stdout
    for line in tree.splitlines():
        m = re.search(r'"Tavrel [^"]*":.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
        if m and (m.group(1), m.group(2)) == ("432", "94"):
            return int(m.group(3)), int(m.group(4)), 432, 94
    return None


def luma(rgb):
    return (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) // 1000


def log_text(path):
    try:
        with open(path, encoding="cp1252") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    raise Failure(f"no {what} within {seconds} s")


def stop_wholly(pid):
    """Stops process `pid` and returns once every thread of it has stopped (or it has ended)."""
    os.kill(pid, signal.SIGSTOP)
    while True:
        states = []
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{task}/stat") as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except (FileNotFoundError, ProcessLookupError, IndexError):
                    pass
        except FileNotFoundError:
            return
        if all(state in "tTZX" for state in states):
            return
        time.sleep(0.001)


def status_box_painted(shot, geometry):
    """(True, "") when the window at `geometry` in the XWD screenshot `shot` is painted and its
    status box shows dark text on a light face; (False, what is missing) otherwise."""
    width, height, pixel = read_xwd(shot)
    x0, y0, w, h = geometry
    window = lambda x, y: pixel(x0 + x, y0 + y)
    colours = {window(x, y) for x in range(0, w, 2) for y in range(0, h, 2)}
    if len(colours) <= 16:
        return False, f"the window shows {len(colours)} colours: blank"
    # The status box (114, 27, 310 x 19): a light face with dark letters on it.
    box = [luma(window(x, y)) for x in range(116, 422) for y in range(29, 44)]
    light = sum(v > 160 for v in box) / len(box)
    dark = sum(v < 96 for v in box) / len(box)
    if not (light > 0.5 and dark > 0.01):
        return False, (f"the status box is not light with dark text ({light:.2f} light, "
                       f"{dark:.2f} dark)")
    return True, ""


def start_xvfb():
    """Starts an X server on the first free display that answers; returns it and its display's
    number ("" when none gave one)."""
    for _ in range(3):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                   "640x480x24", "-nolisten", "tcp"], pass_fds=(write_end,),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = os.read(read_end, 64).decode().strip()
        os.close(read_end)
        # On a busy machine with other X servers starting, a server that named its display may
        # still not answer on it: another is started then.
        deadline = time.monotonic() + 10
        while number and server.poll() is None and time.monotonic() < deadline:
            if subprocess.run(["xwininfo", "-root", "-display", ":" + number],
                              capture_output=True).returncode == 0:
                return server, number
            time.sleep(0.1)
        server.terminate()
        server.wait()
    return server, ""


def look_mid_compaction(run, env, log, errors):
    """Looks at the window of `run`, a job that compacts, until its status box is painted; returns
    (its geometry, the screenshot then), or why not when the compaction ended first. Raises a
    Failure when nothing is painted within 30 s.

    The program is stopped for each look, so that the compaction cannot end while the window is
    found and photographed; between looks it runs on, and the window paints."""
    deadline = time.monotonic() + 30
    began, looks, why = time.monotonic(), 0, "no window"
    while True:
        stop_wholly(run.pid)
        try:
            looks += 1
            if "Copying back to:" in log_text(log):
                return (f"the compaction ended {time.monotonic() - began:.2f} s after it began, "
                        f"before the window showed it ({looks} looks, the last: {why})")
            geometry = window_geometry(env)
            why = "no window"
            if geometry:
                shot = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, env=env,
                                      check=True).stdout
                painted, why = status_box_painted(shot, geometry)
                if painted:
                    return geometry, shot
            if time.monotonic() > deadline:
                tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                                      text=True, env=env).stdout
                with open(errors) as err:
                    raise Failure(f"no painted window within 30 s: {why}; exit status "
                                  f"{run.poll()}, log {log_text(log)!r}, standard error "
                                  f"{err.read()!r}, windows {tree!r}")
        finally:
            os.kill(run.pid, signal.SIGCONT)
        time.sleep(0.05)


def xvfb_tests(tavrel, shot_dir):
    if os.environ.get("TAVREL_SANITIZED"):
        # Its window toolkit starts so slowly under the sanitizers that the window's first paint
        # comes after any compaction of a size a test can afford; the terminal test still runs.
        print("xvfb: skipped in a sanitized build")
        return SKIPPED
    if not all(shutil.which(t) for t in ("Xvfb", "xwd", "xwininfo", "sqlite3")):
        print("xvfb: skipped, Xvfb, xwd or xwininfo is not installed")
        return SKIPPED
    server, display = start_xvfb()
    run = None
    try:
        check(display, "Xvfb gave no display number")
        with tempfile.TemporaryDirectory() as folder:
            db = os.path.join(folder, "app.db")
            # About 600 MB, most of it kept: a compaction of a second or two, long past the
            # window's first paint.
            make_database(db, 300000)
            # A copy of the program of its own, with the build tree's mark: its log lands beside
            # it.
            program = os.path.join(folder, "tavrel")
            shutil.copy(tavrel, program)
            marker = "tavrel.build-tree"
            shutil.copy(os.path.join(os.path.dirname(os.path.abspath(tavrel)), marker),
                        os.path.join(folder, marker))
            # With the window module where the program looks for it, beside its folder.
            module = os.path.join("lib", "tavrel", "libtavrel_window.so")
            os.makedirs(os.path.join(folder, "lib", "tavrel"))
            os.symlink(os.path.join(os.path.dirname(os.path.abspath(tavrel)), module),
                       os.path.join(folder, module))
            log = os.path.join(folder, "Tavrel.log")
            env = environment(folder, DISPLAY=":" + display)
            errors = os.path.join(folder, "stderr.txt")
            # The window is painted by a thread of its own while another compacts: on a machine
            # busy enough, the compaction may be over before the window could paint its status.
            # The job is run again then (on the database compacted by then, grown by half the first
            # three times): a window that never paints during a compaction fails every time.
            missed = []
            while True:
                check(len(missed) < 6, "; ".join(missed))
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(log)
                with open(errors, "w") as err:
                    run = subprocess.Popen([program, db, "/C", "/L"], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=err, env=env)
                # Generous: a program built with sanitizers starts its window slowly.
                wait_for(lambda: "Compacting to:" in log_text(log) or run.poll() is not None, 120,
                         "compaction record")
                if run.poll() is not None:
                    with open(errors) as err:
                        raise Failure(f"exit status {run.returncode} before the compaction, "
                                      f"standard error {err.read()!r}")
                seen = look_mid_compaction(run, env, log, errors)
                if isinstance(seen, tuple):
                    geometry, shot = seen
                    break
                missed.append(seen)
                check(run.wait(timeout=60) == 0, f"exit status {run.returncode}")
                # A machine that busy needs a longer compaction: half as many rows again.
                if len(missed) <= 3:
                    subprocess.run(["sqlite3", db], check=True, stdout=subprocess.DEVNULL,
                                   input="INSERT INTO t SELECT id + (SELECT max(id) FROM t), "
                                   "randomblob(2000) FROM t LIMIT (SELECT count(*) / 2 FROM t);",
                                   text=True)
            if shot_dir:
                width, height, pixel = read_xwd(shot)
                x0, y0, w, h = geometry
                write_png(os.path.join(shot_dir, "window_mid_compaction.png"), w, h,
                          lambda x, y: pixel(x0 + x, y0 + y))

            # The window goes by itself once the success line has been up a second. The log's
            # time of change is when that line was written; the window was gone at the first
            # look that found none, and still there at the last look that found it: on a busy
            # machine the looks come late, never early.
            wait_for(lambda: FINISHED in log_text(log), 60, "success record")
            written = os.stat(log).st_mtime
            last_seen = written
            while time.time() < written + 30:
                looked = time.time()
                if window_geometry(env) is None:
                    break
                last_seen = looked
                time.sleep(0.01)
            gone = time.time()
            check(window_geometry(env) is None, "the window is still there")
            check(run.wait(timeout=30) == 0, f"exit status {run.returncode}")
            shown = gone - written
            check(shown >= 0.9, f"the window went {shown:.2f} s after the success line")
            check(last_seen - written <= 5,
                  f"the window was still there {last_seen - written:.2f} s after the success line")
    finally:
        if run and run.poll() is None:
            run.kill()
            run.wait()
        server.terminate()
        server.wait()
    print(f"xvfb: the window painted during the compaction, gone {shown:.1f} s after success")
    return 0


DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist",
                             "tavrel.desktop")


def entry_command(db):
    """The desktop entry's Exec line as a launcher runs it for `db` (its one field code, %f)."""
    with open(DESKTOP_ENTRY) as f:
        execs = [line[5:].strip() for line in f if line.startswith("Exec=")]
    check(len(execs) == 1, f"Exec lines: {execs!r}")
    words = shlex.split(execs[0])
    check(words.count("%f") == 1, f"no %f in {execs[0]!r}")
    return [db if w == "%f" else w for w in words]


def any_window(env):
    """(x, y, width, height) of a window titled Tavrel on the screen, None while there is none."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          env=env).stdout
    for line in tree.splitlines():
        m = re.search(r'"Tavrel [^"]*":.*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
        if m:
            return int(m.group(3)), int(m.group(4)), int(m.group(1)), int(m.group(2))
    return None


class Pointer:
    """The X server's own test extension (XTEST): presses that reach the window as a user's do."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for f in (self.x11.XFlush, self.x11.XCloseDisplay):
            f.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        # The server names its display as soon as it listens; on a busy machine the first
        # connections may still be turned away for a moment.
        deadline = time.monotonic() + 10
        self.display = self.x11.XOpenDisplay(display.encode())
        while not self.display and time.monotonic() < deadline:
            time.sleep(0.1)
            self.display = self.x11.XOpenDisplay(display.encode())
        check(self.display, f"cannot open {display}")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.1)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.05)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def close(self):
        self.x11.XCloseDisplay(self.display)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def rows(db):
    return subprocess.run(["sqlite3", db, "SELECT count(*) FROM t; PRAGMA integrity_check;"],
                          capture_output=True, text=True, check=True).stdout.split()


def ask_tests(tavrel):
    if os.environ.get("TAVREL_SANITIZED"):
        print("ask: skipped in a sanitized build")
        return SKIPPED
    if not all(shutil.which(t) for t in ("Xvfb", "xwd", "xwininfo", "sqlite3")):
        print("ask: skipped, Xvfb, xwd, xwininfo or sqlite3 is not installed")
        return SKIPPED
    try:
        ctypes.CDLL("libXtst.so.6")
    except OSError:
        print("ask: skipped, libXtst (of x11-utils) is not installed")
        return SKIPPED
    server, number = start_xvfb()
    check(number, "Xvfb gave no display that answers")
    display = ":" + number
    run = None
    seen = []
    try:
        pointer = Pointer(display)
        with tempfile.TemporaryDirectory() as folder:
            # The program as the entry names it, found on PATH, with its window module.
            shutil.copy(tavrel, os.path.join(folder, "tavrel"))
            module = os.path.join("lib", "tavrel", "libtavrel_window.so")
            os.makedirs(os.path.join(folder, "lib", "tavrel"))
            os.symlink(os.path.join(os.path.dirname(os.path.abspath(tavrel)), module),
                       os.path.join(folder, module))
            temp = os.path.join(folder, "tmp")
            runtime = os.path.join(folder, "runtime")
            os.mkdir(temp)
            os.mkdir(runtime, 0o700)
            env = environment(temp, DISPLAY=display, XDG_RUNTIME_DIR=runtime)
            env["PATH"] = folder + os.pathsep + env.get("PATH", "/usr/bin:/bin")
            for button in ("Close", "Start"):
                db = os.path.join(folder, f"{button}.db")
                make_database(db, 2000)
                before, rows_before = digest(db), rows(db)
                errors = os.path.join(folder, f"{button}.err")
                with open(errors, "w") as err:
                    run = subprocess.Popen(entry_command(db), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=err, env=env)
                geometry = wait_for(lambda: any_window(env) or run.poll() is not None, 60,
                                    "window")
                if run.poll() is not None:
                    with open(errors) as err:
                        raise Failure(f"{button}: exit status {run.returncode} without asking: "
                                      f"{err.read()!r}")

                def painted():
                    shot = subprocess.run(["xwd", "-root", "-silent"], capture_output=True,
                                          env=env, check=True).stdout
                    _, _, pixel = read_xwd(shot)
                    x0, y0, w, h = geometry
                    return len({pixel(x0 + x, y0 + y) for x in range(0, w, 3)
                                for y in range(0, h, 3)}) > 16
                wait_for(painted, 30, "painted question")
                # A while with the question on screen: nothing written, nothing made.
                time.sleep(1.5)
                check(run.poll() is None, f"{button}: ended before an answer")
                check(digest(db) == before, f"{button}: the file changed before an answer")
                check(os.listdir(temp) == [], f"{button}: {os.listdir(temp)} made before an "
                      "answer")
                # Read again: the window may first be mapped at its running size and then grow
                # by the row of its buttons.
                geometry = any_window(env) or geometry
                x0, y0, w, h = geometry
                check(h > 94, f"{button}: a question of {w}x{h}, no row for its buttons")
                # The buttons' row: Close at the right, Start beside it.
                y = y0 + h - 4 - 11
                pointer.click(x0 + 320 + 53 - (111 if button == "Start" else 0), y)
                status = run.wait(timeout=60)
                with open(errors) as f:
                    err = f.read()
                if button == "Close":
                    check(status == 1, f"Close: exit status {status}, {err!r}")
                    check(digest(db) == before, "Close: the file changed")
                else:
                    check(status == 0, f"Start: exit status {status}, {err!r}")
                    check(digest(db) != before, "Start: the file was not compacted")
                    check(rows(db) == rows_before, f"Start: {rows(db)} after {rows_before}")
                check(os.listdir(temp) == [], f"{button}: {os.listdir(temp)} left behind")
                wait_for(lambda: any_window(env) is None, 10, "window gone")
                seen.append(f"{button} {status}")
        pointer.close()
    finally:
        if run and run.poll() is None:
            run.kill()
            run.wait()
        server.terminate()
        server.wait()
    print(f"ask: the entry's command asked first; {', '.join(seen)}")
    return 0


def main():
    tavrel, which = sys.argv[1], sys.argv[2]
    try:
        if which == "terminal":
            return terminal_tests(tavrel)
        if which == "ask":
            return ask_tests(tavrel)
        return xvfb_tests(tavrel, sys.argv[3] if len(sys.argv) > 3 else None)
    except Failure as e:
        print(f"{which}: FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
