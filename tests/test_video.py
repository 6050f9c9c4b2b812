"""`kelmora video`: a synthetic clip tracked end to end with a contour detector plug-in, the refusals of
bad input, and the detector, drawing and frame-source helpers."""

from __future__ import annotations

import contextlib
import functools
import http.server
import io
import pathlib
import re
import signal
import socket
import sys
import threading
import time

# A plain import, not importorskip: a cv2 that cannot load (libGL or GLib missing) must fail here.
import cv2
import numpy as np
import pytest
import synthetic_clip as clip
from command_support import ROOT, child_env, kelmora, kelmora_child, kelmora_process, loopback_http_server

import kelmora_cpp
from kelmora_tools import cli, urls
from kelmora_tools.errors import UserError
from kelmora_tools.video import annotate, detectors, frames, pipeline

PLUGIN = f"{ROOT / 'examples' / 'dark_blobs.py'}:detect"


def decode(path: pathlib.Path) -> tuple[list[np.ndarray], float]:
    """Every frame of a video, counted by decoding (not from the container), and its frame rate."""
    capture = cv2.VideoCapture(str(path))
    frames = []
    while True:
        ok, frame = capture.read()
        if not ok:
            break
        frames.append(frame)
    fps = capture.get(cv2.CAP_PROP_FPS)
    capture.release()
    return frames, fps


def read_results(path: pathlib.Path) -> np.ndarray:
    """Rows of a MOTChallenge results file as (frame, id, x1, y1, x2, y2, conf)."""
    rows = np.loadtxt(path, delimiter=",", ndmin=2)
    assert rows.shape[1] == 10 and (rows[:, 7:] == -1).all()
    return np.column_stack([rows[:, :4], rows[:, 2:4] + rows[:, 4:6], rows[:, 6]])


def ids_by_shape(rows: np.ndarray) -> dict[str, dict[int, int]]:
    """For each shape, the id of the result that covers it (IoU >= 0.5) in each frame."""
    found: dict[str, dict[int, int]] = {s.name: {} for s in clip.SHAPES}
    for f in range(1, clip.FRAMES + 1):
        here = rows[rows[:, 0] == f]
        if len(here) == 0:
            continue
        truth = np.array([s.box(f) for s in clip.SHAPES])
        iou = kelmora_cpp.iou_matrix(truth, here[:, 2:6])
        for k, shape in enumerate(clip.SHAPES):
            j = int(np.argmax(iou[k]))
            if iou[k, j] >= 0.5:
                found[shape.name][f] = int(here[j, 1])
    return found


@pytest.fixture(scope="module")
def clip_inputs(tmp_path_factory) -> dict[str, pathlib.Path]:
    base = tmp_path_factory.mktemp("clip")
    clip.write_video(base / "clip.mp4")
    return {"mp4": base / "clip.mp4", "img1": clip.write_images(base / "clip", "clip")}


@pytest.fixture(scope="module", params=["mp4", "img1"])
def tracked(request, clip_inputs, tmp_path_factory):
    """The clip, as a video file or as an image folder, through `kelmora video` with the plug-in."""
    out = tmp_path_factory.mktemp(f"out-{request.param}")
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = cli.main(["video", str(clip_inputs[request.param]), "--out", str(out), "--detector", PLUGIN])
    assert status == 0, stderr.getvalue()
    return clip_inputs[request.param], out, stdout.getvalue()


def test_output_video_keeps_frame_count_size_and_rate(tracked):
    source, out, _ = tracked
    frames, fps = decode(out / "clip.mp4")
    assert len(frames) == clip.FRAMES
    assert {f.shape for f in frames} == {(clip.HEIGHT, clip.WIDTH, 3)}
    assert fps == pytest.approx(clip.FPS)
    assert sorted(p.name for p in out.iterdir()) == ["clip.mp4", "clip.txt", "clip_sheet.png"]


def test_each_shape_keeps_its_id_except_across_the_occlusion(tracked):
    _, out, _ = tracked
    rows = read_results(out / "clip.txt")
    found = ids_by_shape(rows)
    confirmed = range(3, clip.FRAMES + 1)  # n_init = 3: a track is reported from its third frame
    occluded = clip.occlusion_frames(margin=2)
    for shape in clip.SHAPES:
        ids = found[shape.name]
        if shape.name not in clip.OCCLUDING:
            assert sorted(ids) == list(confirmed), shape.name  # covered in every frame
            assert len(set(ids.values())) == 1, (shape.name, ids)
            continue
        before = {i for f, i in ids.items() if f < occluded.start}
        after = {i for f, i in ids.items() if f >= occluded.stop}
        assert len(before) == 1 and len(after) == 1, (shape.name, ids)
        assert len([f for f in ids if f < occluded.start]) == occluded.start - confirmed.start
        assert len([f for f in ids if f >= occluded.stop]) == clip.FRAMES + 1 - occluded.stop
    # Apart from the occlusion (where one merged box may cover both) the pair never shares an id
    # in a frame, and no id wanders to another shape.
    for name in clip.OCCLUDING:
        other = next(n for n in clip.OCCLUDING if n != name)
        assert not any(found[other].get(f) == i for f, i in found[name].items() if f not in occluded)
    steady = {i for s in clip.SHAPES if s.name not in clip.OCCLUDING for i in found[s.name].values()}
    assert steady.isdisjoint(i for n in clip.OCCLUDING for i in found[n].values())
    # Every reported box outside the occlusion covers a shape: no spurious tracks.
    outside = rows[(rows[:, 0] < occluded.start) | (rows[:, 0] >= occluded.stop)]
    assert len(outside) == sum(1 for n in found for f in found[n] if f < occluded.start or f >= occluded.stop)


