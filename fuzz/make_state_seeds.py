"""The seed corpus of the state-file, tokenizer and timeline targets (make_seeds.py calls write_seeds)."""
import json


def write_seeds(write):
    """Hands each seed to write(target, name, bytes or text), make_seeds.py's writer."""
    project = {"id": "p1", "name": "Trip", "created_at": 1.5, "updated_at": 2.5,
               "data": {"aspect": "9:16", "clips": [{"path": "/v/a.mp4", "srcStart": 0.5, "srcEnd": 2}]}}
    # The first byte picks the file (the order of fuzz_state_files.cpp).
    state = [
        {"onboarded": True, "model_id": "siglip-b16", "language": "zh", "chat_mode": "off", "chat_base_url": "",
         "chat_api_key": "", "chat_model": "", "voice_id": "aria"},
        ["/home/u/Videos", "/media/disk"],
        ["/home/u/Videos/a.mp4"],
        {"sources": ["/home/u/Videos"], "media": []},
        {"/home/u/Videos": "scan"},
        {"/home/u/Videos/a.mp4": {"tags": ["beach"], "rating": 3}},
        {"auto": {"/v/a.jpg": {"mtime": 1.5, "gps": [48.85, 2.29], "reader": "exif"}}, "manual": {"/v/b.jpg": [41.9, 12.5]}},
        {"dim": 2, "people": [{"id": "p1", "name": "Ann", "centroid": [1, 0], "n": 2, "cover": "a.jpg", "cover_q": 0.5}]},
        project,
    ]
    for i, doc in enumerate(state):
        write("state_files", f"file{i}", bytes([i]) + json.dumps(doc).encode())

    for i, text in enumerate(["a red car at night", "Été à 東京, 12:30!", "  the cat's   hat  ", "x" * 300]):
        write("tokenizer", f"text{i}", bytes([i]) + text.encode())
    write("tokenizer", "doc", b"\xff" + json.dumps({"version": "1.0", "model": {"type": "WordLevel", "vocab": {"a": 0},
                                                                                 "unk_token": "a"}}).encode())

    write("timeline", "project", json.dumps(project))
    write("timeline", "export", json.dumps({
        "clips": [{"path": "/v/a.mp4", "start": 0, "end": 2,
                   "reframe": {"keyframes": [{"t": 0, "cx": 0.5, "cy": 0.5}], "cropW": 0.5, "cropH": 1}}],
        "out": "/tmp/out.mp4", "aspect": "9:16", "resolution": 1080,
        "audio": {"path": "/v/m.mp3", "gain": 0.8, "inPoint": 1, "offset": 0, "dur": None},
        "subtitles": [{"start": 0, "end": 1, "text": "hi", "style": {"size": 60, "color": "#ffcc00", "position": "top"}}],
        "narration": [{"path": "/v/n.wav", "start": 0, "dur": 1, "gain": 1}], "duck": True}))
    write("timeline", "positional", json.dumps([[["/v/a.mp4", 0, 1]], "/tmp/o.mp4"]))
