"""Tuning: the first trial is the starting configuration, best.json is what track --config reads, the
metric it reports is what eval measures, and workers share one study."""

from __future__ import annotations

import json
import os
import re
import resource
import time
from hashlib import sha256

import optuna
import pytest
from command_support import kelmora, kelmora_process, make_dataset, study_trials, write_sequence

from kelmora_tools import config, study_storage, tuning
from kelmora_tools.errors import UserError


@pytest.fixture(scope="module")
def seq(tmp_path_factory):
    return write_sequence(tmp_path_factory.mktemp("tune") / "s", 80, 11, "short")


def test_tune_then_track_with_best_json(tmp_path, capsys, seq):
    best = tmp_path / "best.json"
    run = kelmora(capsys, "tune", seq, "--trials", 6, "--out", best, "--workers", 1, "--seed", 3, "--set", "max_age=20")
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    url = f"sqlite:///{tmp_path / 'best.db'}"
    assert lines[0] == (
        f"kelmora tune: study kelmora-s-HOTA in {url} (new), 1 sequence (80 frames), HOTA; 6 trials on this process"
    )
    assert lines[1] == "  starting configuration: max_age=20"
    before = float(re.fullmatch(r"  HOTA before: ([\d.]+) \(starting configuration, trial 0\)", lines[2])[1])
    after = re.fullmatch(r"  HOTA after:  ([\d.]+) \(trial (\d+) of 6 finished, \+([\d.]+)\)", lines[3])
    assert after and float(after[1]) >= before
    trials = study_trials(url, "kelmora-s-HOTA")
    assert len(trials) == 6 and trials[0].user_attrs["start"] is True
    assert trials[0].user_attrs["options"] == {**{k: config.DEFAULTS[k] for k in tuning.SPACE}, "max_age": 20}
    assert trials[0].params == {k: config.DEFAULTS[k] if k != "max_age" else 20 for k in tuning.SPACE}
    assert round(trials[0].value, 4) == before
    best_trial = max(trials, key=lambda t: t.value)
    options = json.loads(best.read_text())
    assert options == best_trial.user_attrs["options"] and config.tracker_options(best, []) == options

    # The value the search reported is what eval measures on the results track --config writes.
    assert kelmora(capsys, "track", seq, "--config", best, "--out", tmp_path / "res").status == 0
    assert (
        kelmora(capsys, "eval", "--gt", seq, "--results", tmp_path / "res", "--json", tmp_path / "s.json").status == 0
    )
    assert json.loads((tmp_path / "s.json").read_text())["combined"]["HOTA"] == best_trial.value


def test_same_seed_same_search_and_a_second_run_adds_trials(tmp_path, capsys, seq):
    values = []
    for name in ("a", "b"):
        assert (
            kelmora(
                capsys, "tune", seq, "--trials", 4, "--out", tmp_path / f"{name}.json", "--workers", 1, "--seed", 7
            ).status
            == 0
        )
        values.append([t.value for t in study_trials(f"sqlite:///{tmp_path / name}.db", "kelmora-s-HOTA")])
    assert values[0] == values[1] and len(set(values[0])) > 1
    run = kelmora(capsys, "tune", seq, "--trials", 2, "--out", tmp_path / "a.json", "--workers", 1)
    assert "(joined)" in run.out.splitlines()[0]
    trials = study_trials(f"sqlite:///{tmp_path / 'a'}.db", "kelmora-s-HOTA")
    assert len(trials) == 6 and sum(bool(t.user_attrs.get("start")) for t in trials) == 1


def test_workers_share_one_study(tmp_path, capsys):
    data = make_dataset(tmp_path / "data", frames=(40, 30))
    run = kelmora(
        capsys,
        "tune",
        data,
        "--trials",
        5,
        "--out",
        tmp_path / "best.json",
        "--workers",
        2,
        "--metric",
        "IDF1",
        "--study",
        "shared",
    )
    assert run.status == 0, run.err
    assert "5 trials on 2 local processes" in run.out and "IDF1 after:" in run.out
    trials = study_trials(f"sqlite:///{tmp_path / 'best.db'}", "shared")
    assert sorted(t.number for t in trials) == list(range(5))
    assert all(t.state == optuna.trial.TrialState.COMPLETE for t in trials)
    # The starting configuration ran in the command's own process, the other four in two workers.
    assert len({t.user_attrs["worker"] for t in trials}) == 3
    assert trials[0].user_attrs["worker"].endswith(f":{os.getpid()}")