def test_results_file_matches_the_frames_drawn(tracked):
    source, out, _ = tracked
    rows = read_results(out / "clip.txt")
    drawn, _ = decode(out / "clip.mp4")
    seen, _ = decode(source) if source.is_file() else ([cv2.imread(str(p)) for p in sorted(source.iterdir())], 0)
    palette = {int(i): np.array(annotate.colour(int(i)), dtype=float) for i in np.unique(rows[:, 1])}
    assert len(palette) >= 4
    for f in range(1, clip.FRAMES + 1):
        here = rows[rows[:, 0] == f]
        out_frame, in_frame = drawn[f - 1].astype(float), seen[f - 1].astype(float)
        changed = np.abs(out_frame - in_frame).max(axis=2) > 60
        if len(here) == 0:
            assert changed.sum() == 0, f  # nothing drawn on a frame without rows
            continue
        # Each row's box is drawn in its id's colour: sample the middle of its left, right and
        # bottom edges, away from every other box of the frame.
        corners = np.round(here[:, 2:6]).astype(int)
        for k, (x1, y1, x2, y2) in enumerate(corners):
            edge = np.zeros(changed.shape, bool)
            ym, xm = slice(y1 + (y2 - y1) // 4, y2 - (y2 - y1) // 4), slice(x1 + (x2 - x1) // 4, x2 - (x2 - x1) // 4)
            edge[ym, x1 : x1 + 2] = edge[ym, x2 - 1 : x2 + 1] = edge[y2 - 1 : y2 + 1, xm] = True
            for j, (a1, b1, a2, b2) in enumerate(corners):
                if j != k:
                    edge[max(b1 - 6, 0) : b2 + 6, max(a1 - 6, 0) : a2 + 6] = False
            if edge.sum() < 10:
                continue
            mean = out_frame[edge].mean(axis=0)
            nearest = min(palette, key=lambda i: np.abs(palette[i] - mean).sum())
            assert nearest == int(here[k, 1]), (f, here[k])
        # Nothing is drawn away from the rows' boxes, labels and trails.
        allowed = np.zeros(changed.shape, np.uint8)
        for (x1, y1, x2, y2), track_id in zip(corners, here[:, 1]):
            allowed[max(y1 - 22, 0) : y2 + 5, max(x1 - 5, 0) : max(x2, x1 + 30) + 5] = 1
            past = rows[(rows[:, 1] == track_id) & (rows[:, 0] > f - annotate.TRAIL_LENGTH) & (rows[:, 0] <= f)]
            trail = np.round((past[:, 2:4] + past[:, 4:6]) / 2).astype(np.int32)
            cv2.polylines(allowed, [trail], False, 1, 9)
        assert (changed & (allowed == 0)).sum() <= 4, f


def test_summary_and_contact_sheet(tracked):
    _, out, summary = tracked
    rows = read_results(out / "clip.txt")
    assert re.search(rf"^  frames\s+{clip.FRAMES}$", summary, re.M)
    tracks = re.search(
        r"^  tracks\s+(\d+) distinct ids, (\d+) boxes reported \((\d+\.\d\d) per frame\)$", summary, re.M
    )
    assert tracks and (int(tracks[1]), int(tracks[2])) == (len(np.unique(rows[:, 1])), len(rows))
    assert tracks[3] == f"{len(rows) / clip.FRAMES:.2f}"
    for stage in ("frame", "read", "detector", "tracker", "draw", "write"):
        assert re.search(rf"^    {stage}\s+\d+\.\d{{3}} ms", summary, re.M), stage
    assert re.search(r"^    tracker .*\(\d+\.\d+ % of the frame time\)$", summary, re.M)
    sheet = cv2.imread(str(out / "clip_sheet.png"))
    # Six frames of the clip, not scaled down (narrower than a thumbnail), three to a row.
    gap = annotate.SHEET_GAP
    assert sheet.shape == (2 * clip.HEIGHT + 3 * gap, 3 * clip.WIDTH + 4 * gap, 3)


# --- Bad input: one line naming the file or frame, exit status 2, no output left behind ---------

BAD_DETECTORS = '''
import sys

import numpy as np

def raises(frame):
    raise RuntimeError("model weights missing\\nsecond line")

def flat_boxes(frame):
    return np.zeros(8), np.zeros(2)

def short_scores(frame):
    return np.zeros((2, 4)) + [0, 0, 5, 5], np.zeros(1)

def nan_score(frame):
    return np.array([[0.0, 0.0, 5.0, 5.0]]), np.array([np.nan])

def not_a_tuple(frame):
    return "boxes"

def upside_down(frame):
    return np.array([[0.0, 9.0, 5.0, 5.0]]), np.array([0.9])

def exits(frame):
    sys.exit("model file missing")

def complex_boxes(frame):
    return np.array([[0, 0, 5, 5 + 1j]]), np.array([0.9])

def overflows(frame):
    width = np.float64(1e308) * 10  # NumPy warns of the overflow
    return np.array([[0, 0, width, 5]]), np.array([0.9])

class Halt(BaseException):
    pass

def halts(frame):
    raise Halt("stop here")

def text_scores(frame):
    return [[0.0, 0.0, 5.0, 5.0]], ["0.9"]

class ExitsWhenCreated:
    def __init__(self):
        sys.exit("no licence")

class FailsLater:
    """Fine until the twentieth frame."""
    def __init__(self):
        self.calls = 0
    def __call__(self, frame):
        self.calls += 1
        if self.calls == 20:
            return np.array([[0.0, 0.0, np.inf, 5.0]]), np.array([0.9])
        return np.zeros((0, 4)), np.zeros(0)
'''


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing", r"{tmp}/nope\.mp4: no such file or folder"),
        ("not a video", r"{tmp}/junk\.mp4: not a video that OpenCV can read"),
        ("empty folder", r"{tmp}/empty: no numbered images \(.*\) in this folder"),
        ("bad image", r"{tmp}/seq/img1/000005\.png: not an image that OpenCV can read \(frame 5\)"),
        ("unknown module", r"--detector: no module named 'no_such_detector_module'"),
        ("unknown callable", r"--detector: {tmp}/bad\.py has no attribute 'nothing'"),
        ("raises", r"frame 1: detector {tmp}/bad\.py:raises raised RuntimeError: model weights missing"),
        ("flat boxes", r"frame 1: detector .*:flat_boxes returned boxes of shape \(8,\); expected \(N, 4\)"),
        (
            "short scores",
            r"frame 1: detector .*:short_scores returned scores of shape \(1,\) for 2 boxes;"
            r" expected \(2,\)",
        ),
        ("nan", r"frame 1: detector .*:nan_score returned NaN or infinity in scores \(row 0\)"),
        ("not a tuple", r"frame 1: detector .*:not_a_tuple returned str; expected \(boxes, scores\) or"),
        ("upside down", r"frame 1: the tracker refused detector .*:upside_down's output: degenerate box"),
        ("fails later", r"frame 20: detector .*:FailsLater returned NaN or infinity in boxes \(row 0\)"),
        ("bad max frames", r"--max-frames must be >= 1, got 0"),
        ("bad set", r"--set n_init=0: n_init must be >= 1"),
        ("escaping name", r"{tmp}/seq/seqinfo\.ini: sequence name '\.\./\.\./escaped' cannot be a file name"),
        ("absolute name", r"{tmp}/seq/seqinfo\.ini: sequence name '/abs/x' cannot be a file name"),
        ("exits", r"frame 1: detector .*:exits exited: model file missing"),
        ("base exception", r"frame 1: detector .*:halts raised Halt: stop here$"),
        ("text scores", r"frame 1: detector .*:text_scores returned scores that are not an array of numbers$"),
        ("plug-in folder", r"--detector: {tmp}/pkg\.py: is a folder, expected a file$"),
        ("exits when created", r"--detector: creating .*:ExitsWhenCreated exited: no licence"),
        ("exits on import", r"--detector: importing .*/quits\.py exited: no GPU here"),
        ("complex", r"frame 1: detector .*:complex_boxes returned complex numbers in boxes"),
        ("overflow", r"frame 1: detector .*:overflows returned NaN or infinity in boxes \(row 0\)"),
        ("input and camera", r"give either INPUT \(a file, a folder or a stream URL\) or --camera INDEX"),
        ("option of another detector", r"--min-area applies to --detector motion only"),
        ("bad min area", r"--min-area must be a number of pixels >= 1, got 0"),
        ("bad max area", r"--max-area must be at least --min-area \(200\), got 100"),
    ],
)
def test_bad_input_is_one_line_with_status_2_and_leaves_nothing(case, message, tmp_path, clip_inputs, capsys):
    (tmp_path / "bad.py").write_text(BAD_DETECTORS)
    source, detector, extra = clip_inputs["mp4"], "hog", []
    if case == "missing":
        source = tmp_path / "nope.mp4"
    elif case == "not a video":
        source = tmp_path / "junk.mp4"
        source.write_text("not a video\n")
    elif case == "empty folder":
        source = tmp_path / "empty"
        source.mkdir()
    elif case == "bad image":
        source = clip.write_images(tmp_path / "seq", "seq")
        (source / "000005.png").write_bytes(b"\x89PNG\r\n\x1a\nbroken")
        detector = PLUGIN
    elif case == "unknown module":
        detector = "no_such_detector_module:detect"
    elif case == "unknown callable":
        detector = f"{tmp_path / 'bad.py'}:nothing"
    elif case == "plug-in folder":
        (tmp_path / "pkg.py").mkdir()
        detector = f"{tmp_path / 'pkg.py'}:detect"
    elif case == "bad max frames":
        extra = ["--max-frames", "0"]
    elif case == "bad set":
        extra = ["--set", "n_init=0"]
    elif case in ("escaping name", "absolute name"):
        source = clip.write_images(tmp_path / "seq", "seq")
        (source.parent / "seqinfo.ini").write_text(
            "[Sequence]\nname=" + ("../../escaped" if case == "escaping name" else "/abs/x") + "\n"
        )
        detector = PLUGIN
    elif case == "exits on import":
        (tmp_path / "quits.py").write_text("import sys\nsys.exit('no GPU here')\n")
        detector = f"{tmp_path / 'quits.py'}:detect"
    elif case == "input and camera":
        extra = ["--camera", "0"]
    elif case == "option of another detector":
        extra = ["--min-area", "50"]
    elif case in ("bad min area", "bad max area"):
        detector = "motion"
        extra = ["--min-area", "0"] if case == "bad min area" else ["--max-area", "100"]
    else:
        detector = (
            f"{tmp_path / 'bad.py'}:"
            + {
                "raises": "raises",
                "flat boxes": "flat_boxes",
                "short scores": "short_scores",
                "nan": "nan_score",
                "not a tuple": "not_a_tuple",
                "upside down": "upside_down",
                "fails later": "FailsLater",
                "exits": "exits",
                "exits when created": "ExitsWhenCreated",
                "complex": "complex_boxes",
                "overflow": "overflows",
                "base exception": "halts",
                "text scores": "text_scores",
            }[case]
        )
    out = tmp_path / "out"
    status = cli.main(["video", str(source), "--out", str(out), "--detector", detector, *extra])
    captured = capsys.readouterr()
    assert status == 2
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1, captured.err
    assert re.fullmatch(r"kelmora video: error: " + message.format(tmp=re.escape(str(tmp_path))) + ".*", lines[0])
    assert captured.out == ""
    assert not out.exists() or list(out.iterdir()) == []
    assert not list(tmp_path.parent.glob("escaped*"))


