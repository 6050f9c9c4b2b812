"""`kelmora tune`: searches the tracker's thresholds for the best metric over a dataset and writes the
best configuration as a JSON object of TrackerConfig keywords."""

from __future__ import annotations

import argparse
import pathlib

from kelmora_tools import evaluation, tuning
from kelmora_tools.commands import options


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
    tuning.tune(
        tuning.TuneSettings(
            data=args.data,
            trials=args.trials,
            out=args.out,
            metric=args.metric,
            storage=args.storage,
            study=args.study,
            workers=args.workers,
            seed=args.seed,
            config=args.config,
            set=tuple(args.set),
            classes=args.classes,
            benchmark=args.benchmark,
            evaluator="trackeval" if args.trackeval else "builtin",
        )
    )
    return 0
