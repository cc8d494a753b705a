#!/usr/bin/env python3
"""Benchmarks of the replication agent against real MariaDB servers.

Every figure is a ratio against a baseline measured in the same run, or a
median of several runs with its spread. Times of arrival are taken by the
servers themselves (a column defaulting to current_timestamp(6)), so polling
adds no error to them.

Run through bench/run.sh, which builds the agent and starts the servers.
"""

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import random
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

AGENT_USER = "tevra_agent"
AGENT_PASSWORD = "agent-bench-pw"


class Server:
    """One MariaDB server, reached with the mariadb command-line client."""

    def __init__(self, host, user, password):
        self.host, self.user, self.password = host, user, password

    def args(self, database=None, user=None, password=None):
        a = ["mariadb", "--no-defaults", "-h", self.host, "-P", "3306",
             "-u", user or self.user, f"-p{password or self.password}", "-N", "-B"]
        if database:
            a.append(database)
        return a

    def sql(self, statement, database=None):
        """Runs statements; returns the rows of the last result as lists of text."""
        out = subprocess.run(self.args(database), input=statement, text=True,
                             capture_output=True, check=False)
        if out.returncode != 0:
            raise RuntimeError(f"{self.host}/{database}: {out.stderr.strip()}\n{statement[:300]}")
        return [line.split("\t") for line in out.stdout.splitlines()]

    def value(self, statement, database=None):
        rows = self.sql(statement, database)
        return rows[0][0] if rows else None


def agent_commands(server):
    """Requests the agent's account has sent to a server since the last flush."""
    row = server.sql("select select_commands + update_commands + other_commands "
                     "from information_schema.user_statistics "
                     f"where user = '{AGENT_USER}'")
    return int(row[0][0]) if row else 0


def start_request_log(*servers):
    """Logs every request of every client on the servers (general log to a table)."""
    for s in servers:
        s.sql("set global general_log = 0; set global log_output = 'TABLE'; "
              "truncate table mysql.general_log; set global general_log = 1;")


def agent_requests(*servers):
    """Stops the request log; returns the agent's requests as (time, server, start
    of the text), oldest first: one per request, however many statements it carries."""
    rows = []
    for s in servers:
        s.sql("set global general_log = 0")
        for t, text in s.sql("select unix_timestamp(event_time), "
                             "left(regexp_replace(argument, '\\\\s+', ' '), 60) "
                             "from mysql.general_log where command_type = 'Query' "
                             f"and user_host like '{AGENT_USER}[%'"):
            rows.append((float(t), s.host, text))
    rows.sort()
    return rows


def time_breakdown(arrivals, batch=100):
    """Where a batch's time goes, from the slave's own arrival times of the rows
    (median ms per batch of `batch` events, in event order): applying the
    batch's statements (its first row to its last), and the time between
    batches (the last statement's reply, the agent's turn between two requests:
    taking the batch read ahead, the status publication, sending the next
    request, and the cursor's move at its head)."""
    apply, between = [], []
    for first in range(0, len(arrivals) - batch, batch):
        apply.append(1000 * (arrivals[first + batch - 1] - arrivals[first]))
        between.append(1000 * (arrivals[first + batch] - arrivals[first + batch - 1]))
    return {"applying the statements": statistics.median(apply) if apply else None,
            "between batches": statistics.median(between) if between else None}


def reset_statistics(*servers):
    for s in servers:
        s.sql("flush user_statistics")


CONTROL_TABLES = """
create table replicate_log (event_id int auto_increment primary key, event_time datetime,
  client varchar(50), `sql` text);
create table replicate_slave (slave_no int, host varchar(50), `database` varchar(50),
  username varchar(50), password varchar(50), init_wait varchar(1));
create table replicate_lock (last_active datetime, computer_name varchar(20));
"""


def fresh_database(server, name, ddl=""):
    server.sql(f"drop database if exists `{name}`; create database `{name}`;")
    if ddl:
        server.sql(ddl, name)


class Agent:
    """The agent running headless against one master database."""

    # Keys of the settings file's section REPLICATION for every agent of the
    # run (--compression); empty: the agent's defaults.
    replication_settings = {}

    def __init__(self, binary, master, database, workdir, extra=()):
        self.ini = os.path.join(workdir, f"{database}.ini")
        self.status = os.path.join(workdir, f"{database}.status.json")
        self.log = os.path.join(workdir, f"{database}.agent.log")
        with open(self.ini, "w") as f:
            f.write(f"[SECURITY]\nDB_SERVER={master.host}\nDB_NAME={database}\n"
                    f"USERNAME={AGENT_USER}\nPASSWORD={AGENT_PASSWORD}\nDB_PORT=0\n")
            if self.replication_settings:
                f.write("[REPLICATION]\n" + "".join(
                    f"{k}={v}\n" for k, v in self.replication_settings.items()))
        self.command = [binary, "--headless", "--ini", self.ini, "--status-file", self.status,
                        *extra]
        self.process = None

    def start(self):
        self.started = time.time()
        self.process = subprocess.Popen(self.command, stdout=open(self.log, "w"),
                                        stderr=subprocess.STDOUT)
        return self.started

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode if self.process else None

    def run_once(self, timeout=3600):
        """Runs a command that ends by itself (--sync-opitemrece); returns seconds."""
        start = time.time()
        self.process = subprocess.run(self.command, stdout=open(self.log, "w"),
                                      stderr=subprocess.STDOUT, timeout=timeout)
        if self.process.returncode != 0:
            raise RuntimeError(f"agent exited {self.process.returncode}, see {self.log}")
        return time.time() - start

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def proc_stat(self):
        """(resident KiB, user+system CPU seconds) of the running agent."""
        pid = self.process.pid
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return rss, (int(fields[11]) + int(fields[12])) / ticks


