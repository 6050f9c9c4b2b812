"""`kelmora tune`: searches the tracker's thresholds for the best metric over a dataset (Optuna, TPE).

A study lives in a storage (an SQLite file by default, or a PostgreSQL server that workers on several
machines share). The command that creates the study records the starting configuration, the metric
and the sequences in it, and runs the starting configuration as the first trial before any worker
starts, so that the best configuration found is never worse than where the search began. Worker
processes, and other `kelmora tune` commands given the same storage and study, join the study and add
trials to it.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import functools
import json
import logging
import math
import os
import pathlib
import random
import re
import socket
import sys
import time
import urllib.parse
import warnings
from collections.abc import Iterator
from typing import Any

from kelmora_tools import config, evaluate, motio, parallel
from kelmora_tools.dataset import find_sequences
from kelmora_tools.errors import UserError
from kelmora_tools.motio import Rows
from kelmora_tools.progress import progress
from kelmora_tools.track import add_classes_argument, sequence_length, track_rows

# The fields searched and their ranges; a range grows to take in the starting value. Detection files
# carry no appearance features, so the appearance weight is not searched.
SPACE: dict[str, tuple[float, float]] = {
    "high_score_thresh": (0.3, 0.9),
    "low_score_thresh": (0.0, 0.3),
    "match_iou_thresh": (0.05, 0.7),
    "recovery_iou_thresh": (0.2, 0.8),
    "new_track_thresh": (0.3, 0.95),
    "n_init": (1, 6),
    "max_age": (5, 120),
}
STUDY_ATTR = "kelmora"  # the study's user attribute holding metric, starting configuration and sequences
JOIN_WAIT = 30.0  # seconds a joining worker waits for the creator to record the study's set-up
# A running trial records a sign of life this often, on a thread of its own. One silent for
# STALE_SECONDS (its process killed, its connection lost) is marked FAIL by the next trial that
# starts in the study, in any process.
HEARTBEAT_SECONDS = 10
STALE_SECONDS = 60
SEED_LIMIT = 2**32  # the sampler's seeds are 0 to 2**32 - 1


@dataclasses.dataclass(frozen=True)
class TuneSequence:
    name: str
    dets: Rows
    gt: Rows
    n_frames: int
    size: int = 0  # bytes of its two files


@dataclasses.dataclass(frozen=True)
class Setup:
    """What every worker of a study must agree on; stored in the study."""

    metric: str
    start: dict[str, bool | int | float]
    sequences: list[str]
    classes: bool = False  # class ids from det.txt go to the tracker

    def to_json(self) -> dict[str, Any]:
        return {"metric": self.metric, "start": self.start, "sequences": self.sequences, "classes": self.classes}

    @classmethod
    def from_json(cls, data: dict[str, Any]) -> Setup:
        return cls(data["metric"], dict(data["start"]), list(data["sequences"]), bool(data.get("classes", False)))


@dataclasses.dataclass(frozen=True)
class Job:
    """One worker process's share of the trials."""

    url: str
    study: str
    trials: int
    seed: int | None
    sequences: list[TuneSequence]
    progress_bar: bool = False  # Optuna's bar on stderr, for the job that runs in the command's own process
    trackeval: bool = False  # evaluate with TrackEval's own classes (the same figures, slower)


def search_space(start: dict[str, bool | int | float]) -> dict[str, tuple[float, float]]:
    """SPACE with each range widened to hold the starting value; a field whose starting value is not a
    finite number stays fixed."""
    space = {}
    for key, (low, high) in SPACE.items():
        value = start.get(key, config.DEFAULTS[key])
        if isinstance(value, bool) or not math.isfinite(value):
            continue
        kind = type(config.DEFAULTS[key])
        space[key] = (kind(min(low, value)), kind(max(high, value)))
    return space


def suggest(trial: Any, start: dict[str, bool | int | float]) -> dict[str, bool | int | float]:
    """The options of one trial: the starting configuration with the searched fields drawn by the sampler.

    The low score threshold is capped at the high one, which TrackerConfig requires.
    """
    options = dict(start)
    for key, (low, high) in search_space(start).items():
        if isinstance(config.DEFAULTS[key], int):
            options[key] = trial.suggest_int(key, int(low), int(high))
        else:
            options[key] = trial.suggest_float(key, low, high)
    if "low_score_thresh" in options and "high_score_thresh" in options:
        options["low_score_thresh"] = min(options["low_score_thresh"], options["high_score_thresh"])
    return options