LEAVING = """
import concurrent.futures, os, threading, time
import numpy as np
POOL = concurrent.futures.ThreadPoolExecutor(1)
def hard_exit(frame):
    os._exit(0)
def leaves_a_thread(frame):
    if not any(t.name == "spinner" for t in threading.enumerate()):
        threading.Thread(target=time.sleep, args=(3600,), name="spinner").start()
    return np.zeros((0, 4)), np.zeros(0)
def uses_a_pool(frame):
    return POOL.submit(lambda: (np.zeros((0, 4)), np.zeros(0))).result()
"""


@pytest.mark.parametrize(
    "plugin, status, message",
    [
        ("hard_exit", 2, "frame 1: detector {p}:hard_exit called os._exit(0); a plug-in must return or raise"),
        (
            "leaves_a_thread",
            2,
            "detector {p}:leaves_a_thread left 1 thread(s) running ('spinner'); a plug-in must end its threads,"
            " or make them daemon threads, before the last frame is done",
        ),
        ("uses_a_pool", 0, None),  # Python stops a ThreadPoolExecutor's workers at exit
    ],
)
def test_a_plugin_neither_ends_the_process_nor_keeps_it_alive(plugin, status, message, tmp_path, clip_inputs):
    (tmp_path / "leaving.py").write_text(LEAVING)
    detector = f"{tmp_path / 'leaving.py'}:{plugin}"
    out = tmp_path / "out"
    run = kelmora_process(
        "video", clip_inputs["mp4"], "--out", out, "--detector", detector, "--max-frames", 3, timeout=60
    )
    expected = f"kelmora video: error: {message.format(p=tmp_path / 'leaving.py')}\n" if message else ""
    assert (run.returncode, run.stderr) == (status, expected)
    assert len(list(out.iterdir())) == (3 if status == 0 else 0)


