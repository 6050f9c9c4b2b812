"""`kelmora tune`: searches the tracker's thresholds for the best metric over a dataset and writes the
best configuration as a JSON object of TrackerConfig keywords."""

from __future__ import annotations

import argparse
import json
import pathlib
import time
from typing import Any

from kelmora_tools import benchmark, config, evaluation, outputs, parallel, study_storage, tuning
from kelmora_tools.commands import options
from kelmora_tools.errors import UserError


def seed(text: str) -> int:
    """--seed: a whole number from 0 to SEED_LIMIT - 1 (tuning.SEED_LIMIT)."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value < tuning.SEED_LIMIT:
        raise argparse.ArgumentTypeError(f"expected a whole number from 0 to {tuning.SEED_LIMIT - 1}, got {text!r}")
    return value


def add_parser(subparsers) -> argparse.ArgumentParser:
    parser = subparsers.add_parser(
        "tune",
        help="tune the tracker's thresholds for the best HOTA (Optuna)",
        description="Searches the five score and overlap thresholds, n_init and max_age with Optuna's TPE "
        "sampler for the configuration that maximises the metric over all sequences of DATA "
        "(each needs gt/gt.txt). The first trial is the starting configuration (--config, --set, "
        "else the defaults). Writes the best configuration as a JSON object of TrackerConfig "
        "keywords, which kelmora track --config reads.",
        epilog="example: kelmora tune data/synthetic --trials 60 --out best.json; "
        "kelmora track data/synthetic --config best.json --out results",
    )
    parser.add_argument(
        "data", type=pathlib.Path, metavar="DATA", help="a sequence folder, a det.txt inside one, or a dataset root"
    )
    parser.add_argument(
        "--trials", type=options.positive_int, required=True, metavar="N", help="trials this command adds to the study"
    )
    parser.add_argument(
        "--out", type=pathlib.Path, required=True, metavar="best.json", help="where to write the best configuration"
    )
    parser.add_argument(
        "--metric",
        choices=evaluation.METRICS,
        default="HOTA",
        help="the metric to maximise over all sequences (default: %(default)s)",
    )
    parser.add_argument(
        "--storage",
        metavar="URL",
        help="Optuna storage, e.g. postgresql+psycopg://user:password@host/db to share the "
        "study between machines (default: an SQLite file beside --out, best.json -> best.db)",
    )
    parser.add_argument(
        "--study",
        metavar="NAME",
        help="study name; another kelmora tune with the same storage and name joins it "
        "(default: kelmora-<DATA folder name>-<metric>)",
    )
    options.add_workers(parser, "trials", dask=False)
    parser.add_argument(
        "--seed",
        type=seed,
        metavar="S",
        help="seed of the sampler (worker i uses S + i); runs with one worker repeat exactly",
    )
    options.add_tracker_options(parser, starting=True)
    options.add_classes(parser)
    options.add_benchmark(parser)
    options.add_trackeval(parser)
    parser.set_defaults(func=run)
    return parser


def run(args: argparse.Namespace) -> int:
    tuning.quiet_libraries()
    start_options = config.tracker_options(args.config, args.set)
    url = args.storage if args.storage is not None else study_storage.default_storage(args.out)
    study_storage.check_storage(study_storage.parse_storage_url(url), args.out)
    sequences, mode = tuning.load_sequences(args.data, args.benchmark)
    outputs.check_outputs([("--out", args.out)], [args.config, *(p for s in sequences for p in s.files)])
    name = args.study or f"kelmora-{args.data.resolve().name}-{args.metric}"
    if not args.out.parent.is_dir():
        raise UserError(f"--out {args.out}: no folder {args.out.parent}")
    setup = tuning.Setup(
        args.metric,
        start_options,
        [s.name for s in sequences],
        args.classes,
        mode,
        {s.name: s.digests for s in sequences},
        "trackeval" if args.trackeval else "builtin",
        tuning.search_space(start_options),
    )
    with study_storage.storage_at(url) as storage:
        run_study(args, storage, url, name, setup, sequences)
    return 0


def run_study(
    args: argparse.Namespace,
    storage: Any,
    url: str,
    name: str,
    setup: tuning.Setup,
    sequences: list[tuning.TuneSequence],
) -> None:
    study, setup, created = tuning.open_study(storage, name, setup)
    evaluator = "trackeval" if args.trackeval else "builtin"
    again = not created and tuning.queue_start_again(study, setup)
    runs_start = created or again
    remaining = args.trials - 1 if runs_start else args.trials
    workers = (
        args.workers
        if args.workers is not None
        else parallel.default_workers(sum(s.size for s in sequences) * args.trials)
    )
    shares = tuning.split(remaining, workers) if remaining else []
    first_seed = args.seed
    jobs = [
        tuning.Job(
            url,
            name,
            n,
            None if first_seed is None else (first_seed + i) % tuning.SEED_LIMIT,
            sequences,
            evaluator=evaluator,
        )
        for i, n in enumerate(shares)
    ]
    frames = sum(s.n_frames for s in sequences)
    # The benchmark is named where it decides which rows count: MOT15 counts every considered row.
    mode = benchmark.BENCHMARKS[setup.benchmark]
    scored = f" in {mode.describe()}" if mode.preprocessed else ""
    print(
        f"kelmora tune: study {name} in {study_storage.shown_url(url)} ({'new' if created else 'joined'}), "
        f"{len(sequences)} sequence{'s' * (len(sequences) != 1)} ({frames} frames), {setup.metric}{scored}; "
        f"{args.trials} trial{'s' * (args.trials != 1)} on "
        f"{'this process' if len(jobs) <= 1 else f'{len(jobs)} local processes'}",
        flush=True,
    )
    print(
        f"  starting configuration: {config.describe(setup.start)}"
        f"{' (again: no trial of it has finished)' if again else ''}",
        flush=True,
    )
    began = time.perf_counter()
    if runs_start:
        # The starting configuration, queued, runs here before any worker starts: SQLite cannot
        # guarantee that exactly one of several processes takes a queued trial.
        tuning.work(tuning.Job(url, name, 1, first_seed, sequences, evaluator=evaluator))
    if jobs:
        tuning.run_jobs(jobs, study, remaining)
    wall = time.perf_counter() - began
    report(args, study, setup, wall)


def report(args: argparse.Namespace, study: Any, setup: tuning.Setup, wall: float) -> None:
    from optuna.trial import TrialState

    trials = study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,))
    if not trials:
        raise UserError(f"--study {study.study_name}: no trial has finished yet")
    best = max(trials, key=lambda t: (t.value, -t.number))
    best_options = {
        key: best.user_attrs["options"][key] for key in config.DEFAULTS if key in best.user_attrs["options"]
    }
    outputs.write_file(args.out, json.dumps(best_options, indent=2) + "\n")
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
    print(
        f"  per trial: tracking {sum(tracking) / len(trials):.3f} s, evaluation "
        f"{sum(evaluation) / len(trials):.3f} s (means); this run {args.trials} trials in {wall:.1f} s"
    )
    print(f"  best configuration -> {args.out}: {config.describe(best_options)}")