def score(options: dict[str, bool | int | float], sequences: list[TuneSequence], metric: str, classes: bool = False,
          trackeval: bool = False) -> tuple[float, float, float]:
    """The metric over all sequences tracked with `options`, with the seconds spent tracking and
    evaluating. The tracks are scored as their results file would hold them (boxes to 2 decimals), so
    that `kelmora eval` on the output of `kelmora track --config best.json` gives the same value; they
    go to the evaluation as arrays, and the ground truth was read and checked once, before the trials."""
    if trackeval:
        import trackeval.metrics  # noqa: F401  (imported before the clock starts)

    per_sequence = {}
    tracking = evaluation = 0.0
    for seq in sequences:
        start = time.perf_counter()
        frames, ids, xyxy, scores, _ = track_rows(seq.dets, seq.n_frames, options, classes)
        res = motio.results_rows(frames, ids, xyxy, scores, f"{seq.name} results")
        middle = time.perf_counter()
        per_sequence[seq.name] = evaluate.score_checked(seq.gt, res, seq.n_frames, seq.name, trackeval)
        tracking += middle - start
        evaluation += time.perf_counter() - middle
    value = evaluate.summary(evaluate.combine(per_sequence, trackeval))[metric]
    return value, tracking, evaluation


# --- storage and study -------------------------------------------------------------------------------

def _quiet_libraries() -> None:
    import optuna

    # Optuna logs a failed trial as a warning with its traceback, and SQLAlchemy an interrupted query
    # as an error with its own; the command reports the failure as one line.
    optuna.logging.set_verbosity(optuna.logging.ERROR)
    logging.getLogger("sqlalchemy").setLevel(logging.CRITICAL)


# Query parameters of a storage URL whose values messages show; any other one (password=,
# sslpassword=, or one this list does not know) is shown as ***.
SHOWN_PARAMETERS = frozenset({
    "host", "hostaddr", "port", "dbname", "user", "sslmode", "connect_timeout", "application_name",
    "target_session_attrs", "options", "client_encoding", "timeout", "mode", "cache", "uri", "check_same_thread",
})
_SCHEME = re.compile(r"[\w+]+://")
_NOT_SHOWN = "(the URL is not shown: it may hold a password)"


@dataclasses.dataclass(frozen=True)
class StorageURL:
    """A storage URL: as given (`text`, passed to SQLAlchemy and Optuna only), and as messages show it
    (`shown`, every secret as ***)."""

    text: str
    shown: str
    secrets: tuple[str, ...]  # the password and the masked query values, to be kept out of messages

    def scrub(self, message: str) -> str:
        """`message` with every secret of the URL replaced by ***."""
        for secret in sorted(self.secrets, key=len, reverse=True):
            message = message.replace(secret, "***")
        return message


def parse_storage_url(text: str) -> StorageURL:
    """The --storage URL parsed; UserError for one that cannot be used. A URL that cannot be parsed
    is never shown: there is no telling which part of it is a password."""
    from sqlalchemy.engine import make_url

    if not _SCHEME.match(text):
        raise UserError("--storage: not a database URL, such as sqlite:///study.db or "
                        f"postgresql+psycopg://user@host:5432/db {_NOT_SHOWN}")
    # SQLAlchemy ends the password at its first @ and takes the rest for the host: an unencoded @ in
    # a password would show the part after it.
    if text.count("@") > 1:
        raise UserError(f"--storage: more than one @ in the URL; write an @ of the password as %40 {_NOT_SHOWN}")
    try:
        url = make_url(text)
    except Exception:  # SQLAlchemy's reason may quote any part of the URL
        raise UserError(f"--storage: not a valid database URL {_NOT_SHOWN}") from None
    userinfo = text[text.index("://") + 3:].partition("@")[0] if "@" in text else ""
    if ":" in userinfo and url.password is None:
        raise UserError(f"--storage: not a valid database URL {_NOT_SHOWN}")
    secrets = [url.password] if url.password else []
    parameters = []
    for key, value in url.query.items():
        for one in [value] if isinstance(value, str) else value:
            if key.lower() in SHOWN_PARAMETERS:
                parameters.append(f"{urllib.parse.quote(key)}={urllib.parse.quote(one)}")
            else:
                parameters.append(f"{urllib.parse.quote(key)}=***")
                secrets.append(one)
    shown = url.set(query={}).render_as_string(hide_password=True)
    if parameters:
        shown += "?" + "&".join(parameters)
    return StorageURL(text, shown, tuple(s for s in secrets if s))