@pytest.mark.parametrize("n_init, first_reported", [(1, 2), (4, 4)])
def test_tracker_options_reach_the_tracker(n_init, first_reported, tmp_path, clip_inputs, capsys):
    out = tmp_path / "out"
    assert (
        cli.main(
            [
                "video",
                str(clip_inputs["img1"]),
                "--out",
                str(out),
                "--detector",
                PLUGIN,
                "--set",
                f"n_init={n_init}",
                "--max-frames",
                "6",
            ]
        )
        == 0
    )
    rows = read_results(out / "clip.txt")
    # A track is born unreported and reported from the frame of its n_init-th hit (from its second
    # frame when n_init is 1); all four shapes are in view from frame 1.
    assert rows[:, 0].min() == first_reported
    assert len(rows[rows[:, 0] == first_reported]) == len(clip.SHAPES)
    assert len(decode(out / "clip.mp4")[0]) == 6
    assert re.search(rf"^  config\s+n_init={n_init}$", capsys.readouterr().out, re.M)


@pytest.mark.parametrize("failure", ["detector", "results"])
def test_failed_run_keeps_the_previous_complete_outputs(failure, tmp_path, clip_inputs, monkeypatch, capsys):
    out = tmp_path / "out"
    assert (
        cli.main(["video", str(clip_inputs["mp4"]), "--out", str(out), "--detector", PLUGIN, "--max-frames", "10"]) == 0
    )
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    (tmp_path / "bad.py").write_text(BAD_DETECTORS)
    detector = f"{tmp_path / 'bad.py'}:FailsLater"
    if failure == "results":  # after the video and the sheet are complete

        def no_space(*args):
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(pipeline, "format_results", no_space)
        detector = PLUGIN
    assert cli.main(["video", str(clip_inputs["mp4"]), "--out", str(out), "--detector", detector]) == 2
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before
    assert len(decode(out / "clip.mp4")[0]) == 10
    capsys.readouterr()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass


@pytest.fixture
def served(clip_inputs):
    """The clip's folder served over HTTP on loopback; yields its base URL."""
    handler = functools.partial(QuietHandler, directory=str(clip_inputs["mp4"].parent))
    with loopback_http_server(handler) as port:
        yield f"http://127.0.0.1:{port}"


STOPPER = '''
import signal

import numpy as np

class CtrlCAtFrame7:
    """Presses Ctrl-C while the seventh frame is being detected."""
    def __init__(self):
        self.calls = 0
    def __call__(self, frame):
        self.calls += 1
        if self.calls == 7:
            signal.raise_signal(signal.SIGINT)
        return np.zeros((0, 4)), np.zeros(0)
'''