def wait_until(predicate, timeout, what, agent=None, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        if agent is not None and not agent.alive():
            raise RuntimeError(f"the agent ended while waiting for {what}; see {agent.log}")
        time.sleep(step)
    raise RuntimeError(f"timed out waiting for {what}")


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values)}


# ---- 1 and 2: catch-up throughput and requests per batch --------------------

def catch_up(ctx, n=None, runs=None, link=None):
    """The agent against the mariadb client, one statement per request, on the
    same INSERTs. With a link (a Server that relays to the slave), both reach
    the slave through it."""
    master, slave = ctx.master, ctx.slaves[0]
    via = link or slave
    n = n or ctx.events
    agent_rates, client_rates, per_batch, breakdowns = [], [], [], []
    for run in range(runs or ctx.runs):
        db = "bench_catchup"
        fresh_database(master, db, CONTROL_TABLES)
        master.sql("insert into replicate_log (event_time, client, `sql`) "
                   "select now(), 'bench', concat('INSERT INTO t (id, v) VALUES (', seq, "
                   "', ''value ', seq, ''')') "
                   f"from seq_1_to_{n}", db)
        target = "create table t (id int primary key, v varchar(50), " \
                 "arrived timestamp(6) not null default current_timestamp(6));"
        statements = [r[0] for r in master.sql(
            "select `sql` from replicate_log order by event_id", db)]

        def client_run():
            fresh_database(slave, "bench_client", target)
            script = os.path.join(ctx.workdir, "catchup.sql")
            with open(script, "w") as f:
                f.write(";\n".join(statements) + ";\n")
            start = time.time()
            with open(script) as f:
                subprocess.run(via.args("bench_client"), stdin=f, check=True)
            return n / (float(slave.value(
                "select unix_timestamp(max(arrived)) from t", "bench_client")) - start)

        def agent_run():
            fresh_database(slave, "bench_agent", target + """
              CREATE TABLE `replicate_cfg` (`server` varchar(20) not NULL primary key,
                `lastreplicate` int(11) default NULL);""")
            slave.sql(f"insert into replicate_cfg values ('{master.host}', 0)", "bench_agent")
            master.sql("delete from replicate_slave; insert into replicate_slave values "
                       f"(1, '{via.host}', 'bench_agent', '{AGENT_USER}', "
                       f"'{AGENT_PASSWORD}', 'N')", db)
            start_request_log(master, slave)
            agent = Agent(ctx.agent, master, db, ctx.workdir)
            start = agent.start()
            try:
                wait_until(lambda: slave.value("select count(*) from t", "bench_agent") == str(n),
                           3600, "the catch-up", agent, step=0.2)
                finished = float(slave.value("select unix_timestamp(max(arrived)) from t",
                                             "bench_agent"))
            finally:
                requests = agent_requests(master, slave)
                agent.stop()
            # The requests of the catch-up itself: start-up and the idle cycles after it left out.
            shipping = [r for r in requests if r[0] <= finished + 0.0005 and not
                        r[2].lower().startswith(("set names", "show tables", "select max(event_id) as cc"))]
            per_batch.append(len(shipping) / (n / 100))
            breakdowns.append(time_breakdown([float(r[0]) for r in slave.sql(
                "select unix_timestamp(arrived) from t order by id", "bench_agent")]))
            return n / (finished - start)

        # Alternate the order so that neither side always runs on a warmer server.
        if run % 2 == 0:
            client_rates.append(client_run())
            agent_rates.append(agent_run())
        else:
            agent_rates.append(agent_run())
            client_rates.append(client_run())
    ratios = [a / c for a, c in zip(agent_rates, client_rates)]
    breakdown = {k: statistics.median([b[k] for b in breakdowns if b[k] is not None] or [0])
                 for k in breakdowns[0]}
    return {"events": n, "agent_events_per_s": spread(agent_rates),
            "client_events_per_s": spread(client_rates), "ratio": spread(ratios),
            "requests_per_batch": spread(per_batch), "batch_ms": breakdown}


