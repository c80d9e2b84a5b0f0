"""The build as `make` runs it: configuring a fresh tree says nothing unless something is wrong."""
import os

import harness

SOURCE = os.environ.get("KESTLE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


class BuildTest(harness.Harness):
    def test_configure_is_quiet(self):
        tree = os.path.join(self.tmp, "build")
        # As the Makefile configures: its standard output goes to /dev/null, standard error is shown.
        r = harness.run(["cmake", "-S", SOURCE, "-B", tree, "-G", "Ninja", "-DKESTLE_SANITIZE=OFF"], timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        self.assertNotIn("Doxygen", r.stdout)


if __name__ == "__main__":
    harness.main()
