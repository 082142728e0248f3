"""What apt-cache policy says of the packages the release fetches."""

import unittest

from toohot_release import apt

# apt-cache policy libc6-dev:amd64 libc6-dev:arm64 libc6-dev:hppa, on amd64.
POLICY = """libc6-dev:
  Installed: (none)
  Candidate: 2.36-9+deb12u15
  Version table:
     2.36-9+deb12u15 500
        500 http://deb.example.org/debian-security bookworm-security/main amd64 Packages
     2.36-9+deb12u14 500
        500 http://deb.example.org/debian bookworm/main amd64 Packages
libc6-dev:arm64:
  Installed: (none)
  Candidate: 2.36-9+deb12u15
  Version table:
     2.36-9+deb12u15 500
        500 http://deb.example.org/debian-security bookworm-security/main arm64 Packages
libc6-dev:hppa:
  Installed: (none)
  Candidate: (none)
  Version table:
"""


class Policy(unittest.TestCase):
    def test_the_candidate_of_each_package(self):
        self.assertEqual(apt.parse_policy(POLICY, "amd64"),
                         {"libc6-dev:amd64": "2.36-9+deb12u15",
                          "libc6-dev:arm64": "2.36-9+deb12u15", "libc6-dev:hppa": None})


# apt-cache policy dpkg libc6 libc6:arm64, on an amd64 machine that has an
# older dpkg installed.
VERSIONS = """dpkg:
  Installed: 1.21.22
  Candidate: 1.21.23
  Version table:
     1.21.23 500
        500 http://deb.example.org/debian bookworm/main amd64 Packages
 *** 1.21.22 100
        100 /var/lib/dpkg/status
libc6:
  Installed: (none)
  Candidate: 2.36-9+deb12u15
  Version table:
     2.36-9+deb12u15 500
        500 http://deb.example.org/debian-security bookworm-security/main amd64 Packages
     2.36-9+deb12u14 500
        500 http://deb.example.org/debian bookworm/main amd64 Packages
libc6:arm64:
  Installed: (none)
  Candidate: (none)
  Version table:
"""


class Served(unittest.TestCase):
    def test_every_version_a_source_serves(self):
        # What is only installed is not served.
        self.assertEqual(apt.parse_served(VERSIONS, "amd64"),
                         {"dpkg:amd64": {"1.21.23"},
                          "libc6:amd64": {"2.36-9+deb12u15", "2.36-9+deb12u14"},
                          "libc6:arm64": set()})