def link(ctx):
    """The catch-up through the delay proxy: a slave D ms away in each direction."""
    proxy_host = ctx.master.host.rsplit(".", 1)[0] + ".50"
    proxy = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "delayproxy.py"),
         "--listen", f"{proxy_host}:3306", "--target", f"{ctx.slaves[0].host}:3306",
         "--delay-ms", str(ctx.link_delay_ms)], stdout=subprocess.PIPE, text=True)
    try:
        if proxy.stdout.readline().strip() != "listening":
            raise RuntimeError("the delay proxy did not start")
        via = Server(proxy_host, ctx.slaves[0].user, ctx.slaves[0].password)
        result = catch_up(ctx, n=ctx.link_events, link=via)
    finally:
        proxy.terminate()
        proxy.wait()
    result["delay_ms"] = ctx.link_delay_ms
    return result


def exactly_once(ctx):
    """Increments shipped while the agent is killed (SIGKILL) at random moments
    and started again: how many ran twice, how many were lost."""
    master, slave = ctx.master, ctx.slaves[0]
    db, sdb = "bench_once", "bench_once_slave"
    n = ctx.kill_events
    fresh_database(master, db, CONTROL_TABLES)
    fresh_database(slave, sdb, """
      create table counter (id int primary key, n int not null);
      insert into counter values (1, 0);
      CREATE TABLE `replicate_cfg` (`server` varchar(20) not NULL primary key,
        `lastreplicate` int(11) default NULL);""")
    slave.sql(f"insert into replicate_cfg values ('{master.host}', 0)", sdb)
    master.sql(f"insert into replicate_slave values (1, '{slave.host}', '{sdb}', "
               f"'{AGENT_USER}', '{AGENT_PASSWORD}', 'N')", db)
    master.sql("insert into replicate_log (event_time, client, `sql`) select now(), 'bench', "
               f"'update counter set n = n + 1 where id = 1' from seq_1_to_{n}", db)

    def cursor():
        return int(slave.value("select lastreplicate from replicate_cfg", sdb))

    # The seventh argument takes over the lock that a killed agent leaves.
    agent = Agent(ctx.agent, master, db, ctx.workdir, extra=["1", "2", "3", "4", "5", "6", "force"])
    rng = random.Random(11)
    mid = 0
    for _ in range(ctx.kills):
        agent.start()
        time.sleep(rng.uniform(0.1, 0.6))
        at = cursor()
        agent.process.kill()
        agent.process.wait()
        mid += at < n
    agent.start()
    try:
        wait_until(lambda: cursor() == n, 3600, "the catch-up after the kills", agent, step=0.2)
    finally:
        agent.stop()
    applied = int(slave.value("select n from counter", sdb))
    return {"events": n, "kills": ctx.kills, "kills_mid_catch_up": mid,
            "applied_twice": max(applied - n, 0), "lost": max(n - applied, 0)}



# ---- 3: latency of new events on an idle, caught-up slave -------------------

def latency(ctx):
    master, slave = ctx.master, ctx.slaves[0]
    db, sdb = "bench_latency", "bench_latency_slave"
    fresh_database(master, db, CONTROL_TABLES)
    fresh_database(slave, sdb, """
      create table lat (id int primary key, logged timestamp(6) not null,
        arrived timestamp(6) not null default current_timestamp(6));
      CREATE TABLE `replicate_cfg` (`server` varchar(20) not NULL primary key,
        `lastreplicate` int(11) default NULL);""")
    slave.sql(f"insert into replicate_cfg values ('{master.host}', 0)", sdb)
    master.sql(f"insert into replicate_slave values (1, '{slave.host}', '{sdb}', "
               f"'{AGENT_USER}', '{AGENT_PASSWORD}', 'N')", db)
    agent = Agent(ctx.agent, master, db, ctx.workdir)
    agent.start()
    rng = random.Random(7)
    latencies = []
    try:
        time.sleep(3)  # caught up on an empty log
        for i in range(1, ctx.latency_events + 1):
            time.sleep(rng.uniform(0.2, 4.0))
            logged = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")
            master.sql("insert into replicate_log (event_time, client, `sql`) values "
                       f"(now(), 'bench', 'INSERT INTO lat (id, logged) VALUES ({i}, "
                       f"''{logged}'')')", db)
            wait_until(lambda: slave.value(f"select count(*) from lat where id = {i}", sdb) == "1",
                       60, f"event {i}", agent, step=0.05)
            latencies.append(float(slave.value(
                f"select timestampdiff(microsecond, logged, arrived) / 1e6 from lat "
                f"where id = {i}", sdb)))
    finally:
        agent.stop()
    return {"events": len(latencies), "median_s": statistics.median(latencies),
            "worst_s": max(latencies), "best_s": min(latencies), "all_s": latencies}


# ---- 4: footprint of an idle agent with many slaves ------------------------

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def scrape(port, path="/metrics"):
    """One GET of the metrics endpoint; returns (seconds, body)."""
    start = time.time()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=30) as reply:
        body = reply.read()
    return time.time() - start, body