def shown_url(url: str) -> str:
    """The storage URL with every secret as ***, for messages; a note in its place when it cannot be
    parsed."""
    try:
        return parse_storage_url(url).shown
    except UserError:
        return _NOT_SHOWN


def check_storage(url: StorageURL, out: pathlib.Path) -> None:
    """UserError for a storage that cannot hold a study: an SQLite database in memory, which ends with
    the command and which worker processes cannot share, or the file that --out is to replace."""
    from sqlalchemy.engine import make_url

    parsed = make_url(url.text)
    if not parsed.drivername.startswith("sqlite"):
        return
    database = parsed.database or ""
    if database in ("", ":memory:") or parsed.query.get("mode") == "memory":
        raise UserError(f"--storage {url.shown}: a database in memory ends with the command; give a file, "
                        "such as sqlite:///study.db")
    if database.startswith("file:"):
        return  # an SQLite URI; its file is not compared with --out
    # SQLite follows symbolic links to the database; writing --out replaces the entry --out names.
    if os.path.realpath(database) == os.path.join(os.path.realpath(out.parent), out.name):
        raise UserError(f"--out {out}: the study is stored in that file ({url.shown}); write the best "
                        "configuration to another file, such as best.json")


def _engine_kwargs(url: str) -> dict[str, Any]:
    if url.startswith("sqlite"):
        # Workers of one machine share the file: wait for a lock rather than fail at once.
        return {"connect_args": {"timeout": 60}}
    if url.startswith("postgresql"):
        return {"connect_args": {"connect_timeout": 10}, "pool_pre_ping": True}
    return {}


@contextlib.contextmanager
def storage_at(url: str) -> Iterator[Any]:
    """Optuna's storage at `url` (see open_storage), its connections closed on exit."""
    storage = open_storage(url)
    try:
        with storage_errors(url):
            yield storage
    finally:
        with contextlib.suppress(Exception):  # a storage that failed may fail again here
            storage.remove_session()
            storage.engine.dispose()


@contextlib.contextmanager
def storage_errors(url: str) -> Iterator[None]:
    """Turns a failure of the storage at `url` (a lost connection, a full disk) into one UserError
    naming it. The trial it interrupted stays RUNNING only until it is found stale (see
    STALE_SECONDS)."""
    import optuna
    import sqlalchemy

    failures = (sqlalchemy.exc.SQLAlchemyError, optuna.exceptions.StorageInternalError)
    try:
        yield
    except Exception as e:
        # Optuna, when the storage fails while it records a trial's end, may raise an assertion of
        # its own from the clean-up, with the storage's error as its context.
        failure = e
        while failure is not None and not isinstance(failure, failures):
            failure = failure.__context__ if isinstance(failure, AssertionError) else None
        if failure is None:
            raise
        parsed = parse_storage_url(url)
        raise UserError(f"--storage {parsed.shown}: the storage failed: {parsed.scrub(_storage_reason(failure))}") \
            from None


def _storage_reason(error: BaseException) -> str:
    """The database's own message, found along the chain of causes (Optuna wraps it)."""
    cause: BaseException | None = error
    while cause is not None:
        if getattr(cause, "orig", None) is not None:
            return _first_line(cause)
        cause = cause.__cause__ or cause.__context__
    return _first_line(error)


@functools.cache
def _storage_class() -> type:
    from optuna.storages import RDBStorage

    class HeartbeatStorage(RDBStorage):
        """Optuna's RDBStorage with two changes to its heartbeats: the heartbeat thread stays silent
        when the storage fails (the trial's own thread meets the same failure and reports it), and a
        running trial that never recorded a heartbeat is stale too, once it started longer ago than
        the grace period: its process lost the storage between taking the trial and its first
        heartbeat, and Optuna alone would leave it RUNNING for ever."""

        def record_heartbeat(self, trial_id: int) -> None:
            with contextlib.suppress(Exception):
                super().record_heartbeat(trial_id)

        def _get_stale_trial_ids(self, study_id: int) -> list[int]:
            from optuna.storages._rdb import models
            from optuna.trial import TrialState

            stale = super()._get_stale_trial_ids(study_id)
            started_before = datetime.datetime.now() - datetime.timedelta(seconds=self.grace_period)
            old = [self.get_trial_id_from_study_id_trial_number(study_id, t.number)
                   for t in self.get_all_trials(study_id, deepcopy=False, states=(TrialState.RUNNING,))
                   if t.datetime_start is not None and t.datetime_start < started_before]
            if not old:
                return stale
            session = self.scoped_session()
            try:
                beating = {trial_id for (trial_id,) in session.query(models.TrialHeartbeatModel.trial_id)
                           .filter(models.TrialHeartbeatModel.trial_id.in_(old))}
            finally:
                session.close()
            return stale + [trial_id for trial_id in old if trial_id not in beating and trial_id not in stale]

    return HeartbeatStorage


