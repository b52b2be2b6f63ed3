"""A model of a gallery's subject table, replaying edits and checking the states that the library
reports after each.

  gallery_model.py FILE

FILE holds one edit per line, each followed by a line "state ..." with the library's subject table after
it: subjects in order, each "SUBJECT:FACE=,FACE=,...#STRING" with faces newest first and the subject
string, separated by "|".
Edits: "add S F", "remove F", "remove_subject S", "merge KEPT MERGED", "rename OLD NEW", "move F S",
"string S TEXT" (TEXT "-" for the empty text). The edits are valid for the table (ids checked by the
caller). Exit status 1 and the first difference on stderr when a state differs.

Rules: subjects in the order they came into being, a renamed subject in its place; faces newest first; a
merged subject's faces in front of the kept ones, its text dropped; a renamed subject loses its text; a
moved face loses its text, goes in front of its new subject or keeps its place in the same one; a removed
face's text passes to the subject's next face; the subject string is the first non-empty text.
"""

import sys


def find(subjects, s):
    for entry in subjects:
        if entry[0] == s:
            return entry
    return None


def face_subject(subjects, f):
    for entry in subjects:
        for face in entry[1]:
            if face[0] == f:
                return entry, face
    return None, None


def apply(subjects, words):
    op = words[0]
    a = [int(w) for w in words[1:3] if w.lstrip("-").isdigit()]
    if op == "add":
        s, f = a
        entry = find(subjects, s)
        if entry is None:
            entry = [s, []]
            subjects.append(entry)
        entry[1].insert(0, [f, ""])
    elif op == "remove":
        entry, face = face_subject(subjects, a[0])
        i = entry[1].index(face)
        if len(entry[1]) == 1:
            subjects.remove(entry)
            return
        if face[1]:
            entry[1][1 if i == 0 else 0][1] = face[1]
        del entry[1][i]
    elif op == "remove_subject":
        subjects.remove(find(subjects, a[0]))
    elif op == "merge":
        kept, merged = find(subjects, a[0]), find(subjects, a[1])
        kept[1][:0] = [[f, ""] for f, _ in merged[1]]
        subjects.remove(merged)
    elif op == "rename":
        entry = find(subjects, a[0])
        entry[0] = a[1]
        for face in entry[1]:
            face[1] = ""
    elif op == "move":
        entry, face = face_subject(subjects, a[0])
        face[1] = ""
        if entry[0] == a[1]:
            return
        entry[1].remove(face)
        target = find(subjects, a[1])
        if target is None:
            target = [a[1], []]
            subjects.append(target)
        target[1].insert(0, face)
        if not entry[1]:
            subjects.remove(entry)
    elif op == "string":
        entry = find(subjects, a[0])
        text = "" if words[2] == "-" else words[2]
        placed = False
        for face in entry[1]:
            if face[1]:
                if placed:
                    face[1] = ""
                else:
                    face[1] = text
                    placed = True
        if not placed:
            entry[1][0][1] = text
    else:
        raise ValueError("unknown edit " + op)


def state(subjects):
    def string(faces):
        return next((t for _, t in faces if t), "")

    return "|".join("%d:%s#%s" % (s, ",".join("%d=" % f for f, _ in faces), string(faces)) for s, faces in subjects)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    subjects = []
    with open(argv[1]) as f:
        lines = f.read().splitlines()
    for n in range(0, len(lines), 2):
        apply(subjects, lines[n].split())
        expected = "state " + state(subjects)
        if lines[n + 1] != expected:
            sys.stderr.write("after edit %d (%s):\n  library %s\n  model   %s\n" % (n // 2, lines[n], lines[n + 1],
                                                                                 expected))
            return 1
    print("%d edits agree" % (len(lines) // 2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