class ManySlaves:
    """An agent with slave_count slaves (spread over the slave servers), all caught up at
    event 1; with endpoint set it also serves --metrics-listen on a free port."""

    def __init__(self, ctx, slave_count, endpoint=False):
        self.ctx, self.slave_count = ctx, slave_count
        self.db = f"bench_footprint_{slave_count}"
        self.port = free_port() if endpoint else None
        self.extra = ("--metrics-listen", f"127.0.0.1:{self.port}") if endpoint else ()

    def __enter__(self):
        ctx, master = self.ctx, self.ctx.master
        fresh_database(master, self.db, CONTROL_TABLES)
        master.sql("insert into replicate_log (event_time, client, `sql`) values "
                   "(now(), 'bench', 'DO 1')", self.db)
        rows = []
        for k in range(self.slave_count):
            server = ctx.slaves[k % len(ctx.slaves)]
            name = f"bench_fp_{k}"
            server.sql(f"drop database if exists `{name}`; create database `{name}`;")
            rows.append(f"({k + 1}, '{server.host}', '{name}', '{AGENT_USER}', "
                        f"'{AGENT_PASSWORD}', 'N')")
        master.sql("insert into replicate_slave values " + ",".join(rows), self.db)
        self.agent = Agent(ctx.agent, master, self.db, ctx.workdir, self.extra)
        self.agent.start()
        try:
            self.wait_for(1, 300)
        except BaseException:
            self.__exit__()
            raise
        return self

    def caught_up(self, event_id):
        try:
            with open(self.agent.status) as f:
                roster = json.load(f)
        except (OSError, ValueError):
            return False
        return len(roster) == self.slave_count and all(
            r.get("SlaveStatus") in ("Active-Sync", "Active") and
            r.get("LastReplicationID") == event_id for r in roster)

    def wait_for(self, event_id, timeout):
        wait_until(lambda: self.caught_up(event_id), timeout,
                   f"{self.slave_count} slaves to reach event {event_id}", self.agent, step=0.1)

    def __exit__(self, *exc):
        self.agent.stop()
        for k in range(self.slave_count):
            self.ctx.slaves[k % len(self.ctx.slaves)].sql(f"drop database if exists `bench_fp_{k}`")


def footprint(ctx, slave_count, endpoint=False):
    """An idle agent's memory, CPU and queries; with the endpoint on, it is scraped once a
    second meanwhile (Prometheus scrapes every 15 s by default)."""
    master = ctx.master
    with ManySlaves(ctx, slave_count, endpoint) as run:
        agent = run.agent
        reset_statistics(master, *ctx.slaves)
        _, cpu0 = agent.proc_stat()
        start = time.time()
        while time.time() - start < ctx.idle_seconds:
            if endpoint:
                scrape(run.port)
            time.sleep(1 if endpoint else ctx.idle_seconds)
        rss, cpu1 = agent.proc_stat()
        elapsed = time.time() - start
        master_q = agent_commands(master) / elapsed
        slave_q = sum(agent_commands(s) for s in ctx.slaves) / elapsed
    return {"slaves": slave_count, "rss_mib": rss / 1024, "cpu_percent": 100 * (cpu1 - cpu0) / elapsed,
            "master_queries_per_s": master_q, "slave_queries_per_s": slave_q,
            "idle_seconds": ctx.idle_seconds, "endpoint": endpoint}


def endpoint_load(ctx, slave_count):
    """The endpoint while every worker publishes: each of slave_count slaves ships the same
    new events (so every worker publishes several times a second), once with a client
    scraping /metrics back to back and once without. Figures: the scrapes' time, and how
    long the slaves took to catch up either way (the workers are not slowed when the two
    are alike)."""
    master = ctx.master
    scrape_times, with_scrapes, without_scrapes, sizes = [], [], [], []
    with ManySlaves(ctx, slave_count, endpoint=True) as run:
        newest = 1
        for r in range(2 * ctx.runs):
            scraping = r % 2 == 0
            stop = threading.Event()

            def scraper():
                while not stop.is_set():
                    seconds, body = scrape(run.port)
                    scrape_times.append(seconds)
                    sizes.append(len(body))

            thread = threading.Thread(target=scraper) if scraping else None
            if thread:
                thread.start()
            master.sql("insert into replicate_log (event_time, client, `sql`) values " +
                       ",".join(["(now(), 'bench', 'DO 1')"] * ctx.endpoint_events), run.db)
            newest += ctx.endpoint_events
            start = time.time()
            run.wait_for(newest, 600)
            (with_scrapes if scraping else without_scrapes).append(time.time() - start)
            if thread:
                stop.set()
                thread.join()
    scrape_times.sort()
    return {"slaves": slave_count, "events": ctx.endpoint_events, "scrapes": len(scrape_times),
            "scrape_median_ms": 1000 * statistics.median(scrape_times),
            "scrape_worst_ms": 1000 * scrape_times[-1],
            "scrape_kib": statistics.median(sizes) / 1024,
            "catch_up_with_scrapes_s": spread(with_scrapes),
            "catch_up_without_scrapes_s": spread(without_scrapes)}