def _heartbeat_storage(url: str, engine_kwargs: dict[str, Any]) -> Any:
    from optuna.exceptions import ExperimentalWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ExperimentalWarning)
        storage = _storage_class()(url, engine_kwargs=engine_kwargs, heartbeat_interval=HEARTBEAT_SECONDS,
                                   grace_period=STALE_SECONDS)
    if url.startswith("sqlite"):
        _write_ahead(storage.engine)
    return storage


def _write_ahead(engine: Any) -> None:
    """Puts an SQLite study in write-ahead mode with normal syncing: a trial writes its parameters,
    attributes and heartbeats in some twenty small transactions, and each one then costs an append
    to the log instead of a synced rewrite of the journal, about a third of a trial's time on
    data/synthetic. The file stays consistent through a crash of the command (a power cut may lose
    the last trials); like every SQLite database that several processes share, it must be on a
    local disk."""
    import sqlalchemy

    def on_connect(connection: Any, _record: Any) -> None:
        cursor = connection.cursor()
        cursor.execute("PRAGMA journal_mode=WAL")
        cursor.execute("PRAGMA synchronous=NORMAL")
        cursor.close()

    sqlalchemy.event.listen(engine, "connect", on_connect)
    engine.dispose()  # connections made before the listener start again with it


def open_storage(url: str):
    """Optuna's storage at `url`, with heartbeats (see HEARTBEAT_SECONDS); UserError naming the URL
    when it cannot be reached or used."""
    import sqlalchemy

    parsed = parse_storage_url(url)
    where = f"--storage {parsed.shown}"
    kwargs = _engine_kwargs(url)
    try:
        engine = sqlalchemy.create_engine(url, **kwargs)
        with engine.connect():
            pass
        engine.dispose()
    except (sqlalchemy.exc.SQLAlchemyError, ImportError, ValueError) as e:
        raise UserError(f"{where}: cannot connect: {parsed.scrub(_first_line(e))}") from None
    # Two workers that meet an empty database at the same moment may both create Optuna's tables;
    # the loser of that race sees a constraint violation and simply tries again.
    for attempt in range(8):
        try:
            return _heartbeat_storage(url, kwargs)
        except sqlalchemy.exc.SQLAlchemyError as e:
            if attempt == 7:
                raise UserError(f"{where}: cannot set up Optuna's tables: {parsed.scrub(_first_line(e))}") from None
            time.sleep(random.uniform(0.1, 0.5))
    raise AssertionError("unreachable")


def _first_line(error: BaseException) -> str:
    text = str(getattr(error, "orig", None) or error).strip()
    return " ".join(text.splitlines()[0].split()) if text else type(error).__name__


def open_study(storage: Any, name: str, setup: Setup, sampler: Any = None) -> tuple[Any, Setup, bool]:
    """Creates the study, or joins it when it exists; returns (study, the study's setup, created).

    The creator records `setup` and queues the starting configuration as the first trial. A joiner
    checks that it tunes the same metric over the same sequences from the same starting configuration
    (see also queue_start_again).
    """
    import optuna

    try:
        study = optuna.create_study(storage=storage, study_name=name, direction="maximize", sampler=sampler)
    except optuna.exceptions.DuplicatedStudyError:
        study = optuna.load_study(study_name=name, storage=storage, sampler=sampler)
    else:
        study.set_user_attr(STUDY_ATTR, setup.to_json())
        study.enqueue_trial(_params(setup.start), user_attrs={"start": True})
        return study, setup, True
    found = _wait_for_setup(study)
    if found.metric != setup.metric:
        raise UserError(f"--study {name}: the study maximises {found.metric}, not {setup.metric}; "
                        f"use --metric {found.metric} or another --study")
    if found.sequences != setup.sequences:
        raise UserError(f"--study {name}: the study tunes the sequences {', '.join(found.sequences)}, "
                        f"DATA holds {', '.join(setup.sequences)}; use another --study")
    if found.classes != setup.classes:
        raise UserError(f"--study {name}: the study tracks {'with' if found.classes else 'without'} class ids; "
                        f"{'add' if found.classes else 'leave out'} --classes or use another --study")
    if setup.start and found.start != setup.start:
        raise UserError(f"--study {name}: the study started from {config.describe(found.start)}, not from "
                        f"{config.describe(setup.start)}; join it without --config and --set, or use another --study")
    return study, found, False


