"""kestle-radio init: a fresh default configuration on standard output, nothing on disk."""
import json
import os

import harness

PUBLIC_KEY = "7c1a9e03f5b82d46e0a7c3f19b5d28e64a0c7e3b91f5d2a86c4e0b7a39d1f5c2"
KEYS = ["nodeName", "devicePath", "gid", "networkKey", "shareInternet", "gatewayPriority", "preferredGateway",
        "socksPort", "nativeInterface", "maxHops", "intervalMS", "peerGID", "localIPv4", "peerIPv4", "localIPv6",
        "peerIPv6"]


class InitTest(harness.Harness):
    def test_two_runs_print_two_defaults_and_create_nothing(self):
        work = os.path.join(self.tmp, "work")
        home = os.path.join(self.tmp, "home")
        os.mkdir(work)
        os.mkdir(home)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        configs = []
        for args in (["init"], ["init", "extra", "--ignored"]):
            r = harness.run([harness.KESTLE_RADIO, *args], cwd=work, env=env)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            self.assertTrue(r.stdout.endswith("}\n"))
            self.assertEqual(r.stdout.count("\n"), 1, "one line")
            self.assertNotIn(" ", r.stdout, "compact JSON")
            c = json.loads(r.stdout, object_pairs_hook=lambda pairs: pairs)
            self.assertEqual([k for k, _ in c], KEYS)
            configs.append(dict(c))
        self.assertNotEqual(configs[0]["gid"], configs[1]["gid"])
        for c in configs:
            gid = c.pop("gid")
            self.assertTrue(0 < gid < 1 << 48, gid)
            self.assertEqual(c, {
                "nodeName": "", "devicePath": "", "networkKey": PUBLIC_KEY, "shareInternet": False,
                "gatewayPriority": 100, "preferredGateway": 0, "socksPort": 1080, "nativeInterface": False,
                "maxHops": 6, "intervalMS": 500, "peerGID": 0, "localIPv4": "", "peerIPv4": "", "localIPv6": "",
                "peerIPv6": ""})
        self.assertEqual(os.listdir(work), [])
        self.assertEqual(os.listdir(home), [])


if __name__ == "__main__":
    harness.main()