def flood(port, stop, answers):
    """A client that sends pipelined requests for /metrics whenever the endpoint takes them
    and reads the answers as fast as they come; counts the answers into answers.value. Runs
    in a process of its own, so that the benchmark's interpreter lock does not slow it."""
    request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 64
    marker = b"HTTP/1.1 200 "
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.setblocking(False)
                tail = b""
                while not stop.is_set():
                    readable, writable, _ = select.select([s], [s], [], 0.2)
                    if writable:
                        try:
                            s.send(request)
                        except BlockingIOError:
                            pass
                    if readable:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            break
                        data = tail + chunk
                        answers.value += data.count(marker)
                        tail = data[-(len(marker) - 1):]
        except OSError:
            time.sleep(0.01)


def endpoint_flood(ctx):
    """Two slaves catch up on ctx.flood_events new events, alternately while two clients
    flood the endpoint with pipelined requests and while nobody asks. The workers' hand-offs
    must not wait behind the endpoint's work: the two times are alike."""
    flooded, quiet, answered = [], [], []
    with ManySlaves(ctx, 2, endpoint=True) as run:
        newest = 1
        for r in range(2 * ctx.runs):
            flooding = r % 2 == 0
            stop = multiprocessing.Event()
            counts = [multiprocessing.Value("q", 0, lock=False) for _ in range(2)]
            threads = [multiprocessing.Process(target=flood, args=(run.port, stop, counts[k]))
                       for k in range(2 if flooding else 0)]
            flood_start = time.time()
            for t in threads:
                t.start()
            if threads:
                wait_until(lambda: counts[0].value > 0 and counts[1].value > 0, 30,
                           "the flood's first answers", run.agent)
            ctx.master.sql("insert into replicate_log (event_time, client, `sql`) values " +
                           ",".join(["(now(), 'bench', 'DO 1')"] * ctx.flood_events), run.db)
            newest += ctx.flood_events
            start = time.time()
            run.wait_for(newest, 600)
            (flooded if flooding else quiet).append(time.time() - start)
            if flooding:
                answered.append((counts[0].value + counts[1].value) / (time.time() - flood_start))
            stop.set()
            for t in threads:
                t.join()
    return {"events": ctx.flood_events, "catch_up_flooded_s": spread(flooded),
            "catch_up_quiet_s": spread(quiet), "answers_per_s": spread(answered),
            "ratio": spread([f / q for f, q in zip(flooded, quiet)])}


# ---- 5: table sync: checksum cost and repair cost ---------------------------

OPITEMRECE = """
create table opitemrece (id int auto_increment primary key, vstdate date not null,
  tvr_guid varchar(38) not null, icode varchar(7), qty int, drugusage varchar(7),
  sp_use varchar(7), sum_price double, finance_number varchar(20), doctor varchar(7),
  income varchar(2), note varchar(100), key (vstdate), key (tvr_guid));
"""


def fill_opitemrece(server, db, rows, date):
    server.sql("insert into opitemrece (vstdate, tvr_guid, icode, qty, drugusage, sp_use, "
               "sum_price, finance_number, doctor, income, note) "
               f"select '{date}', concat('{{G-', seq, '}}'), concat('I', seq % 9999), seq % 7, "
               "'D1', 'S', seq * 1.5, concat('F', seq), 'DOC', '01', repeat('n', seq % 50) "
               f"from seq_1_to_{rows}", db)


