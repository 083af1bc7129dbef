#!/usr/bin/env python3
"""Stages `cmake --install` into a DESTDIR and checks what an installed machine
gets: the layout listed in the README (both ways), the desktop entries, the
host manifests, and that the staged programs work from there: the bank
package installer lays out the package from the installed module folder and
`opalgate session` binds it.

    staged_install_test.py BUILD_DIR SOURCE_DIR prefix=... bindir=... libdir=...
                           sysconfdir=... datadir=... mandir=...
"""
import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = SOURCE = None
DIRS = {}


def readme_layout():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"<!-- installed-layout -->\s*```text\n(.*?)```", text, re.S)
    if not block:
        raise AssertionError("README.md has no installed-layout block")
    entries = []
    for line in block.group(1).splitlines():
        if not line.strip():
            continue
        pattern = line.split()[0]
        for name, value in DIRS.items():
            pattern = pattern.replace(f"<{name}>", value)
        entries.append((pattern, "(with the signing key)" in line, line.strip()))
    return entries


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kw)


class StagedInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ks-staged-")
        cls.stage = os.path.join(cls.tmp, "stage")
        env = dict(os.environ, DESTDIR=cls.stage)
        r = run(["cmake", "--install", BUILD], env=env)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.files = set()
        for root, _, files in os.walk(cls.stage):
            for f in files:
                cls.files.add("/" + os.path.relpath(os.path.join(root, f), cls.stage))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def staged(self, path):
        return os.path.join(self.stage, path.lstrip("/"))

    def bin(self, name):
        return self.staged(os.path.join(DIRS["bindir"], name))

    def test_layout_matches_readme_both_ways(self):
        entries = readme_layout()
        for pattern, optional, line in entries:
            if not optional:
                self.assertTrue(any(fnmatch.fnmatchcase(f, pattern) for f in self.files),
                                f"README lists what is not installed: {line}")
        for f in sorted(self.files):
            self.assertTrue(any(fnmatch.fnmatchcase(f, p) for p, _, _ in entries),
                            f"installed but not in the README's layout: {f}")

    def test_autostart_under_system_configuration_folder(self):
        autostart = self.staged(os.path.join(DIRS["sysconfdir"], "xdg/autostart/kestrand.desktop"))
        with open(autostart, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("\nExec=kestrand --hidden\n", text)
        # A removed Kestrand whose autostart entry stays (a configuration
        # file kept until purge) must not be started at login.
        self.assertIn("\nTryExec=kestrand\n", text)
        # An absolute sysconfdir: the autostart entry never lands under the prefix
        # as a relative etc/ unless the prefix's own configuration folder is that.
        self.assertTrue(os.path.isabs(DIRS["sysconfdir"]))
        if DIRS["prefix"] == "/usr":
            self.assertEqual(DIRS["sysconfdir"], "/etc")

    def test_desktop_file_is_named_by_the_appstream_id(self):
        metainfo = self.staged(os.path.join(DIRS["datadir"], "metainfo/example.kestrand.Kestrand.metainfo.xml"))
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        app_id = re.search(r"<id>([^<]+)</id>", text).group(1)
        launchable = re.search(r'<launchable type="desktop-id">([^<]+)</launchable>', text).group(1)
        self.assertEqual(launchable, app_id + ".desktop")
        self.assertTrue(os.path.isfile(self.staged(os.path.join(DIRS["datadir"], "applications", launchable))))
        # Screenshots and links point somewhere real, not at a bare placeholder.
        images = re.findall(r"<image>([^<]+)</image>", text)
        self.assertTrue(images)
        for url in images + re.findall(r"<url type=\"[a-z]+\">([^<]+)</url>", text):
            self.assertRegex(url, r"^https://kestrand\.example/")
        for image in images:
            self.assertTrue(os.path.isfile(os.path.join(SOURCE, "docs", os.path.basename(image))), image)

    def test_machine_settings_are_configuration_files_and_secrets_stay_private(self):
        etc = DIRS["sysconfdir"]
        modes = {"kestrand/kestrand.ini": 0o644, "kestrand/URLSet.ini": 0o644,
                 "opalgate/opalgate-bridge.ini": 0o644, "opalgate/RUControl.ini": 0o640}
        for name, mode in modes.items():
            path = self.staged(os.path.join(etc, name))
            self.assertEqual(os.stat(path).st_mode & 0o777, mode, name)
        # The shipped settings name no secret: each deployment brings its own.
        with open(self.staged(os.path.join(etc, "opalgate/RUControl.ini")), encoding="utf-8") as f:
            keys = [line.split("=")[0].strip() for line in f if "=" in line and not line.startswith(";")]
        self.assertEqual(keys, ["PressButtonOverTime"])

    def test_desktop_entries_and_metainfo_are_valid(self):
        entries = [self.staged(os.path.join(DIRS["datadir"], "applications/example.kestrand.Kestrand.desktop")),
                   self.staged(os.path.join(DIRS["sysconfdir"], "xdg/autostart/kestrand.desktop"))]
        for entry in entries:
            with open(entry, encoding="utf-8") as f:
                text = f.read()
            self.assertIn("\nName[zh_CN]=", text, entry)
            self.assertIn("\nComment[zh_CN]=", text, entry)
            r = run(["desktop-file-validate", entry])
            self.assertNotIn("error:", r.stdout + r.stderr, entry)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        metainfo = self.staged(os.path.join(DIRS["datadir"], "metainfo/example.kestrand.Kestrand.metainfo.xml"))
        r = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_icon_sizes_are_what_their_folders_say(self):
        for size in (16, 32, 48, 256):
            icon = self.staged(os.path.join(DIRS["datadir"], f"icons/hicolor/{size}x{size}/apps/kestrand.png"))
            with open(icon, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", icon)
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")),
                             (size, size), icon)

    def test_host_manifests_name_the_installed_program(self):
        host = os.path.join(DIRS["bindir"], "opalgate-bridge")
        cases = [
            ("/etc/chromium/native-messaging-hosts", "allowed_origins",
             "chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/"),
            ("/etc/opt/chrome/native-messaging-hosts", "allowed_origins",
             "chrome-extension://ehhibkoigjohflkjpbjiombbnnmhjcod/"),
            ("/usr/lib/mozilla/native-messaging-hosts", "allowed_extensions", "opalgate-bridge@kestrand"),
        ]
        for folder, key, caller in cases:
            with open(self.staged(os.path.join(folder, "com.kestrand.opalgate.json")), encoding="utf-8") as f:
                manifest = json.load(f)
            # The path the program has on the machine, never the staging folder.
            self.assertEqual(manifest["path"], host, folder)
            self.assertEqual(manifest[key], [caller], folder)

    def test_policies_point_at_the_installed_extension(self):
        share = os.path.join(DIRS["datadir"], "opalgate")
        with open(self.staged(os.path.join(share, "policies/chromium/opalgate-bridge.json"))) as f:
            chromium = json.load(f)
        self.assertEqual(chromium["ExtensionInstallForcelist"],
                         [f"ehhibkoigjohflkjpbjiombbnnmhjcod;file://{share}/extension/updates.xml"])
        with open(self.staged(os.path.join(share, "policies/firefox/policies.json"))) as f:
            firefox = json.load(f)
        setting = firefox["policies"]["ExtensionSettings"]["opalgate-bridge@kestrand"]
        self.assertEqual(setting["installation_mode"], "force_installed")
        self.assertEqual(setting["install_url"], f"file://{share}/extension/opalgate-bridge@kestrand.xpi")
        self.assertTrue(os.path.isfile(self.staged(setting["install_url"][len("file://"):])))
        with open(self.staged(os.path.join(share, "extension/updates.xml"))) as f:
            updates = f.read()
        self.assertIn('appid="ehhibkoigjohflkjpbjiombbnnmhjcod"', updates)
        self.assertIn(f'codebase="file://{share}/extension/opalgate-bridge.crx"', updates)

    def test_p11kit_lists_the_module_from_its_own_folder(self):
        staged = self.staged(os.path.join(DIRS["p11kitdir"], "kestrand.module"))
        self.assertTrue(os.path.isfile(staged), "the module file is not where p11-kit reads")
        with open(staged, encoding="utf-8") as f:
            text = f.read()
        module = re.search(r"^module:\s*(\S+)", text, re.M).group(1)
        self.assertEqual(module, os.path.join(DIRS["libdir"], "kestrand", "libkestrand-pkcs11.so"))
        # p11-kit reads its own folder only (it skips the user's as root):
        # in a mount namespace of its own that folder shows the staged file,
        # pointed at the staged module, so list-modules sees what an
        # installed machine would.
        folder = os.path.join(self.tmp, "p11-modules")
        os.makedirs(folder)
        with open(os.path.join(folder, "kestrand.module"), "w", encoding="utf-8") as f:
            f.write(text.replace(module, self.staged(module)))
        root = os.path.join(self.tmp, "p11-machine")
        os.makedirs(root)
        env = dict(os.environ, KS_ROOT=root)
        desc = os.path.join(self.tmp, "p11-token.json")
        with open(desc, "w") as f:
            json.dump({"label": "Listed", "userPin": {"value": "123456"},
                       "soPin": {"value": "12345678"}}, f)
        image = os.path.join(root, "token.img")
        for args in (["create", desc, "--out", image], ["insert", image, "--reader", "P11 Reader"]):
            r = run([self.bin("tokenctl")] + args, env=env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                 'mount --bind "$0" "$1" && exec p11-kit list-modules', folder, DIRS["p11kitdir"]],
                env=env)
        if r.returncode != 0 and ("Operation not permitted" in r.stderr or "mount" in r.stderr):
            self.skipTest("no mount namespace here: " + r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^kestrand: ")
        self.assertIn("token: Listed", r.stdout)

    def test_refuses_another_prefix_at_install_time(self):
        env = dict(os.environ, DESTDIR=os.path.join(self.tmp, "elsewhere"))
        r = run(["cmake", "--install", BUILD, "--prefix", os.path.join(self.tmp, "other-prefix")], env=env)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("-DCMAKE_INSTALL_PREFIX=", r.stdout + r.stderr)

    def test_staged_programs_set_up_and_bind_the_bank_package(self):
        root = os.path.join(self.tmp, "machine")
        os.makedirs(root)
        env = dict(os.environ, KS_ROOT=root, QT_QPA_PLATFORM="offscreen")
        env.pop("OPALGATE_MODULE", None)
        session = [self.bin("opalgate"), "session"]
        calls = '["GetDeviceCount"]\n["getErrorCode"]\n'

        # A token, made and inserted with the staged tokenctl.
        desc = os.path.join(self.tmp, "token.json")
        with open(desc, "w") as f:
            json.dump({"keySerial": "KS0000000001", "label": "Staged",
                       "userPin": {"value": "123456"}, "soPin": {"value": "123456789012345"}}, f)
        image = os.path.join(root, "token.img")
        for args in (["create", desc, "--out", image], ["insert", image, "--reader", "Staged Reader"]):
            r = run([self.bin("tokenctl")] + args, env=env)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

        # Before the bank package is laid out the control cannot bind (1001).
        r = run(session, input=calls, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout.splitlines()[1])["result"], 1001, r.stdout)

        # No --from: the installed module folder is the default.
        r = run([self.bin("ks-install-bank-package")], env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        package = os.path.join(root, "programfiles", "RUCSP20961")
        for f in ("RUCSP20961.so", "BXCommandLCD.so", "libkscard.so", "lang/0804.json", "lang/0409.json",
                  "MVPressButtonKey.gif", "RUCSP20961/RUControl.ini", "RUCSP20961/Kessavic.so"):
            self.assertTrue(os.path.isfile(os.path.join(package, f)), f)
        with open(os.path.join(root, "registry", "HKLM.reg"), encoding="utf-8") as f:
            self.assertIn("realPath\t" + os.path.join(package, "RUCSP20961.so"), f.read())

        r = run(session, input=calls, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(answers, [{"method": "GetDeviceCount", "hr": "S_OK", "result": 1},
                                   {"method": "getErrorCode", "hr": "S_OK", "result": 0}])


if __name__ == "__main__":
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    for arg in sys.argv[3:]:
        name, _, value = arg.partition("=")
        DIRS[name] = value
    unittest.main(argv=[sys.argv[0]], verbosity=2)
