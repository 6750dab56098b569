#!/usr/bin/python3
"""The cluster driver against a real scheduler and three real workers, the WAT files served over HTTP on
127.0.0.1: a worker killed while it reads and a driver killed and started again both end in the index one
machine builds of the same files."""

import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ENGINE = os.environ["QUORVANE_ENGINE"]
WATGEN = os.environ["QUORVANE_WATGEN"]
PAGEDUMP = os.environ["QUORVANE_PAGEDUMP"]
DRIVER = os.environ["QUORVANE_DASK"]
SITES = ["example.com", "shop.test"]
FILES = 9
LIMIT = 120  # seconds any one wait may take, far above what it needs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, limit=LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("waited %ds for %s" % (limit, what))


class SlowFiles(http.server.ThreadingHTTPServer):
    """Serves a folder slowly enough that a worker can be caught reading, and counts the reads of each file."""

    daemon_threads = True

    def __init__(self, root, seconds_a_file):
        self.root, self.seconds = root, seconds_a_file
        self.reads, self.lock = {}, threading.Lock()
        self.broken = set()  # keys answered 404
        super().__init__(("127.0.0.1", 0), SlowHandler)


class SlowHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        key = self.path.lstrip("/")
        path = os.path.join(self.server.root, key)
        with self.server.lock:
            self.server.reads[key] = self.server.reads.get(key, 0) + 1
        if ".." in self.path or not os.path.isfile(path) or key in self.server.broken:
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged[6:].split("-")[0].isdigit():
            start = int(ranged[6:].split("-")[0])
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(body) - 1, len(body)))
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        chunks = 20
        step = max(1, (len(body) - start) // chunks + 1)
        try:
            for at in range(start, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(self.server.seconds / chunks)
        except (BrokenPipeError, ConnectionResetError):
            pass


def children(pid):
    # Each thread lists the children it started: a worker starts the engine from a task's thread.
    found = []
    try:
        for thread in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, thread)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def engine_age(pid):
    """Seconds the engine under this process has been running, None when it runs none."""
    for child in descendants(pid):
        try:
            with open("/proc/%d/cmdline" % child, "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0].decode()) != "quorvane-engine":
                    continue
            with open("/proc/%d/stat" % child) as f:
                started = int(f.read().rsplit(")", 1)[1].split()[19]) / os.sysconf("SC_CLK_TCK")
            with open("/proc/uptime") as f:
                return float(f.read().split()[0]) - started
        except (OSError, ValueError, IndexError):
            pass
    return None


class ClusterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qv-cluster-")
        cls.crawl = os.path.join(cls.work, "crawl")
        subprocess.run([WATGEN, "--files", str(FILES), "--pages", "250", "--threads", "2", "--seed", "31",
                        "--site", "example.com:150", "--site", "shop.test:80", cls.crawl],
                       check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        cls.listing = os.path.join(cls.crawl, "wat.paths.gz")
        cls.expected = cls.dump(cls.one_machine_index())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def one_machine_index(cls):
        index = os.path.join(cls.work, "one")
        if not os.path.isdir(index):
            command = [ENGINE, "pages", cls.listing, index]
            for site in SITES:
                command += ["--site", site]
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        return index

    @staticmethod
    def dump(index):
        return subprocess.run([PAGEDUMP, index], check=True, capture_output=True, timeout=LIMIT).stdout

    def setUp(self):
        self.processes = []
        self.server = SlowFiles(self.crawl, seconds_a_file=1.0)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.output = tempfile.mkdtemp(prefix="out-", dir=self.work)
        port = free_port()
        self.scheduler = "tcp://127.0.0.1:%d" % port
        self.start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
                    str(port), "--no-dashboard"])
        self.workers = []
        for n in range(3):
            folder = os.path.join(self.work, "worker-%s-%d" % (os.path.basename(self.output), n))
            os.makedirs(folder)
            self.workers.append(self.start(
                [sys.executable, "-m", "distributed.cli.dask_worker", self.scheduler, "--nthreads", "1",
                 "--no-nanny", "--no-dashboard", "--name", "w%d" % n, "--local-directory", folder], cwd=folder))
        from distributed import Client

        with Client(self.scheduler, timeout=LIMIT) as client:
            client.wait_for_workers(3, timeout=LIMIT)

    def tearDown(self):
        # The workers first, while the scheduler they say goodbye to is still there.
        scheduler, others = self.processes[0], self.processes[1:]
        for group in (others, [scheduler]):
            for p in group:
                if p.poll() is None:
                    p.terminate()
            for p in group:
                start = time.monotonic()
                try:
                    p.communicate(timeout=LIMIT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                if time.monotonic() - start > 10:
                    print("%s took %.0f s to end" % (p.args[:4], time.monotonic() - start), file=sys.stderr)
        self.server.shutdown()
        self.server.server_close()

    def start(self, command, **kwargs):
        p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
        self.processes.append(p)
        return p

    def driver(self):
        command = [DRIVER, self.listing, self.output, "--base", self.base, "--scheduler", self.scheduler,
                   "--engine", ENGINE, "--retries", "2"]
        for site in SITES:
            command += ["--site", site]
        p = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(p)
        return p

    def runs(self):
        folder = os.path.join(self.output, "runs")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def finished_runs(self):
        return [n for n in self.runs() if n.endswith(".qvrun")]

    def check_index(self, driver):
        out, err = driver.communicate(timeout=LIMIT)
        self.assertEqual(driver.returncode, 0, out + err)
        self.assertEqual(len(self.finished_runs()), FILES)
        self.assertEqual(self.runs(), self.finished_runs(), "a half-written run was left")
        self.assertEqual(self.dump(os.path.join(self.output, "index")), self.expected)
        return out, err

    def test_worker_killed_while_reading(self):
        driver = self.driver()
        # Well into a file that takes a second to arrive, so the kill lands in the middle of a read.
        victim = wait_for("a worker reading a file", lambda: next(
            (w for w in self.workers if (engine_age(w.pid) or 0) > 0.3), None))
        victim.kill()
        victim.wait(timeout=LIMIT)
        self.check_index(driver)
        # The file it was reading was read again elsewhere, and is in the index once (the dump is equal).
        self.assertEqual(len(self.server.reads), FILES)
        self.assertGreater(sum(self.server.reads.values()), FILES)

    def keys(self):
        listed = subprocess.run([ENGINE, "pages", self.listing, "--list"], capture_output=True, text=True,
                                check=True, timeout=LIMIT).stdout.splitlines()
        return {line.split("\t")[3]: line.split("\t")[1] for line in listed if line.startswith("file\t")}

    def test_failed_file_named_then_finished(self):
        lost = sorted(self.keys().values())[4]
        self.server.broken.add(lost)
        first = self.driver()
        out, err = first.communicate(timeout=LIMIT)
        self.assertNotEqual(first.returncode, 0, out + err)
        self.assertIn("failed: %s (" % lost, out)
        self.assertEqual(self.server.reads[lost], 3, "tried once and twice again (--retries 2)")
        self.assertFalse(os.path.exists(os.path.join(self.output, "index")), "merged without a file")
        self.assertEqual(len(self.finished_runs()), FILES - 1)
        with self.server.lock:
            reads_before = dict(self.server.reads)
            self.server.broken.clear()
        self.check_index(self.driver())
        changed = {k for k in self.server.reads if self.server.reads[k] != reads_before.get(k)}
        self.assertEqual(changed, {lost})

    def test_driver_killed_and_started_again(self):
        first = self.driver()
        wait_for("a few runs", lambda: len(self.finished_runs()) >= 3)
        first.kill()
        first.communicate(timeout=LIMIT)
        before = set(self.finished_runs())
        with self.server.lock:
            reads_before = dict(self.server.reads)
        _, err = self.check_index(self.driver())
        # Tasks the first driver left running may finish more runs before the second one looks.
        resumed = int(err.split(" before)")[0].rsplit("(", 1)[1])
        self.assertGreaterEqual(resumed, len(before), err)
        self.assertLess(resumed, FILES, "the restart had nothing left to do; the kill came too late")
        # Whatever was whole at the restart was not fetched again.
        key_of_run = self.keys()
        for run in before:
            self.assertEqual(self.server.reads[key_of_run[run]], reads_before[key_of_run[run]], run)


class LocalClusterTest(unittest.TestCase):
    """Without --scheduler the driver starts its own workers, reading the files where the listing lies."""

    def test_local_workers_read_the_listing_folder(self):
        work = tempfile.mkdtemp(prefix="qv-local-")
        self.addCleanup(shutil.rmtree, work, True)
        crawl = os.path.join(work, "crawl")
        subprocess.run([WATGEN, "--files", "4", "--pages", "200", "--threads", "2", "--seed", "7",
                        "--site", "example.com:100", crawl], check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        listing = os.path.join(crawl, "wat.paths.gz")
        subprocess.run([ENGINE, "pages", listing, os.path.join(work, "one"), "--site", "example.com", "--sample", "60"],
                       check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
        done = subprocess.run([DRIVER, listing, os.path.join(work, "out"), "--site", "example.com", "--sample", "60",
                               "--workers", "2", "--engine", ENGINE], capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(ClusterTest.dump(os.path.join(work, "out", "index")),
                         ClusterTest.dump(os.path.join(work, "one")))
        # Its runs are known again by the listing's keys, not by the paths the tasks were handed.
        again = subprocess.run(done.args, capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        ran = len(os.listdir(os.path.join(work, "out", "runs")))
        self.assertIn("files %d of %d done (%d before)" % (ran, ran, ran), again.stderr)
        self.assertNotIn("read ", again.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