def table_sync(ctx):
    master, slave = ctx.master, ctx.slaves[0]
    db, sdb = "bench_sync", "bench_sync_slave"
    date = "2025-03-05"

    def prepare(slave_rows):
        fresh_database(master, db, CONTROL_TABLES + OPITEMRECE)
        fresh_database(slave, sdb, OPITEMRECE)
        fill_opitemrece(master, db, ctx.sync_rows if slave_rows is None else ctx.repair_rows, date)
        if slave_rows is None:  # an equal copy
            fill_opitemrece(slave, sdb, ctx.sync_rows, date)
        master.sql(f"insert into replicate_slave values (1, '{slave.host}', '{sdb}', "
                   f"'{AGENT_USER}', '{AGENT_PASSWORD}', 'N')", db)

    def sync_seconds():
        return Agent(ctx.agent, master, db, ctx.workdir, extra=["--sync-opitemrece"]).run_once()

    def count_seconds():
        start = time.time()
        master.sql(f"select count(*) from opitemrece where vstdate = '{date}'", db)
        slave.sql(f"select count(*) from opitemrece where vstdate = '{date}'", sdb)
        return time.time() - start

    def dump_load_seconds(target=None):
        target = target or slave
        start = time.time()
        dump = subprocess.Popen(["mariadb-dump", "--no-defaults", "-h", master.host, "-u",
                                 master.user, f"-p{master.password}", "--no-create-info",
                                 "--skip-add-locks", f"--where=vstdate = '{date}'", db,
                                 "opitemrece"], stdout=subprocess.PIPE)
        subprocess.run(target.args(sdb), stdin=dump.stdout, check=True)
        dump.wait()
        return time.time() - start

    def changed_seconds():
        # The equal date again, with a few rows changed on the slave that
        # leave the counts equal: found by the checksums, rewritten on request.
        slave.sql(f"update opitemrece set qty = qty + 100 where id % {max(ctx.sync_rows // ctx.changed_rows, 1)} = 0 "
                  f"limit {ctx.changed_rows}", sdb)
        seconds = Agent(ctx.agent, master, db, ctx.workdir,
                        extra=["--sync-opitemrece", "--repair-mismatch"]).run_once()
        assert slave.value("select count(*) from opitemrece where qty >= 100", sdb) == "0"
        return seconds

    check, count, repair, dump, changed = [], [], [], [], []
    for _ in range(ctx.runs):
        prepare(None)
        count.append(count_seconds())
        check.append(sync_seconds())
        changed.append(changed_seconds())
        prepare(0)
        repair.append(sync_seconds())
        assert slave.value("select count(*) from opitemrece", sdb) == str(ctx.repair_rows)
        slave.sql("truncate opitemrece", sdb)
        dump.append(dump_load_seconds())
    result = {"rows_checked": ctx.sync_rows, "checksum_s": spread(check), "count_s": spread(count),
              "checksum_ratio": spread([a / b for a, b in zip(check, count)]),
              "rows_changed": ctx.changed_rows, "changed_s": spread(changed),
              "changed_ratio": spread([a / b for a, b in zip(changed, check)]),
              "rows_repaired": ctx.repair_rows, "repair_s": spread(repair),
              "dump_load_s": spread(dump), "repair_ratio": spread([a / b for a, b in zip(repair, dump)])}
    result["delayed"] = delayed_repair(ctx, prepare, sync_seconds, dump_load_seconds)
    return result


DELAY_PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delayproxy.py")


def delayed_repair(ctx, prepare, sync_seconds, dump_load_seconds):
    """The repair of the missing rows and the dump through a 10 ms round-trip
    delay to the slave. Slaves are reached on port 3306 only, so the proxy
    takes a loopback address of its own and the roster names it."""
    if not os.path.exists(DELAY_PROXY):
        return {"skipped": "bench/delayproxy.py is not on this branch"}
    master, slave = ctx.master, ctx.slaves[0]
    proxy_host = slave.host.rsplit(".", 1)[0] + ".250"
    proxy = subprocess.Popen([sys.executable, DELAY_PROXY, "--listen", f"{proxy_host}:3306",
                              "--target", f"{slave.host}:3306", "--delay-ms", "5"])
    try:
        wait_until(lambda: subprocess.run(["mariadb-admin", "--no-defaults", "-h", proxy_host,
                                           "-u", slave.user, f"-p{slave.password}", "ping"],
                                          capture_output=True).returncode == 0,
                   30, "the delay proxy")
        delayed = Server(proxy_host, slave.user, slave.password)
        repair, dump = [], []
        for _ in range(ctx.runs):
            prepare(0)
            master.sql(f"update replicate_slave set host = '{proxy_host}'", "bench_sync")
            repair.append(sync_seconds())
            delayed.sql("truncate opitemrece", "bench_sync_slave")
            dump.append(dump_load_seconds(delayed))
        return {"rows_repaired": ctx.repair_rows, "repair_s": spread(repair),
                "dump_load_s": spread(dump), "repair_ratio": spread([a / b for a, b in zip(repair, dump)])}
    finally:
        proxy.terminate()
        proxy.wait()


# ---- report ------------------------------------------------------------------

def fmt(s, unit="", digits=2):
    return (f"{s['median']:.{digits}f}{unit} ({s['min']:.{digits}f} to {s['max']:.{digits}f}, "
            f"{s['runs']} runs)")


def machine():
    cpu = "unknown cpu"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{platform.node()}: {os.cpu_count()} cores, {cpu}, {platform.system()} {platform.release()}"


