#!/usr/bin/env python3
"""The main job's verdict (tools/demo/machine.py): a scene whose programs do not do what the scene
shows fails the run, even when every program ends with 0.

Environment: MACHINE_BUILD (the build folder), HOSTLINK_TEST_PKI (a test PKI; made here without).
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MACHINE = os.path.join(REPO, "tools", "demo", "machine.py")

# Programs replaced in a copy of the build's bin/ (the rest are links to the real ones).
STUBS = {
    # The agent ends at once, with 0: the host sees nothing, no package ever reaches the update,
    # and an end before the SIGTERM is no clean end.
    "osprel": "exit 0",
    # Claims success but prints nothing: no event shown, no ticket at the printer.
    "tessaly_host": "exit 0",
    # Every card declined offline, with exit code 0.
    "kestrin_host": "echo 'outcome: OFFLINE DECLINED'; exit 0",
}


class FailingScenes(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="machine-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def fake_build(self):
        real = os.path.join(os.environ["MACHINE_BUILD"], "bin")
        bin_dir = os.path.join(self.work, "build", "bin")
        os.makedirs(bin_dir)
        for name in os.listdir(real):
            path = os.path.join(bin_dir, name)
            if name in STUBS:
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + STUBS[name] + "\n")
                os.chmod(path, stat.S_IRWXU)
            else:
                os.symlink(os.path.join(real, name), path)
        return os.path.dirname(bin_dir)

    def test_each_scene_that_does_not_do_what_it_shows_fails_the_run(self):
        args = [sys.executable, MACHINE, self.fake_build(), "--work", os.path.join(self.work, "run"), "--limit", "60"]
        if os.environ.get("HOSTLINK_TEST_PKI"):
            args += ["--pki", os.environ["HOSTLINK_TEST_PKI"]]
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                             timeout=300)
        self.assertEqual(run.returncode, 1, run.stdout)
        summary = run.stdout[run.stdout.index("== summary"):].splitlines()
        for line in ("  agent and monitoring host: FAILED",
                     "    FAIL login",
                     "    FAIL osprel ended cleanly on SIGTERM",
                     "  update: FAILED",
                     "    FAIL the package from the host waiting",
                     "  ticket printer: FAILED",
                     "    ok   quellit registered itself",
                     "    ok   tessaly_host opened, printed, ejected and closed (exit 0)",
                     "    FAIL the control fired SendRawDataComplete, ControlMediaComplete and MediaTaken",
                     "    FAIL the printer received the ticket",
                     "  EMV kernel: FAILED",
                     "    FAIL approved: OFFLINE APPROVED",
                     "    ok   declined: OFFLINE DECLINED",
                     "    FAIL online: ONLINE APPROVED, issuer scripts run"):
            with self.subTest(line=line):
                self.assertIn(line, summary, run.stdout)


if __name__ == "__main__":
    unittest.main()