@pytest.mark.parametrize(
    "first, second, message",
    [
        (
            ["--metric", "HOTA"],
            ["--metric", "MOTA"],
            "--study x: the study maximises HOTA, not MOTA; use --metric HOTA",
        ),
        (
            ["--set", "max_age=9"],
            ["--set", "max_age=10"],
            "--study x: the study started from max_age=9, not from max_age=10; join it without --config and --set",
        ),
        ([], ["--trackeval"], "--study x: the study scores with the built-in evaluator, not TrackEval's classes; "),
        ([], {"max_age": (5, 150)}, "--study x: the study searches max_age 5 to 120, not max_age 5 to 150; use"),
    ],
)
def test_joining_a_different_study_is_refused(tmp_path, capsys, monkeypatch, seq, first, second, message):
    common = ["tune", seq, "--trials", 1, "--out", tmp_path / "b.json", "--study", "x", "--workers", 1]
    assert kelmora(capsys, *common, *first).status == 0
    if isinstance(second, dict):  # the ranges of another version
        monkeypatch.setattr(tuning, "SPACE", {**tuning.SPACE, **second})
        second = []
    run = kelmora(capsys, *common, *second)
    assert run.status == 2 and run.err.startswith(f"kelmora tune: error: {message}")


def test_a_study_tuned_on_other_data_is_refused_and_a_new_one_reports_what_eval_measures(tmp_path, capsys):
    data, best = write_sequence(tmp_path / "s", 80, 11, "short"), tmp_path / "best.json"
    common, det = ["tune", data, "--trials", 3, "--out", best, "--workers", 1], data / "det" / "det.txt"
    assert kelmora(capsys, *common).status == 0
    rows, recorded = [line.split(",", 3) for line in det.read_text().splitlines()], det.read_bytes()
    det.write_text("".join(f"{f},{i},{float(x) + 25:.1f},{rest}\n" for f, i, x, rest in rows))  # every box 25 px on
    assert kelmora(capsys, *common).err == (
        "kelmora tune: error: --study kelmora-s-HOTA: the study tunes other detections of sequence short than DATA "
        f"holds (sha256 {sha256(recorded).hexdigest()[:12]} recorded, {sha256(det.read_bytes()).hexdigest()[:12]} "
        "in DATA); use another --study NAME\n"
    )
    reported = re.search(r"HOTA after:  ([\d.]+) ", kelmora(capsys, *common, "--study", "moved").out)[1]
    assert kelmora(capsys, "track", data, "--config", best, "--out", tmp_path / "res").status == 0
    kelmora(capsys, "eval", "--gt", data, "--results", tmp_path / "res", "--json", tmp_path / "e.json")
    assert f"{json.loads((tmp_path / 'e.json').read_text())['combined']['HOTA']:.4f}" == reported
    with study_storage.storage_at(f"sqlite:///{tmp_path / 'best.db'}") as storage:  # a study of an earlier version
        study = optuna.load_study(study_name="kelmora-s-HOTA", storage=storage)
        old = {k: v for k, v in study.user_attrs[tuning.STUDY_ATTR].items() if k not in ("data", "evaluator", "space")}
        study.set_user_attr(tuning.STUDY_ATTR, old)
    assert "(joined)" in kelmora(capsys, *common, "--trackeval").out


def test_bad_tuning_input(tmp_path, capsys, seq):
    nogt = write_sequence(tmp_path / "nogt", 10, 1, "nogt")
    (nogt / "gt" / "gt.txt").unlink()
    cases = [
        (
            ["--storage", "postgresql+psycopg://u:secret@127.0.0.1:9/db"],
            "--storage postgresql+psycopg://u:***@127.0.0.1:9/db: cannot connect: ",
        ),
        (["--storage", "nonsense"], "--storage: not a database URL, such as sqlite:///study.db or "),
        (
            ["--storage", f"sqlite:///{tmp_path}/no/such/folder.db"],
            f"--storage sqlite:///{tmp_path}/no/such/folder.db: cannot connect: ",
        ),
        (["--trials", "0"], "argument --trials: expected a whole number >= 1, got '0'"),
        (["--metric", "speed"], "argument --metric: invalid choice: 'speed'"),
        (["--set", "n_init=-1"], "--set n_init=-1: n_init must be >= 1"),
        (["--seed", "-1"], "argument --seed: expected a whole number from 0 to 4294967295, got '-1'"),
        (["--seed", str(2**32)], "argument --seed: expected a whole number from 0 to 4294967295, got '4294967296'"),
        (["--storage", "sqlite://"], "--storage sqlite://: a database in memory ends with the command; give a file"),
        (
            ["--storage", f"sqlite:///{tmp_path}/best.json"],
            f"--out {tmp_path}/best.json: the study is stored in that file (sqlite:///{tmp_path}/best.json); ",
        ),
    ]
    for extra, message in cases:
        argv = ["tune", seq, "--trials", 1, "--out", tmp_path / "best.json", *extra]
        run = kelmora(capsys, *argv)
        assert run.status == 2 and run.err.startswith(f"kelmora tune: error: {message}"), (extra, run.err)
        assert run.err.count("\n") == 1 and "secret" not in run.err
    run = kelmora(capsys, "tune", nogt, "--trials", 1, "--out", tmp_path / "best.json")
    assert run.err == f"kelmora tune: error: {nogt}: no gt/gt.txt to score against; tuning needs ground truth\n"
    assert not (tmp_path / "best.json").exists()