def report(results, out):
    r = results
    lines = [f"Taken {r['date']} on {r['machine']}, the agents' COMPRESSION "
             f"{r.get('compression', 'default')}.", ""]
    lines += ["| benchmark | figure |", "|---|---|"]
    if "catch_up" in r:
        c = r["catch_up"]
        lines += [
            f"| catch-up, {c['events']} single-row INSERTs: agent | "
            f"{fmt(c['agent_events_per_s'], ' events/s', 0)} |",
            f"| catch-up: mariadb client, one connection (baseline) | "
            f"{fmt(c['client_events_per_s'], ' events/s', 0)} |",
            f"| catch-up: agent / baseline (target 5 or better) | {fmt(c['ratio'])} |",
            f"| requests per batch of 100, shipped statements included (one statement per "
            f"request before: 105.07) | {fmt(c['requests_per_batch'])} |",
            "| where a batch's time goes on the slave, median ms: " + ", ".join(c["batch_ms"]) + " | " +
            " / ".join(f"{v:.2f}" for v in c["batch_ms"].values()) + " |"]
    if "link" in r:
        c = r["link"]
        lines += [
            f"| link, {c['delay_ms']:g} ms each way, {c['events']} single-row INSERTs: agent | "
            f"{fmt(c['agent_events_per_s'], ' events/s', 0)} |",
            f"| link: mariadb client, one connection (baseline) | "
            f"{fmt(c['client_events_per_s'], ' events/s', 0)} |",
            f"| link: agent / baseline (target 30 or better) | {fmt(c['ratio'], '', 1)} |",
            f"| link: requests per batch of 100, all included | {fmt(c['requests_per_batch'])} |",
            "| link: where a batch's time goes on the slave, median ms: " + ", ".join(c["batch_ms"]) + " | " +
            " / ".join(f"{v:.2f}" for v in c["batch_ms"].values()) + " |"]
    if "exactly_once" in r:
        e = r["exactly_once"]
        lines += [f"| exactly once: {e['events']} increments, the agent killed {e['kills']} times "
                  f"at random ({e['kills_mid_catch_up']} during the catch-up): events applied "
                  f"twice / lost (target 0 / 0) | {e['applied_twice']} / {e['lost']} |"]

    if "latency" in r:
        l = r["latency"]
        lines += [f"| new-event latency on an idle slave, {l['events']} events: median / worst "
                  f"(design: worst near 5 s) | {l['median_s']:.2f} s / {l['worst_s']:.2f} s |"]
    for f in r.get("footprint", []):
        on = ", metrics endpoint on, scraped every second" if f.get("endpoint") else ""
        lines += [f"| idle with {f['slaves']} slaves for {f['idle_seconds']} s{on}: resident memory, "
                  f"CPU, queries/s to the master (and to all slaves) | {f['rss_mib']:.1f} MiB, "
                  f"{f['cpu_percent']:.1f} %, {f['master_queries_per_s']:.1f} q/s "
                  f"({f['slave_queries_per_s']:.1f} q/s) |"]
    if "endpoint" in r:
        e = r["endpoint"]
        lines += [
            f"| metrics endpoint while {e['slaves']} workers each ship {e['events']} events: "
            f"scrape time median / worst ({e['scrapes']} scrapes of {e['scrape_kib']:.0f} KiB) | "
            f"{e['scrape_median_ms']:.1f} ms / {e['scrape_worst_ms']:.1f} ms |",
            f"| the same: catch-up of all slaves while scraped back to back / not scraped | "
            f"{fmt(e['catch_up_with_scrapes_s'], ' s')} / "
            f"{fmt(e['catch_up_without_scrapes_s'], ' s')} |"]
    if "endpoint_flood" in r:
        e = r["endpoint_flood"]
        lines += [
            f"| catch-up of {e['events']} events on 2 slaves while two clients flood the endpoint "
            f"(median {e['answers_per_s']['median']:.0f} answers/s) / nobody asks | "
            f"{fmt(e['catch_up_flooded_s'], ' s')} / {fmt(e['catch_up_quiet_s'], ' s')} = ratio "
            f"{fmt(e['ratio'], '', 2)} |"]
    if "table_sync" in r:
        t = r["table_sync"]
        lines += [
            f"| table sync, one date of {t['rows_checked']} equal rows: sync run / plain "
            f"count(*) on both sides | {fmt(t['checksum_s'], ' s')} / {fmt(t['count_s'], ' s')}"
            f" = ratio {fmt(t['checksum_ratio'], '', 1)} |",
            f"| table sync, one date of {t['rows_repaired']} rows missing on the slave: repair "
            f"run / mariadb-dump piped into mariadb | {fmt(t['repair_s'], ' s')} / "
            f"{fmt(t['dump_load_s'], ' s')} = ratio {fmt(t['repair_ratio'], '', 1)} (target 1.3 or "
            f"less) |",
            f"| table sync, one date of {t['rows_checked']} rows, {t['rows_changed']} changed on the "
            f"slave: repair run (--repair-mismatch) / sync run over the equal date | "
            f"{fmt(t['changed_s'], ' s')} / {fmt(t['checksum_s'], ' s')} = ratio "
            f"{fmt(t['changed_ratio'], '', 1)} (target 1.5 or less) |"]
        d = t.get("delayed", {})
        if "skipped" in d:
            lines += [f"| table sync through a 10 ms round trip, {t['rows_repaired']} rows missing: "
                      f"repair run / mariadb-dump piped into mariadb | not measured: {d['skipped']} |"]
        elif d:
            lines += [f"| table sync through a 10 ms round trip, {d['rows_repaired']} rows missing: "
                      f"repair run / mariadb-dump piped into mariadb | {fmt(d['repair_s'], ' s')} / "
                      f"{fmt(d['dump_load_s'], ' s')} = ratio {fmt(d['repair_ratio'], '', 1)} "
                      f"(target 2 or less) |"]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    plot(results, out)
    print("\n".join(lines))


