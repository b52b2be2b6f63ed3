#!/usr/bin/env python3
"""Oracle of one face's track through the frame lattice, built on the motion model oracle
(motion_oracle.py) and the track-state rule as written: a face starts a track (three observations of its
x, y and scale level 4 log2(scale) with weight confidence + offset), a face in the frame after the track's
last object extends it (one weighted observation; the object takes the filtered c0 of each channel), a
frame without a face coasts a confirmed track with at least min_coast confirmed frames (each channel's c0
becomes p(1), then the channel ages one step; the certainty of the last update stays) and leaves any other
track without an object. After every change the state rule confirms, levels and ends the track; a face
whose extension ends the track is taken out again, and a face after a frame without an object of the track
starts a new track with the next id.

  lattice_oracle.py <cases>

cases:
  settings <offset> <f_xy> <f_scale> <confirm_1> <confirm_2> <end_1> <end_2> <high> <max_missed> <min_coast>
  case <name>
  face <x> <y> <scale> <confidence> | miss      (one frame)
  got none | got <track id> <x> <y> <scale> <confidence> <track confidence> <level> <missed frames>
                                                (the newest frame's object of the face's track, after the frame)
Positions, scale factors and certainties must agree within 1e-3 relative (1e-3 absolute near 0); ids,
levels and counts exactly; a predicted object has confidence 0.01 - offset. Prints the failing frames and
exits 1 when any fails. Run with Debian's /usr/bin/python3.
"""
import math
import sys

import numpy as np

from motion_oracle import Oracle


def f32(v):
    return float(np.float32(v))


class Settings:
    def __init__(self, w):
        (self.offset, self.f_xy, self.f_scale, self.confirm_1, self.confirm_2, self.end_1, self.end_2, self.high) = [
            f32(x) for x in w[:8]]
        self.max_missed = int(w[8])
        self.min_coast = int(w[9])


class Track:
    def __init__(self, s, track_id, values, weight):
        self.s = s
        self.id = track_id
        self.channels = [Oracle(s.f_xy), Oracle(s.f_xy), Oracle(s.f_scale)]
        for c, v in zip(self.channels, values):
            c.init(v, weight)
        self.weight = weight
        self.information = self.mean_information()
        self.missed = 0
        self.confirmed_frames = 0
        self.confirmed = self.weight_reached = self.information_reached = self.high = self.ended = False
        self.level = 0
        self.state()

    def mean_information(self):
        return sum(c.information() for c in self.channels) / 3.0

    def state(self):
        s, w, m = self.s, self.weight, self.information
        if not self.confirmed:
            self.weight_reached |= w >= s.confirm_1
            self.information_reached |= m >= s.confirm_2
            if self.weight_reached and self.information_reached:
                self.confirmed = True
                self.confirmed_frames = 1
        elif w < s.end_1 and m < s.end_2:
            self.ended = True
        elif self.missed > s.max_missed:
            self.ended = True
        else:
            self.confirmed_frames += 1
        if self.confirmed and w >= s.high:
            self.high = True
        if self.weight_reached and self.information_reached:
            r = 3 if self.high else 2
        else:
            r = int(self.weight_reached) + int(self.information_reached)
        self.level = 1 if self.missed > 0 else r

    def update(self, values, weight):
        for c, v in zip(self.channels, values):
            c.update(v, weight)
        self.weight = weight
        self.information = self.mean_information()
        self.missed = 0
        self.state()

    def coast(self):
        for c in self.channels:
            c.c = c.c.copy()
            c.c[0] = c.c[0] + c.c[1] + c.c[2]
            c.advance()
        self.missed += 1
        self.state()

    def position(self):
        return self.channels[0].c[0], self.channels[1].c[0], 2.0 ** (self.channels[2].c[0] / 4.0)


def close(got, expected):
    return abs(got - expected) <= 1e-3 * abs(expected) + 1e-3


def main(path):
    failures = frames = 0
    s = None
    track = None
    held = False  # the track has an object in the previous frame
    next_id = 0
    expected = None
    name = ""
    frame = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            w = line.split()
            if not w:
                continue
            if w[0] == "settings":
                s = Settings(w[1:])
            elif w[0] == "case":
                name, track, held, next_id, frame = w[1], None, False, 0, 0
            elif w[0] == "face":
                x, y, scale, confidence = [f32(v) for v in w[1:5]]
                values = [x, y, f32(4.0 * math.log(scale) / math.log(2.0))]
                weight = f32(confidence + s.offset)
                if track is not None and held:
                    track.update(values, weight)
                    held = not track.ended
                    expected = None if track.ended else (track.id,) + track.position() + (
                        confidence, track.information, track.level, track.missed)
                else:
                    track = Track(s, next_id, values, weight)
                    next_id += 1
                    held = True
                    expected = (track.id, x, y, scale, confidence, track.information, track.level, track.missed)
            elif w[0] == "miss":
                if track is not None and held and track.confirmed and track.confirmed_frames >= s.min_coast:
                    track.coast()
                    held = not track.ended
                    expected = None if track.ended else (track.id,) + track.position() + (
                        f32(0.01 - s.offset), track.information, track.level, track.missed)
                else:
                    held = False
                    expected = None
            elif w[0] == "got":
                frames += 1
                frame += 1
                got = None if w[1] == "none" else (int(w[1]),) + tuple(float(v) for v in w[2:7]) + (int(w[7]), int(w[8]))
                ok = (got is None) == (expected is None)
                if ok and got is not None:
                    ok = (got[0] == expected[0] and got[6] == expected[6] and got[7] == expected[7] and
                          all(close(g, e) for g, e in zip(got[1:6], expected[1:6])))
                if not ok:
                    failures += 1
                    print("line %d (%s, frame %d): got %s, expected %s" % (n, name, frame, got, expected))
            else:
                print("line %d: unknown %r" % (n, w[0]))
                failures += 1
    if frames == 0:
        print("no frames")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
