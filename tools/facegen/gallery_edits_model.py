"""A model of a whole gallery's edits: the face list with internal ids, the subject table (gallery_model.py),
the difference marks, the error each edit raises and the flag that edits set.

  gallery_edits_model.py FILE

FILE holds one edit per line, each followed by a line "result CODE DIRTY STATE" with the library's error
code (0 for none), its change flag after the edit (reset before it) and its state:
"faces F:INTERNAL ... next N | S=F,F,...,#STRING ... | diffs A-B ..." (faces in list order, subjects in
order with their faces newest first, marks sorted).
Edits: "add S F", "remove F", "remove_subject S", "merge KEPT MERGED", "rename OLD NEW", "move F S",
"diff A B", "undiff A B", "undiffs S", "undiff_all", "string S TEXT" ("-" for the empty text); ids need
not exist. Exit status 1 and the first difference on stderr when a line differs.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gallery_model as table  # noqa: E402

UNIQ_ID, SUBJECT_NOT_FOUND, OBJECT_NOT_FOUND = 14, 15, 16


class Gallery:
    def __init__(self):
        self.faces = []  # [face id, internal id]
        self.next = 0
        self.subjects = []  # the subject table model
        self.diffs = set()

    def exists(self, s):
        return table.find(self.subjects, s) is not None

    def subject_of(self, f):
        return table.face_subject(self.subjects, f)[0]

    def clear_diffs(self, s):
        self.diffs = {p for p in self.diffs if s not in p}

    def set_diff(self, a, b):
        if a != b:
            self.diffs.add((min(a, b), max(a, b)))

    def partners(self, s):
        return [b if a == s else a for a, b in self.diffs if s in (a, b)]

    def edit(self, w):
        """The error code and whether the flags were set."""
        op = w[0]
        a = [int(x) for x in w[1:3] if x.lstrip("-").isdigit()]
        ids = [f for f, _ in self.faces]
        if op == "add":
            s, f = a
            if f in ids:
                return UNIQ_ID, False
            self.faces.append([f, self.next])
            self.next += 1
            table.apply(self.subjects, ["add", str(s), str(f)])
        elif op == "remove":
            f = a[0]
            if f not in ids:
                return OBJECT_NOT_FOUND, False
            self.faces = [x for x in self.faces if x[0] != f]
            entry = self.subject_of(f)
            if len(entry[1]) == 1:
                self.clear_diffs(entry[0])
            table.apply(self.subjects, ["remove", str(f)])
        elif op == "remove_subject":
            s = a[0]
            if not self.exists(s):
                return SUBJECT_NOT_FOUND, False
            gone = {f for f, _ in table.find(self.subjects, s)[1]}
            self.faces = [x for x in self.faces if x[0] not in gone]
            self.clear_diffs(s)
            table.apply(self.subjects, ["remove_subject", str(s)])
        elif op == "merge":
            kept, merged = a
            if not self.exists(kept):
                return SUBJECT_NOT_FOUND, False
            if kept == merged:
                return 0, False
            if not self.exists(merged):
                return SUBJECT_NOT_FOUND, False
            partners = self.partners(merged)
            self.clear_diffs(merged)
            table.apply(self.subjects, ["merge", str(kept), str(merged)])
            for p in partners:
                self.set_diff(kept, p)
        elif op == "rename":
            old, new = a
            if not self.exists(old):
                return SUBJECT_NOT_FOUND, False
            if old == new:
                return 0, False
            if self.exists(new):
                return UNIQ_ID, False
            table.apply(self.subjects, ["rename", str(old), str(new)])
            partners = self.partners(old)
            self.clear_diffs(old)
            for p in partners:
                self.set_diff(new, p)
        elif op == "move":
            f, s = a
            if f not in ids:
                return OBJECT_NOT_FOUND, False
            entry = self.subject_of(f)
            if len(entry[1]) == 1:
                self.clear_diffs(entry[0])
            table.apply(self.subjects, ["move", str(f), str(s)])
        elif op in ("diff", "undiff"):
            if not self.exists(a[0]) or not self.exists(a[1]):
                return SUBJECT_NOT_FOUND, False
            if op == "diff":
                self.set_diff(a[0], a[1])
            else:
                self.diffs.discard((min(a), max(a)))
        elif op == "undiffs":
            if not self.exists(a[0]):
                return SUBJECT_NOT_FOUND, False
            self.clear_diffs(a[0])
        elif op == "undiff_all":
            self.diffs = set()
        elif op == "string":
            if not self.exists(a[0]):
                return SUBJECT_NOT_FOUND, False
            table.apply(self.subjects, ["string", str(a[0]), w[2]])
            return 0, False
        else:
            raise ValueError("unknown edit " + op)
        return 0, True

    def state(self):
        faces = " ".join("%d:%d" % (f, i) for f, i in self.faces)
        subjects = " ".join("%d=%s#%s" % (s, "".join("%d," % f for f, _ in fs), next((t for _, t in fs if t), ""))
                            for s, fs in self.subjects)
        diffs = " ".join("%d-%d" % p for p in sorted(self.diffs))
        return ("faces %s next %d | %s | diffs %s" % (faces, self.next, subjects, diffs)).replace("  ", " ").strip()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    g = Gallery()
    with open(argv[1]) as f:
        lines = f.read().splitlines()
    for n in range(0, len(lines), 2):
        code, dirty = g.edit(lines[n].split())
        expected = "result %d %d %s" % (code, int(dirty), g.state())
        if lines[n + 1] != expected:
            sys.stderr.write("after edit %d (%s):\n  library %s\n  model   %s\n" % (n // 2, lines[n], lines[n + 1],
                                                                                 expected))
            return 1
    print("%d edits agree" % (len(lines) // 2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