def plot(results, out):
    """One PNG: catch-up speed of agent and baseline, and the latency of each event."""
    data = os.path.join(out, "plot.dat")
    lat = os.path.join(out, "latency.dat")
    c, l = results.get("catch_up"), results.get("latency")
    if not c or not l:
        return
    with open(data, "w") as f:
        for i, (name, s) in enumerate([("agent", c["agent_events_per_s"]),
                                       ("mariadb client", c["client_events_per_s"])]):
            f.write(f'{i} "{name}" {s["median"]} {s["min"]} {s["max"]}\n')
    with open(lat, "w") as f:
        for i, v in enumerate(l["all_s"], 1):
            f.write(f"{i} {v}\n")
    script = f"""
set terminal pngcairo size 1100,420 font ',10'
set output '{os.path.join(out, "bench.png")}'
set multiplot layout 1,2 title 'Tevra Replication Manager, {results["date"]}'
set title 'Catch-up of {c["events"]} INSERTs (median, min to max)'
set ylabel 'events per second'
set yrange [0:*]
set xrange [-0.6:1.6]
set style fill solid 0.6
set boxwidth 0.5
unset key
plot '{data}' using 1:3:xtic(2) with boxes lc rgb '#4477aa', \\
     '' using 1:3:4:5 with yerrorbars lc rgb 'black' pt 0
set title 'Latency of new events on an idle slave'
set ylabel 'seconds from logged to applied'
set xlabel 'event'
set xrange [0:{len(l["all_s"]) + 1}]
set yrange [0:6]
plot '{lat}' using 1:2 with impulses lw 4 lc rgb '#228833', 5 with lines dt 2 lc rgb 'red' title 'design bound'
unset multiplot
"""
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"bench: no plot ({e})", file=sys.stderr)
    for p in (data, lat):
        os.remove(p)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--agent", required=True, help="the tevra-replication executable")
    p.add_argument("--out", required=True, help="folder for results.md, results.json, bench.png")
    p.add_argument("--events", type=int, default=20000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--latency-events", type=int, default=30)
    p.add_argument("--footprint", default="50,200", help="slave counts, comma separated")
    p.add_argument("--idle-seconds", type=int, default=60)
    p.add_argument("--sync-rows", type=int, default=100000)
    p.add_argument("--repair-rows", type=int, default=10000)
    p.add_argument("--link-events", type=int, default=2000)
    p.add_argument("--link-delay-ms", type=float, default=5)
    p.add_argument("--kill-events", type=int, default=20000)
    p.add_argument("--kills", type=int, default=5)
    p.add_argument("--changed-rows", type=int, default=10)
    p.add_argument("--endpoint-events", type=int, default=20,
                   help="events every slave ships in each run of the endpoint benchmark")
    p.add_argument("--flood-events", type=int, default=2000,
                   help="events two slaves ship in each run while the endpoint is flooded")
    p.add_argument("--only", default="catch_up,link,exactly_once,latency,footprint,endpoint,"
                   "table_sync")
    p.add_argument("--compression", choices=["Y", "N"],
                   help="COMPRESSION in the agents' section REPLICATION (default: not written, "
                   "the agent's own default)")
    ctx = p.parse_args()
    if ctx.compression:
        Agent.replication_settings["COMPRESSION"] = ctx.compression
    ctx.master = Server(os.environ["TEVRA_TEST_MASTER"], os.environ["TEVRA_TEST_USER"],
                        os.environ["TEVRA_TEST_PASSWORD"])
    ctx.slaves = [Server(h, ctx.master.user, ctx.master.password)
                  for h in os.environ["TEVRA_TEST_SLAVES"].split(",")]
    for s in [ctx.master, *ctx.slaves]:
        s.sql(f"create user if not exists '{AGENT_USER}'@'%' identified by '{AGENT_PASSWORD}';"
              f"grant all on *.* to '{AGENT_USER}'@'%'; set global userstat = 1;")
    ctx.workdir = tempfile.mkdtemp(prefix="tevra-bench-")
    only = set(ctx.only.split(","))
    results = {"date": datetime.date.today().isoformat(), "machine": machine(),
               "compression": ctx.compression or "default"}
    if "catch_up" in only:
        results["catch_up"] = catch_up(ctx)
    if "link" in only:
        results["link"] = link(ctx)
    if "exactly_once" in only:
        results["exactly_once"] = exactly_once(ctx)
    if "latency" in only:
        results["latency"] = latency(ctx)
    if "footprint" in only:
        results["footprint"] = [footprint(ctx, int(n)) for n in ctx.footprint.split(",") if n]
        # The largest roster again, with the metrics endpoint on and scraped.
        most = max(int(n) for n in ctx.footprint.split(",") if n)
        results["footprint"].append(footprint(ctx, most, endpoint=True))
    if "endpoint" in only:
        most = max(int(n) for n in ctx.footprint.split(",") if n)
        results["endpoint"] = endpoint_load(ctx, most)
        results["endpoint_flood"] = endpoint_flood(ctx)
    if "table_sync" in only:
        results["table_sync"] = table_sync(ctx)
    report(results, ctx.out)


if __name__ == "__main__":
    main()