@pytest.mark.parametrize("source, ending", [("url", "max-frames"), ("url", "ctrl-c"), ("file", "ctrl-c")])
def test_a_stream_ends_cleanly_on_max_frames_or_ctrl_c(source, ending, served, clip_inputs, tmp_path, capsys):
    (tmp_path / "stop.py").write_text(STOPPER)
    input_arg = f"{served}/clip.mp4" if source == "url" else str(clip_inputs["mp4"])
    extra = ["--max-frames", "5"] if ending == "max-frames" else ["--detector", f"{tmp_path / 'stop.py'}:CtrlCAtFrame7"]
    out = tmp_path / "out"
    status = cli.main(["video", input_arg, "--out", str(out), *extra])
    captured = capsys.readouterr()
    if source == "file":  # a file is complete or nothing: Ctrl-C abandons the run
        assert (status, captured.err, captured.out) == (130, "kelmora video: interrupted\n", "")
        assert list(out.iterdir()) == []
        return
    frames = 5 if ending == "max-frames" else 7
    assert status == 0, captured.err
    assert re.search(rf"^  input        {re.escape(input_arg)} \(320x240, 15 frames/s\)$", captured.out, re.M)
    stopped = " (stopped by Ctrl-C)" if ending == "ctrl-c" else ""
    assert re.search(rf"^  frames       {frames}{re.escape(stopped)}$", captured.out, re.M)
    assert sorted(p.name for p in out.iterdir()) == ["clip.mp4", "clip.txt", "clip_sheet.png"]
    assert len(decode(out / "clip.mp4")[0]) == frames
    if ending == "max-frames":  # HOG, by default, on the first 5 frames
        assert cv2.imread(str(out / "clip_sheet.png")).shape[1] == 3 * clip.WIDTH + 4 * annotate.SHEET_GAP


@contextlib.contextmanager
def stalling_stream(frames: int):
    """A loopback HTTP server that accepts one connection, answers with `frames` JPEG parts of a
    multipart (MJPEG) stream, or with nothing at all when `frames` is 0, and then sends nothing
    more. Yields its URL and an event set once it has sent what it sends."""
    server = socket.create_server(("127.0.0.1", 0))
    sent, done = threading.Event(), threading.Event()

    def serve() -> None:
        connection, _ = server.accept()
        with connection:
            if frames:
                connection.recv(65536)
                connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=f\r\n\r\n")
                for k in range(frames):
                    jpeg = cv2.imencode(".jpg", np.full((120, 160, 3), 20 * k, np.uint8))[1].tobytes()
                    head = f"--f\r\nContent-Type: image/jpeg\r\nContent-Length: {len(jpeg)}\r\n\r\n"
                    connection.sendall(head.encode() + jpeg + b"\r\n")
            sent.set()
            done.wait(60)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.getsockname()[1]}/cam.mjpg", sent
    finally:
        done.set()
        server.close()


@pytest.mark.parametrize("frames", [0, 10])  # stalled before its first frame, and after its tenth
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_signal_ends_a_stalled_stream_at_once(frames, signum, tmp_path):
    out = tmp_path / "out"
    with stalling_stream(frames) as (url, sent):
        command = kelmora_child("video", url, "--out", out, "--detector", PLUGIN)
        try:
            assert sent.wait(60)
            time.sleep(2)  # the frames sent are tracked long before; the command waits for more
            command.send_signal(signum)
            # FFmpeg itself gives up on a silent stream after 30 s.
            stdout, stderr = command.communicate(timeout=5)
        finally:
            if command.poll() is None:
                command.kill()
                command.communicate()
    if signum == signal.SIGINT and frames:  # as on any live source: the frames so far are written
        assert (command.returncode, stderr) == (0, "")
        assert re.search(r"^  frames       10 \(stopped by Ctrl-C\)$", stdout, re.M)
        assert len(decode(out / "cam.mp4")[0]) == 10 and (out / "cam.txt").exists()
        return
    status, line = (130, "interrupted") if signum == signal.SIGINT else (143, "terminated")
    assert (command.returncode, stderr, stdout) == (status, f"kelmora video: {line}\n", "")
    assert not out.exists() or list(out.iterdir()) == []


@pytest.mark.parametrize("secret", ["password", "pwd", "token", "api_key", "client_secret"])
def test_secrets_of_a_stream_url_are_masked_in_the_summary_and_in_errors(secret, served, tmp_path, capsys):
    query = f"?{secret}=S3cret&channel=2"
    argv = ["--out", tmp_path / "out", "--detector", PLUGIN, "--max-frames", "2"]
    run = kelmora(capsys, "video", f"{served}/clip.mp4{query}", *argv)
    assert run.status == 0 and f"  input        {served}/clip.mp4?{secret}=***&channel=2 (320x240" in run.out
    run = kelmora(capsys, "video", f"{served.replace('//', '//user:S3cret@')}/none.mp4{query}", *argv)
    shown = f"{served.replace('//', '//user:***@')}/none.mp4?{secret}=***&channel=2"
    assert (run.status, run.err) == (2, f"kelmora video: error: {shown}: not a stream that OpenCV can open\n")


@pytest.mark.parametrize(
    "url, shown",
    [
        # A password with an unencoded / ? # or @, read either way: every part of it is masked.
        ("rtsp://admin:pa/ss@cam/live", "rtsp://admin:***@cam/live"),
        ("rtsp://admin:p@ss@cam/live?fps=5", "rtsp://admin:***@cam/live?fps=5"),
        ("http://cam:8080/x?token=a@b", "http://cam:***"),
        ("http://cam/x?live&resolution=640x480", "http://cam/x?***&resolution=640x480"),
        ("tcp://user:pw@host:8786", "tcp://user:***@host:8786"),
        ("relative/path.mp4", "relative/path.mp4"),
    ],
)
def test_the_url_masker(url, shown):
    assert urls.shown_url(url) == shown