def queue_start_again(study: Any, setup: Setup) -> bool:
    """Queues the starting configuration again when no trial of it has completed, none waits in the
    queue and none runs: its trial was interrupted (FAIL), or lost with its process or storage and
    found stale. Returns whether it did; the caller then runs it first, as the creator does."""
    import optuna
    from optuna.trial import TrialState

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", optuna.exceptions.ExperimentalWarning)
        optuna.storages.fail_stale_trials(study)
    alive = (TrialState.COMPLETE, TrialState.WAITING, TrialState.RUNNING)
    if any(t.user_attrs.get("start") and t.state in alive for t in study.get_trials(deepcopy=False)):
        return False
    study.enqueue_trial(_params(setup.start), user_attrs={"start": True})
    return True


def _wait_for_setup(study: Any) -> Setup:
    deadline = time.monotonic() + JOIN_WAIT
    while True:
        data = study.user_attrs.get(STUDY_ATTR)
        if data is not None:
            return Setup.from_json(data)
        if time.monotonic() > deadline:
            raise UserError(f"--study {study.study_name}: not a study of kelmora tune (it records no metric)")
        time.sleep(0.2)


def _params(options: dict[str, bool | int | float]) -> dict[str, float | int]:
    return {key: options.get(key, config.DEFAULTS[key]) for key in search_space(options)}  # type: ignore[misc]


# --- workers -----------------------------------------------------------------------------------------

def work(job: Job) -> int:
    """Runs `job.trials` trials of the study; runs in a worker process (or this one). Returns the
    number of trials run."""
    import optuna

    _quiet_libraries()
    worker = f"{socket.gethostname()}:{os.getpid()}"
    with storage_at(job.url) as storage:
        study = optuna.load_study(study_name=job.study, storage=storage,
                                  sampler=optuna.samplers.TPESampler(seed=job.seed))
        setup = _wait_for_setup(study)

        def objective(trial: Any) -> float:
            # Ctrl-C or SIGTERM interrupts the scoring, and Optuna marks the trial FAIL; anywhere else,
            # all of them storage calls, the stop waits for the call to end, and no trial starts after.
            options = suggest(trial, setup.start)
            with parallel.interruptible():
                value, tracking, evaluation = score(options, job.sequences, setup.metric, setup.classes,
                                                    job.trackeval)
            trial.set_user_attr("options", options)
            trial.set_user_attr("tracking_seconds", tracking)
            trial.set_user_attr("evaluation_seconds", evaluation)
            trial.set_user_attr("worker", worker)
            return value

        def stop_if_asked(study: Any, trial: Any) -> None:
            if parallel.stop_requested():
                study.stop()

        with parallel.deferred_stop():
            study.optimize(objective, n_trials=job.trials, gc_after_trial=False, callbacks=[stop_if_asked],
                           show_progress_bar=job.progress_bar and sys.stderr.isatty())
    return job.trials


def _finished(study: Any) -> int:
    from optuna.trial import TrialState

    return len(study.get_trials(deepcopy=False, states=(TrialState.COMPLETE, TrialState.PRUNED, TrialState.FAIL)))


def _run_jobs(jobs: list[Job], study: Any, total: int) -> None:
    """Runs the jobs (in this process when there is one) while a bar counts the trials they finish.
    Ctrl-C, SIGTERM or a failed job ends the workers at once, their running trials marked FAIL."""
    if len(jobs) == 1:
        work(dataclasses.replace(jobs[0], progress_bar=True))
        return
    from concurrent.futures import FIRST_EXCEPTION, wait

    initial = _finished(study)
    with parallel.worker_pool(len(jobs), [__name__, "optuna", "kelmora_tools.metrics"]) as pool:
        futures = [pool.submit(work, job) for job in jobs]

        def ticks() -> Iterator[None]:
            shown = 0
            while True:
                done, pending = wait(futures, timeout=0.5, return_when=FIRST_EXCEPTION)
                with parallel.deferred_stop():  # a query is not interrupted half-way
                    now = min(_finished(study) - initial, total) if pending else total
                for _ in range(now - shown):
                    yield None
                shown = now
                if not pending or any(f.exception() is not None for f in done):
                    return

        for _ in progress(ticks(), total=total, desc="trials"):
            pass
        for future in futures:
            future.result()


