"""The control panel page in Debian's Chromium (playwright-core) against a real `kestle-radio gui`.

The browser, the gui and a second node run inside a network namespace of the test's own; the radios
come from the simulator. page.spec.js holds the scenarios."""
import os
import shutil
import subprocess
import sys
import unittest

import harness
import nodes

HERE = os.path.dirname(os.path.abspath(__file__))


class PageTest(harness.Harness):
    def test_control_panel(self):
        harness.require_root("network namespaces")
        if not shutil.which("chromium") or not os.path.isdir(os.path.join(HERE, "node_modules", "playwright-core")):
            raise unittest.SkipTest("chromium or playwright-core missing (make setup installs them)")
        sim = self.sim(scenario=nodes.scenario(2))
        ns = self.netns()
        work = os.path.join(self.tmp, "work")
        os.makedirs(work)
        env = dict(os.environ, KESTLE_RADIO=os.path.abspath(harness.KESTLE_RADIO), RADIO_A=sim.path(0),
                   RADIO_B=sim.path(1), WORK=work, NODE_PATH=os.path.join(HERE, "node_modules"))
        p = ns.spawn(["node", os.path.join(HERE, "page.spec.js")], env=env, cwd=HERE,
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            out, _ = p.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        sys.stdout.write(out)
        self.assertEqual(p.returncode, 0, out)


if __name__ == "__main__":
    harness.main()