@pytest.mark.parametrize(
    "total, shown, hidden",
    [
        (4, r"\rclip: 100%\|#+\| 4/4 frames \[00:16, ETA 00:00, +0\.35 frames/s\]", "s/ frames"),
        (None, r"\rclip: 4 frames \[00:16, +0\.35 frames/s\]", "ETA"),
    ],
)
def test_progress_shows_time_left_with_a_frame_count_and_rate_without(total, shown, hidden, monkeypatch):
    # tqdm's clock (bound when tqdm is imported), one second per reading: a slow camera's rate stays
    # in frames per second.
    import tqdm.std

    monkeypatch.setattr(tqdm.std, "time", iter(range(100)).__next__)
    stream = io.StringIO()
    assert list(pipeline.frame_progress(iter(range(4)), total, "clip", stream, enabled=True)) == [0, 1, 2, 3]
    assert re.search(shown, stream.getvalue()) and hidden not in stream.getvalue(), stream.getvalue()
    quiet = io.StringIO()  # not a terminal: no bar
    assert list(pipeline.frame_progress(iter(range(4)), total, "clip", quiet)) == [0, 1, 2, 3]
    assert quiet.getvalue() == ""


def test_plugin_files_are_modules_of_their_own(tmp_path):
    # Dataclasses and postponed annotations look their module up in sys.modules while it runs.
    (tmp_path / "typed.py").write_text(
        "from __future__ import annotations\nimport dataclasses\n\n@dataclasses.dataclass\nclass Detector:\n"
        "    threshold: float = 0.5\n    def __call__(self, frame):\n        return [], []\n"
    )
    assert detectors.load_detector(f"{tmp_path / 'typed.py'}:Detector").call.threshold == 0.5
    (tmp_path / "broken.py").write_text("raise RuntimeError('broken at import')\n")
    before = set(sys.modules)
    with pytest.raises(UserError, match=r"importing .*/broken\.py failed: RuntimeError: broken at import$"):
        detectors.load_detector(f"{tmp_path / 'broken.py'}:detect")
    assert set(sys.modules) == before


@pytest.mark.parametrize(
    "case", ["good", "missing", "not a video", "truncated", "no camera", "negative camera", "huge camera"]
)
def test_a_real_process_prints_only_its_own_lines(case, tmp_path, clip_inputs):
    # OpenCV and FFmpeg write to the process's stderr directly, past sys.stderr: only a process of
    # its own shows what a user would see.
    source: object = clip_inputs["mp4"]
    if case == "missing":
        source = tmp_path / "nope.avi"
    elif case == "not a video":
        source = tmp_path / "junk.mp4"
        source.write_text("not a video\n")
    elif case == "truncated":
        whole = tmp_path / "whole.avi"
        writer = cv2.VideoWriter(
            str(whole), cv2.CAP_FFMPEG, cv2.VideoWriter_fourcc(*"MJPG"), clip.FPS, (clip.WIDTH, clip.HEIGHT)
        )
        for frame in clip.frames():
            writer.write(frame)
        writer.release()
        source = tmp_path / "cut.avi"
        source.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    env = child_env()
    env.pop("OPENCV_FFMPEG_LOGLEVEL", None)
    env.pop("OPENCV_LOG_LEVEL", None)
    # OpenCV crashes on a negative index (status 139) and raises on one beyond 32 bits.
    camera = {"no camera": "99", "negative camera": "-1", "huge camera": "2147483648"}.get(case)
    where = ["--camera", camera] if camera else [str(source)]
    run = kelmora_process("video", *where, "--out", tmp_path / "out", "--detector", PLUGIN, env=env)
    if case == "good":
        assert (run.returncode, run.stderr) == (0, "")
        assert run.stdout.startswith("kelmora video: clip\n")
        return
    expected = {
        "missing": r"nope\.avi: no such file or folder",
        "not a video": r"junk\.mp4: not a video that OpenCV can read",
        "truncated": r"cut\.avi: frame \d+ cannot be decoded, of the 60 the file announces"
        r" \(is it truncated\?\)",
        "no camera": r"--camera 99: no camera that OpenCV can open",
        "negative camera": r"--camera -1: a camera index goes from 0 to 99",
        "huge camera": r"--camera 2147483648: a camera index goes from 0 to 99",
    }
    assert run.returncode == 2
    assert re.fullmatch(r"kelmora video: error: .*" + expected[case] + "\n", run.stderr), run.stderr
    assert run.stdout == ""
    assert not (tmp_path / "out").exists() or list((tmp_path / "out").iterdir()) == []


# --- The HOG detector's score map and suppression -----------------------------------------------


def test_hog_score_map_is_monotone_into_the_open_unit_interval():
    margins = np.array([-1e300, -50.0, -1.0, 0.0, 0.5, 1.0, 1.2, 3.0, 50.0, 1e300])
    scores = detectors.hog_scores(margins)
    assert ((scores > 0) & (scores < 1)).all()
    assert (np.diff(scores) >= 0).all()
    assert (np.diff(detectors.hog_scores(np.linspace(-14.0, 16.0, 301))) > 0).all()
    # The documented anchors: margin 1 is the tracker's default split (0.5), OpenCV's boundary
    # (margin 0) sits just above the tracker's default floor (0.1), margin 1.2 starts a track (0.6).
    assert scores[5] == 0.5
    assert 0.1 < scores[3] < 0.12
    assert detectors.hog_scores(1.2) == pytest.approx(0.6, abs=0.002)


