#!/usr/bin/env python3
"""Whether two printer data streams are the same job apart from when and under
which name it was made: the job header's stamp, comment and job-name lines
and the trailer's document comment are left out of the comparison (the
trailer's page total stays in), every other byte counts.

    same_stream.py A B     exit 0 when the same, 1 (with the first
                           difference on stderr) when not
"""
import re
import sys

ENTER = b"@PJL ENTER LANGUAGE"
SKIPPED = (b"@PJL JOB NAME=", b"@PJL COMMENT", b"@PJL SET JOBNAME=")


# The trailer's document comment: "@PJL COMMENT <name>" after "@PJL" and
# before the TOTAL comment.
TRAILER_NAME = re.compile(rb"(\x1bE\x1b%-12345X@PJL\r\n)@PJL COMMENT [^\r\n]*\r\n(@PJL COMMENT TOTAL,)")


def normal(data):
    end = data.find(ENTER)
    if end < 0:
        return data
    lines = data[:end].split(b"\r\n")
    kept = [l for l in lines if not l.startswith(SKIPPED)]
    return b"\r\n".join(kept) + TRAILER_NAME.sub(rb"\1\2", data[end:])


def main():
    a, b = (normal(open(p, "rb").read()) for p in sys.argv[1:3])
    if a == b:
        return 0
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    sys.stderr.write("%s and %s differ at byte %d (of %d and %d): %r / %r\n" % (
        sys.argv[1], sys.argv[2], at, len(a), len(b), a[max(0, at - 20):at + 20], b[max(0, at - 20):at + 20]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