def test_search_space_takes_in_the_starting_values():
    space = tuning.search_space({"max_age": 300, "low_score_thresh": 0.0, "match_iou_thresh": float("nan")})
    assert space["max_age"] == (5, 300) and space["n_init"] == (1, 6)
    assert "match_iou_thresh" not in space and set(space) == set(tuning.SPACE) - {"match_iou_thresh"}
    assert tuning.split(7, 3) == [3, 2, 2] and tuning.split(2, 8) == [1, 1]


@pytest.mark.parametrize(
    "out, what",
    [
        ("study.db", "the study is stored in"),
        ("study.db-wal", "SQLite keeps the study's write-ahead log in"),
        ("study.db-shm", "SQLite keeps the study's shared-memory index in"),
        ("study.db-journal", "SQLite keeps the study's rollback journal in"),
    ],
)
def test_out_named_like_its_default_study_or_a_companion_is_refused(tmp_path, capsys, seq, out, what):
    (tmp_path / out).write_bytes(b"a study")
    run = kelmora(capsys, "tune", seq, "--trials", 1, "--out", tmp_path / out)
    assert (run.status, run.err) == (
        2,
        f"kelmora tune: error: --out {tmp_path / out}: {what} that file (sqlite:///{tmp_path / 'study.db'}); write the "
        "best configuration to another file, such as best.json\n",
    )
    assert (tmp_path / out).read_bytes() == b"a study" and [p.name for p in tmp_path.iterdir()] == [out]


@pytest.mark.parametrize(
    "url, shown",
    [
        (
            "postgresql+psycopg://127.0.0.1:25432/optuna?user=tuner&password=S3cr3t-PW",
            "postgresql+psycopg://127.0.0.1:25432/optuna?user=tuner&password=***",
        ),
        (
            "postgresql+psycopg://tuner:S3cr3t-PW@db:5432/optuna?sslmode=require&sslpassword=S3cr3t-PW",
            "postgresql+psycopg://tuner:***@db:5432/optuna?sslmode=require&sslpassword=***",
        ),
        ("postgresql+psycopg://tuner:S3/cr?3t#PW@db/optuna", "postgresql+psycopg://tuner:***@db/optuna"),
        ("postgresql+psycopg://tuner:S3cr%40t-PW@db/optuna", "postgresql+psycopg://tuner:***@db/optuna"),
        ("postgresql+psycopg://tuner@db/optuna", "postgresql+psycopg://tuner@db/optuna"),
        ("sqlite:///study.db", "sqlite:///study.db"),
        # Not parsed, not shown: there is no telling which part is the password.
        ("postgresql+psycopg://tuner:S3cr3t-PW@127.0.0.1:notaport/optuna", None),
        ("postgresql+psycopg://tuner:S3cr@t-PW@127.0.0.1/optuna", None),
        ("postgresql+psycopg://tu/ner:S3cr3t-PW@db/optuna", None),
        ("S3cr3t-PW", None),
    ],
)
def test_storage_urls_are_shown_without_their_secrets(url, shown):
    assert study_storage.shown_url(url) == (shown or "(the URL is not shown: it may hold a password)")
    if shown is None:
        with pytest.raises(UserError) as error:
            study_storage.parse_storage_url(url)
        assert str(error.value).startswith("--storage: ") and "S3cr" not in str(error.value)