@pytest.mark.parametrize(
    "boxes, scores, thresh, kept",
    [
        ([], [], 0.4, []),
        ([[0, 0, 10, 10], [1, 0, 11, 10], [20, 0, 30, 10]], [0.5, 0.9, 0.7], 0.4, [1, 2]),
        # IoU of the first two is exactly 0.5: suppressed only above the threshold.
        ([[0, 0, 10, 10], [0, 0, 10, 5]], [0.9, 0.8], 0.5, [0, 1]),
        ([[0, 0, 10, 10], [0, 0, 10, 5]], [0.9, 0.8], 0.49, [0]),
        # Equal scores: the earlier row wins.
        ([[0, 0, 10, 10], [1, 0, 11, 10]], [0.6, 0.6], 0.4, [0]),
        # A chain: 0 suppresses 1, so 2 (overlapping only 1) survives.
        ([[0, 0, 10, 10], [4, 0, 14, 10], [8, 0, 18, 10]], [0.9, 0.8, 0.7], 0.3, [0, 2]),
    ],
)
def test_nms(boxes, scores, thresh, kept):
    assert detectors.nms(np.array(boxes, float), np.array(scores, float), thresh).tolist() == kept


def test_hog_detector_returns_checked_arrays():
    detector = detectors.load_detector("hog")
    assert "HOG people detector" in detector.description
    blank = np.full((256, 192, 3), 128, np.uint8)
    found = detectors.detect(detector, blank, 1)
    assert found.boxes.shape == (0, 4) and found.scores.shape == (0,)
    # A person-sized dark figure on a light ground: whatever it finds lies in the frame, in (0, 1).
    figure = blank.copy()
    cv2.ellipse(figure, (96, 70), (14, 16), 0, 0, 360, (20, 20, 20), cv2.FILLED)
    cv2.rectangle(figure, (76, 86), (116, 170), (30, 30, 30), cv2.FILLED)
    cv2.rectangle(figure, (80, 170), (94, 230), (30, 30, 30), cv2.FILLED)
    cv2.rectangle(figure, (98, 170), (112, 230), (30, 30, 30), cv2.FILLED)
    found = detectors.detect(detector, figure, 1)
    assert ((found.scores > 0) & (found.scores < 1)).all()
    assert (found.boxes[:, :2] >= -8).all() and (found.boxes[:, 2:] <= [192 + 8, 256 + 8]).all()


@pytest.mark.parametrize(
    "output, expected",
    [
        (([[0, 0, 2, 3]], [0.5]), "ok"),
        (((), ()), "ok"),
        ((np.zeros((0, 4)), np.zeros(0), None, None), "ok"),
        (([[0, 0, 2, 3]], [0.5], [7], [[1.0, 0.0]]), "ok"),
        (([[0, 0, 2, 3]], [0.5], [1.5], None), "class_ids that are not whole numbers"),
        (([[0, 0, 2, 3]], [0.5], None, [1.0, 0.0]), r"features of shape \(2,\) for 1 boxes"),
        (([[0, 0, 2, 3]], [0.5], [np.nan], None), r"NaN or infinity in class_ids \(row 0\)"),
        (([[0, 0, 2, "x"]], [0.5]), "boxes that are not an array of numbers"),
        (([[0, 0, 2, 3]], [0.5], None), "a 3-tuple; expected"),
    ],
)
def test_check_output(output, expected):
    if expected == "ok":
        found = detectors.check_output(output)
        assert found.boxes.dtype == np.float64 and found.boxes.shape[1] == 4
        assert len(found.scores) == len(found.boxes)
        if len(output) == 4 and output[2] is not None:
            assert found.class_ids.dtype == np.int64 and found.features.shape == (1, 2)
    else:
        with pytest.raises(ValueError, match=expected):
            detectors.check_output(output)


def test_detector_sees_a_read_only_frame_and_classes_are_instantiated(tmp_path):
    (tmp_path / "mine.py").write_text(
        "class Counter:\n"
        "    '''Counts frames.'''\n"
        "    def __init__(self):\n        self.n = 0\n"
        "    def __call__(self, frame):\n        self.n += 1\n        frame[0, 0] = 1\n"
    )
    detector = detectors.load_detector(f"{tmp_path / 'mine.py'}:Counter")
    assert detector.description.endswith("(Counts frames)")
    frame = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(UserError, match=r"frame 3: detector .* raised ValueError: assignment destination is read-only"):
        detectors.detect(detector, frame, 3)
    assert detector.call.n == 1 and frame[0, 0, 0] == 0


def test_detector_module_is_found_in_the_current_folder(tmp_path, monkeypatch):
    (tmp_path / "cwd_detector.py").write_text("def detect(frame):\n    return [], []\n")
    monkeypatch.chdir(tmp_path)
    detector = detectors.load_detector("cwd_detector:detect")
    assert len(detectors.detect(detector, np.zeros((2, 2, 3), np.uint8), 1)) == 0
    assert str(tmp_path) not in sys.path
    (tmp_path / "broken_detector.py").write_text("import no_such_dependency_here\n")
    with pytest.raises(
        UserError,
        match=r"^--detector: importing broken_detector failed: ModuleNotFoundError: "
        r"No module named 'no_such_dependency_here'$",
    ):
        detectors.load_detector("broken_detector:detect")
    # A built-in's name outside its form names a plug-in: hog:detect is hog.py's detect.
    (tmp_path / "hog.py").write_text("def detect(frame):\n    return [], []\n")
    assert detectors.load_detector("hog:detect").description == "hog:detect"
    for choice in ("hogs", "onnx"):
        with pytest.raises(
            UserError,
            match=rf"^--detector: expected hog, motion, onnx:MODEL\.onnx or MODULE:CALLABLE, got '{choice}'$",
        ):
            detectors.load_detector(choice)