def split(trials: int, workers: int) -> list[int]:
    """`trials` shared out over at most `workers` processes, the first ones taking the remainder."""
    workers = max(1, min(workers, trials))
    return [trials // workers + (i < trials % workers) for i in range(workers)]


# --- the subcommand ----------------------------------------------------------------------------------

def load_sequences(data: pathlib.Path) -> list[TuneSequence]:
    """Detections and ground truth of every sequence of DATA, read and checked here, once."""
    out = []
    for seq in find_sequences(data, need="det"):
        if seq.gt_path is None:
            where = seq.folder if seq.folder is not None else seq.det_path
            raise UserError(f"{where}: no gt/gt.txt to score against; tuning needs ground truth")
        assert seq.det_path is not None
        det_text, gt_text = motio.read_bytes(seq.det_path), motio.read_bytes(seq.gt_path)
        dets = motio.parse_mot(det_text, str(seq.det_path))
        if len(dets) == 0:
            raise UserError(f"{seq.det_path}: no detections (the file is empty)")
        gt = motio.parse_mot(gt_text, str(seq.gt_path), "gt")
        n_frames = sequence_length(dets, seq.length)
        if seq.length is None:
            n_frames = max(n_frames, int(gt.frames.max(initial=0)))
        evaluate.check_rows(gt, n_frames, "ground-truth")
        out.append(TuneSequence(seq.name, dets, gt, n_frames, len(det_text) + len(gt_text)))
    return out


def default_storage(out: pathlib.Path) -> str:
    """An SQLite file beside the output: best.json keeps its study in best.db."""
    return "sqlite:///" + urllib.parse.quote(str(out.resolve().with_suffix(".db")), safe="/")


def seed(text: str) -> int:
    """--seed: a whole number from 0 to SEED_LIMIT - 1."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < SEED_LIMIT:
        raise argparse.ArgumentTypeError(f"expected a whole number from 0 to {SEED_LIMIT - 1}, got {text!r}")
    return value


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "tune", help="tune the tracker's thresholds for the best HOTA (Optuna)",
        description="Searches the five score and overlap thresholds, n_init and max_age with Optuna's TPE "
                    "sampler for the configuration that maximises the metric over all sequences of DATA "
                    "(each needs gt/gt.txt). The first trial is the starting configuration (--config, --set, "
                    "else the defaults). Writes the best configuration as a JSON object of TrackerConfig "
                    "keywords, which kelmora track --config reads.",
        epilog="example: kelmora tune data/synthetic --trials 60 --out best.json; "
               "kelmora track data/synthetic --config best.json --out results")
    parser.add_argument("data", type=pathlib.Path, metavar="DATA",
                        help="a sequence folder, a det.txt inside one, or a dataset root")
    parser.add_argument("--trials", type=parallel.positive_int, required=True, metavar="N",
                        help="trials this command adds to the study")
    parser.add_argument("--out", type=pathlib.Path, required=True, metavar="best.json",
                        help="where to write the best configuration")
    parser.add_argument("--metric", choices=evaluate.METRICS, default="HOTA",
                        help="the metric to maximise over all sequences (default: %(default)s)")
    parser.add_argument("--storage", metavar="URL",
                        help="Optuna storage, e.g. postgresql+psycopg://user:password@host/db to share the "
                             "study between machines (default: an SQLite file beside --out, best.json -> best.db)")
    parser.add_argument("--study", metavar="NAME",
                        help="study name; another kelmora tune with the same storage and name joins it "
                             "(default: kelmora-<DATA folder name>-<metric>)")
    parser.add_argument("--workers", type=parallel.positive_int, default=None, metavar="N",
                        help=f"trials in parallel in N local processes (default: this process when the files of "
                             f"DATA times the trials hold less than {parallel.SMALL_JOB_BYTES // 1_000_000} MB, "
                             f"else the CPU count, {parallel.cpu_count()})")
    parser.add_argument("--seed", type=seed, metavar="S",
                        help="seed of the sampler (worker i uses S + i); runs with one worker repeat exactly")
    parser.add_argument("--config", metavar="FILE.json", help="the starting configuration, a JSON object")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a TrackerConfig keyword of the starting configuration (repeatable)")
    add_classes_argument(parser)
    evaluate.add_trackeval_argument(parser)
    parser.set_defaults(func=run)
    return parser


def run(args: argparse.Namespace) -> int:
    _quiet_libraries()
    start_options = config.tracker_options(args.config, args.set)
    url = args.storage if args.storage is not None else default_storage(args.out)
    check_storage(parse_storage_url(url), args.out)
    sequences = load_sequences(args.data)
    name = args.study or f"kelmora-{args.data.resolve().name}-{args.metric}"
    if not args.out.parent.is_dir():
        raise UserError(f"--out {args.out}: no folder {args.out.parent}")
    with storage_at(url) as storage:
        run_study(args, storage, url, name,
                  Setup(args.metric, start_options, [s.name for s in sequences], args.classes),
                  sequences)
    return 0


def run_study(args: argparse.Namespace, storage: Any, url: str, name: str, setup: Setup,
              sequences: list[TuneSequence]) -> None:
    study, setup, created = open_study(storage, name, setup)
    again = not created and queue_start_again(study, setup)
    runs_start = created or again
    remaining = args.trials - 1 if runs_start else args.trials
    workers = args.workers if args.workers is not None else parallel.default_workers(
        sum(s.size for s in sequences) * args.trials)
    shares = split(remaining, workers) if remaining else []
    seed = args.seed
    jobs = [Job(url, name, n, None if seed is None else (seed + i) % SEED_LIMIT, sequences, trackeval=args.trackeval)
            for i, n in enumerate(shares)]
    frames = sum(s.n_frames for s in sequences)
    print(f"kelmora tune: study {name} in {shown_url(url)} ({'new' if created else 'joined'}), "
          f"{len(sequences)} sequence{'s' * (len(sequences) != 1)} ({frames} frames), {setup.metric}; "
          f"{args.trials} trial{'s' * (args.trials != 1)} on "
          f"{'this process' if len(jobs) <= 1 else f'{len(jobs)} local processes'}", flush=True)
    print(f"  starting configuration: {config.describe(setup.start)}"
          f"{' (again: no trial of it has finished)' if again else ''}", flush=True)
    began = time.perf_counter()
    if runs_start:
        # The starting configuration, queued, runs here before any worker starts: SQLite cannot
        # guarantee that exactly one of several processes takes a queued trial.
        work(Job(url, name, 1, seed, sequences, trackeval=args.trackeval))
    if jobs:
        _run_jobs(jobs, study, remaining)
    wall = time.perf_counter() - began
    report(args, study, setup, wall)


def report(args: argparse.Namespace, study: Any, setup: Setup, wall: float) -> None:
    from optuna.trial import TrialState

    trials = study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,))
    if not trials:
        raise UserError(f"--study {study.study_name}: no trial has finished yet")
    best = max(trials, key=lambda t: (t.value, -t.number))
    options = {key: best.user_attrs["options"][key] for key in config.DEFAULTS if key in best.user_attrs["options"]}
    motio.write_text(args.out, json.dumps(options, indent=2) + "\n")
    metric = setup.metric
    starts = [t for t in trials if t.user_attrs.get("start")]
    if starts:
        before = starts[0].value
        print(f"  {metric} before: {before:.4f} (starting configuration, trial {starts[0].number})")
    else:
        before = None
        print(f"  {metric} before: not known yet (the starting configuration's trial has not finished)")
    change = f", {best.value - before:+.4f}" if before is not None else ""
    print(f"  {metric} after:  {best.value:.4f} (trial {best.number} of {len(trials)} finished{change})")
    tracking = [t.user_attrs.get("tracking_seconds", 0.0) for t in trials]
    evaluation = [t.user_attrs.get("evaluation_seconds", 0.0) for t in trials]
    print(f"  per trial: tracking {sum(tracking) / len(trials):.3f} s, evaluation "
          f"{sum(evaluation) / len(trials):.3f} s (means); this run {args.trials} trials in {wall:.1f} s")
    print(f"  best configuration -> {args.out}: {config.describe(options)}")