def test_a_password_is_never_printed(tmp_path, capsys, seq):
    query = "postgresql+psycopg://127.0.0.1:9/optuna?user=tuner&password=S3cr3t-PW"
    run = kelmora(capsys, "tune", seq, "--trials", 1, "--out", tmp_path / "best.json", "--storage", query)
    assert run.status == 2 and run.err.startswith(
        "kelmora tune: error: --storage postgresql+psycopg://127.0.0.1:9/optuna?user=tuner&password=***: cannot connect"
    )
    for url in (
        query.replace("127.0.0.1:9", "127.0.0.1:notaport"),
        "postgresql+psycopg://tuner:S3cr@t-PW@127.0.0.1/db",
    ):
        run = kelmora(capsys, "tune", seq, "--trials", 1, "--out", tmp_path / "best.json", "--storage", url)
        assert run.status == 2 and run.err.startswith("kelmora tune: error: --storage: ")
        assert "S3cr" not in run.err and run.err.count("\n") == 1


def test_an_interrupted_starting_trial_runs_again(tmp_path, capsys, seq, monkeypatch):
    scored = tuning.score

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(tuning, "score", interrupted)
    common = ["tune", seq, "--out", tmp_path / "best.json", "--workers", 1]
    run = kelmora(capsys, *common, "--trials", 3)
    assert (run.status, run.err) == (130, "kelmora tune: interrupted\n")
    url = f"sqlite:///{tmp_path / 'best.db'}"
    assert [t.state for t in study_trials(url, "kelmora-s-HOTA")] == [optuna.trial.TrialState.FAIL]
    monkeypatch.setattr(tuning, "score", scored)
    run = kelmora(capsys, *common, "--trials", 2)
    assert run.status == 0, run.err
    lines = run.out.splitlines()
    assert lines[1] == "  starting configuration: defaults (again: no trial of it has finished)"
    assert re.fullmatch(r"  HOTA before: [\d.]+ \(starting configuration, trial 1\)", lines[2])
    trials = study_trials(url, "kelmora-s-HOTA")
    assert [t.state.name for t in trials] == ["FAIL", "COMPLETE", "COMPLETE"] and trials[1].user_attrs["start"]
    assert kelmora(capsys, *common, "--trials", 1).out.splitlines()[1] == "  starting configuration: defaults"


def test_a_failing_sqlite_file_is_one_line_and_its_lost_trial_is_reclaimed(tmp_path, capsys, seq, monkeypatch):
    best = tmp_path / "best.json"
    assert kelmora(capsys, "tune", seq, "--trials", 2, "--out", best, "--workers", 1).status == 0
    limit = (tmp_path / "best.db").stat().st_size + 16384

    def small_files() -> None:  # as a full disk would: writes beyond the limit fail
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    run = kelmora_process("tune", seq, "--trials", 1000, "--out", best, "--workers", 1, preexec_fn=small_files)
    url = f"sqlite:///{tmp_path / 'best.db'}"
    assert run.returncode == 2
    assert re.fullmatch(rf"kelmora tune: error: --storage {re.escape(url)}: the storage failed: [^\n]+\n", run.stderr)
    trials = study_trials(url, "kelmora-s-HOTA")
    assert 2 < len(trials) < 1000
    # The trial whose storage failed may stay RUNNING (nothing can be written); once its heartbeat is
    # stale (after 2 s for certain: SQLite's clock counts whole seconds), the next run marks it FAIL.
    monkeypatch.setattr(study_storage, "STALE_SECONDS", 1)
    time.sleep(2.5)
    assert kelmora(capsys, "tune", seq, "--trials", 1, "--out", best, "--workers", 1).status == 0
    states = [t.state for t in study_trials(url, "kelmora-s-HOTA")]
    assert optuna.trial.TrialState.RUNNING not in states and len(states) == len(trials) + 1


def test_the_storage_failing_again_in_optunas_clean_up_is_one_line(tmp_path, capsys, seq, monkeypatch):
    # Reading the trial fails as Optuna records its end, and again in its clean-up: UnboundLocalError.
    storage_class, scored, score = study_storage._storage_class(), [], tuning.score
    get_trial = storage_class.get_trial

    def failing_get_trial(*args):  # from the end of the second trial's scoring on
        if len(scored) < 2:
            return get_trial(*args)
        raise optuna.exceptions.StorageInternalError("connection lost")

    monkeypatch.setattr(tuning, "score", lambda *args: scored.append(1) or score(*args))
    monkeypatch.setattr(storage_class, "get_trial", failing_get_trial)
    run = kelmora(capsys, "tune", seq, "--trials", 3, "--out", tmp_path / "best.json", "--workers", 1)
    url = f"sqlite:///{tmp_path / 'best.db'}"
    assert (run.status, run.err) == (2, f"kelmora tune: error: --storage {url}: the storage failed: connection lost\n")