# --- Drawing, trails, contact sheet, frame source -------------------------------------------------


def test_colours_of_nearby_ids_differ():
    colours = np.array([annotate.colour(i) for i in range(1, 13)], dtype=float)
    distances = np.abs(colours[:, None] - colours[None]).sum(axis=2)
    assert distances[~np.eye(12, dtype=bool)].min() > 40
    assert annotate.colour(5) == annotate.colour(5)


def test_trails_keep_the_centres_of_recent_frames():
    trails = annotate.Trails(length=3)
    for f in range(1, 7):
        ids = [i for i in (1, 2, 3) if i == 1 or (i == 2 and f < 3) or (i == 3 and f in (1, 5))]
        trails.update(f, np.array(ids), np.array([[f, i, f + 2, i + 2] for i in ids], float))
        if f == 5:
            assert trails.points(3).tolist() == [[6, 4]]  # frame 1 is too old, frame 5 is kept
    assert trails.points(1).tolist() == [[5, 2], [6, 2], [7, 2]]  # frames 4, 5, 6
    assert trails.points(2).shape == (0, 2)  # last seen in frame 2
    assert trails.points(3).tolist() == [[6, 4]]


def test_draw_tracks_draws_only_the_given_tracks():
    frame = np.full((60, 80, 3), 200, np.uint8)
    trails = annotate.Trails()
    xyxy = np.array([[10.0, 20.0, 30.0, 50.0]])
    trails.update(1, np.array([4]), xyxy)
    annotate.draw_tracks(frame, np.array([4]), xyxy, trails)
    assert tuple(frame[35, 10]) == annotate.colour(4) and tuple(frame[50, 20]) == annotate.colour(4)
    assert (frame[:, 40:] == 200).all() and (frame[25:45, 15:25] == 200).all()
    empty = np.full((60, 80, 3), 200, np.uint8)
    annotate.draw_tracks(empty, np.zeros(0, np.int64), np.zeros((0, 4)), trails)
    assert (empty == 200).all()


@pytest.mark.parametrize(
    "n, expected",
    [
        (1, [1]),
        (4, [1, 2, 3, 4]),
        (61, [1, 13, 25, 37, 49, 61]),
        # Every 64th frame is kept by then: the ones nearest to 1, 200.8, 400.6, 600.4, 800.2, and the last.
        (1000, [1, 193, 385, 577, 769, 1000]),
    ],
)
def test_contact_sheet_spreads_its_frames_evenly(n, expected):
    sheet = annotate.ContactSheet()
    for f in range(1, n + 1):
        sheet.add(f, np.full((10, 12, 3), f % 256, np.uint8))
    assert sheet.chosen() == expected
    ideal = np.linspace(1, n, min(n, annotate.SHEET_FRAMES))
    assert np.abs(np.array(expected) - ideal).max() <= max(n / (4 * annotate.SHEET_FRAMES), 0.5)
    assert len(sheet._kept) < 4 * annotate.SHEET_FRAMES  # memory stays bounded
    picture = sheet.render()
    rows = -(-len(expected) // annotate.SHEET_COLUMNS)
    assert picture.shape[0] == rows * 10 + (rows + 1) * annotate.SHEET_GAP


def test_image_folder_is_read_in_numeric_order_with_its_rate_and_name(tmp_path):
    seq = tmp_path / "MOT-X"
    (seq / "img1").mkdir(parents=True)
    for n in (1, 2, 10, 9):
        cv2.imwrite(str(seq / "img1" / f"{n}.png"), np.full((6, 8, 3), n, np.uint8))
    (seq / "img1" / "notes.txt").write_text("not an image")
    (seq / "seqinfo.ini").write_text("[Sequence]\nname=Named\nframeRate=30\n")
    source = frames.FrameSource(seq / "img1")
    assert (source.name, source.fps, source.count, source.width, source.height) == ("Named", 30.0, 4, 8, 6)
    assert [(n, int(f[0, 0, 0])) for n, f in source.frames()] == [(1, 1), (2, 2), (3, 9), (4, 10)]
    assert [n for n, _ in frames.FrameSource(seq / "img1").frames(limit=2)] == [1, 2]
    cv2.imwrite(str(seq / "img1" / "11.png"), np.zeros((7, 8, 3), np.uint8))
    with pytest.raises(UserError, match=r"11\.png \(frame 5\) is 8x7, the first frame 8x6$"):
        list(frames.FrameSource(seq / "img1").frames())
    (seq / "seqinfo.ini").write_text("[Sequence]\nname= \nframeRate=12\n")  # an empty name: the folder's
    assert frames.FrameSource(seq / "img1").name == "MOT-X"
    (seq / "seqinfo.ini").write_text("[Sequence]\nname=a%b\n")  # read as text, as every command reads it
    assert frames.FrameSource(seq / "img1").name == "a%b"
    (seq / "seqinfo.ini").write_text("[Sequence]\nframeRate=fast\n")
    with pytest.raises(UserError, match=r"seqinfo\.ini: frameRate is not a number: 'fast'$"):
        frames.FrameSource(seq / "img1")


def test_video_sink_names_the_final_file_when_it_cannot_write(tmp_path):
    with pytest.raises(UserError, match=r"^/final/clip\.mp4: cannot write a 64x48 MP4 video there$"):
        frames.VideoSink(tmp_path / "missing" / ".clip.mp4.tmp.mp4", 10.0, 64, 48, pathlib.Path("/final/clip.mp4"))
