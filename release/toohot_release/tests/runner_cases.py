"""Tests that the runner's own test runs, one at a time, for the status that
each outcome gets: not named test_*, so that --list leaves them out."""

import unittest

from toohot_release import tests

ABSENT = "toohot-no-such-tool"


class SkippedAsAClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tests.needs("sh", ABSENT)

    def test_skipped(self):
        self.fail("setUpClass skipped the class")


class Outcomes(unittest.TestCase):
    def test_skipped(self):
        tests.needs(ABSENT)

    def test_passes(self):
        self.assertTrue(True)

    def test_fails(self):
        self.fail("on purpose")


class Empty(unittest.TestCase):
    pass
