"""The install step of `make test`: tools/need-packages against stand-ins of dpkg-query, apt-get
and sudo.

    test_need_packages.py <source folder> [unittest options]

Each test builds a scratch directory holding a copy of the script (with the real package list or
a small one of the test's), a folder of stand-ins put first on PATH and a folder of links to the
few real tools the script may use, so that nothing else (no real apt-get, sudo or dpkg-query) can
be reached. The stand-in dpkg-query answers from a state file; the stand-in apt-get and sudo
append each call to a log, and apt-get's install marks packages installed unless told to fail.
Runs as a user other than root are made as nobody, which needs root.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = ""

# The real tools the script, and make on the way to it, may use.
REAL_TOOLS = ("bash", "mktemp", "tail", "rm", "make")

# A package list of the test's own: groups that share packages and one that names another.
LIST = """\
# group   packages
build     g++ make
test      @build libgtest-dev python3 lintian
fuzz      @build clang python3
"""
TEST_PACKAGES = ["g++", "make", "libgtest-dev", "python3", "lintian"]

NOBODY = 65534

DPKG_QUERY = r'''
here=${0%/*}/..
if [[ ${1-} != -W || ${2-} != -f=* ]]; then
  echo "dpkg-query stand-in: unexpected arguments $*" >&2
  exit 2
fi
form=${2#-f=}
shift 2
declare -A state=()
while read -r name status; do
  state[$name]=$status
done <"$here/installed"
status=0
for name; do
  if [[ -v state[$name] ]]; then
    line=${form//'${Package}'/$name}
    printf '%b' "${line//'${Status}'/${state[$name]}}"
  else
    echo "dpkg-query: no packages found matching $name" >&2
    status=1
  fi
done
exit $status
'''

# One line a call in the log: the program, the effective user, DEBIAN_FRONTEND, the arguments.
RECORD = r'''
here=${0%/*}/..
{
  printf '%s\t%s\t%s' "${0##*/}" "$EUID" "${DEBIAN_FRONTEND-}"
  printf '\t%s' "$@"
  printf '\n'
} >>"$here/calls"
'''

APT_GET = RECORD + r'''
mode=$(<"$here/apt-get-mode")
echo "Reading package lists... (stand-in)"
case ${1-} in
  update)
    [[ $mode != fail-update ]] ;;
  install)
    if [[ $mode == fail-install ]]; then
      echo "E: Unable to locate package (stand-in)" >&2
      exit 100
    fi
    if [[ $mode == install ]]; then
      for name in "${@:2}"; do
        [[ $name == -* ]] || echo "$name install ok installed" >>"$here/installed"
      done
    fi ;;
  *)
    echo "apt-get stand-in: unexpected arguments $*" >&2
    exit 2 ;;
esac
'''

# Runs its command with the assignments in front of it, as sudo does, without changing the user.
SUDO = RECORD + r'''
while [[ ${1-} == *=* ]]; do
  export "$1"
  shift
done
exec "$@"
'''


class InstallStep(unittest.TestCase):
    maxDiff = 4000

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, self.dir)
        os.chmod(self.dir, 0o777)
        for folder in ("tools", "stand-ins", "real", "tmp"):
            os.mkdir(self.path(folder))
            os.chmod(self.path(folder), 0o777)
        shutil.copy(os.path.join(SOURCE, "tools", "need-packages"), self.path("tools"))
        self.use_list(LIST)
        for tool in REAL_TOOLS:
            found = shutil.which(tool)
            self.assertIsNotNone(found, f"{tool} is not on PATH")
            os.symlink(found, self.path("real", tool))
        self.put("calls", "")
        self.installed({})
        self.apt_get_mode("install")
        self.stand_in("dpkg-query", DPKG_QUERY)
        self.stand_in("apt-get", APT_GET)
        self.stand_in("sudo", SUDO)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def put(self, name, text, mode=0o666):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)

    def use_list(self, text):
        self.put(os.path.join("tools", "packages.txt"), text, 0o644)

    def stand_in(self, name, body):
        self.put(os.path.join("stand-ins", name), f"#!{self.path('real', 'bash')}\n{body}", 0o755)

    def without(self, name):
        os.remove(self.path("stand-ins", name))

    def installed(self, packages, status="install ok installed"):
        """The state the stand-in dpkg-query reports: `packages` with `status`, or a dict."""
        if not isinstance(packages, dict):
            packages = {name: status for name in packages}
        self.put("installed", "".join(f"{name} {s}\n" for name, s in packages.items()))

    def apt_get_mode(self, mode):
        """install (marks the packages installed), fail-update, fail-install or install-nothing."""
        self.put("apt-get-mode", mode + "\n")

    def calls(self):
        with open(self.path("calls")) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        return [{"program": program, "uid": int(uid), "frontend": frontend, "args": args}
                for program, uid, frontend, *args in lines]

    def kept_logs(self):
        return sorted(os.listdir(self.path("tmp")))

    def run_command(self, command, user=None, cwd=None):
        environment = {"PATH": self.path("stand-ins") + ":" + self.path("real"),
                       "TMPDIR": self.path("tmp"), "LC_ALL": "C"}
        if user is None and os.geteuid() != 0:
            user = os.geteuid()
        extra = {} if user is None or user == os.geteuid() else {
            "user": user, "group": user, "extra_groups": []}
        return subprocess.run(command, env=environment, cwd=cwd or self.dir, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120, **extra)

    def need(self, *groups, user=None):
        return self.run_command([self.path("real", "bash"), self.path("tools", "need-packages"),
                                 *groups], user=user)

    def needs_root(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the run as root cannot be made by another user")

    def other_user(self):
        """A user other than root: nobody when run as root, else the test's own user."""
        return NOBODY if os.geteuid() == 0 else os.geteuid()

    def assert_cannot(self, run, packages, reason):
        self.assertEqual(run.returncode, 1, run.stderr)
        last = run.stderr.splitlines()[-1]
        self.assertIn(reason, last)
        self.assertIn(f"apt-get install {' '.join(packages)}", last)
        self.assertTrue(last.startswith(f"need-packages: cannot install the Debian packages "
                                        f"{' '.join(packages)}, "), last)

    # With everything present nothing but dpkg-query runs, and nothing is printed.

    def test_nothing_missing_runs_nothing(self):
        self.installed(TEST_PACKAGES + ["clang"])
        users = [self.other_user()] + ([None] if os.geteuid() == 0 else [])
        for user in users:
            for groups in (["test"], ["build"], ["test", "fuzz"]):
                with self.subTest(user=user, groups=groups):
                    run = self.need(*groups, user=user)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
                    self.assertEqual(self.calls(), [])
        self.assertEqual(self.kept_logs(), [])

    def test_every_group_of_the_real_list_resolves(self):
        shutil.copy(os.path.join(SOURCE, "tools", "packages.txt"), self.path("tools"))
        names = set()
        groups = []
        with open(self.path("tools", "packages.txt")) as f:
            for line in f:
                words = line.split()
                if words and not words[0].startswith("#"):
                    groups.append(words[0])
                    names.update(w for w in words[1:] if not w.startswith("@"))
        self.assertIn("test", groups)
        self.assertIn("lintian", names)
        self.installed(names)
        run = self.need(*groups)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        self.assertEqual(self.calls(), [])

    # Missing packages: apt-get update once, then one install of exactly the missing ones.

    def test_as_root_installs_exactly_the_missing_packages(self):
        self.needs_root()
        # lintian was removed but left its configuration: that is not installed.
        self.installed({"g++": "install ok installed", "make": "install ok installed",
                        "python3": "install ok installed",
                        "lintian": "deinstall ok config-files"})
        run = self.need("test")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "need-packages: installing the Debian packages needed for "
                                     "test: libgtest-dev lintian\n")
        self.assertEqual(run.stderr, "")
        self.assertEqual(self.calls(), [
            {"program": "apt-get", "args": ["update"], "uid": 0, "frontend": "noninteractive"},
            {"program": "apt-get", "args": ["install", "-y", "--no-install-recommends",
                                            "libgtest-dev", "lintian"],
             "uid": 0, "frontend": "noninteractive"},
        ])
        self.assertEqual(self.kept_logs(), [])
        # Now that they are there, a second run runs nothing.
        again = self.need("test")
        self.assertEqual((again.returncode, again.stdout, again.stderr), (0, "", ""))
        self.assertEqual(len(self.calls()), 2)

    def test_several_groups_update_once_and_install_once(self):
        self.installed(["g++", "make", "libgtest-dev"])
        run = self.need("test", "fuzz")
        self.assertEqual(run.returncode, 0, run.stderr)
        apt_calls = [call["args"] for call in self.calls() if call["program"] == "apt-get"]
        self.assertEqual(apt_calls, [["update"], ["install", "-y", "--no-install-recommends",
                                                  "python3", "lintian", "clang"]])

    def test_as_another_user_installs_through_sudo(self):
        user = self.other_user()
        self.installed(["g++", "make", "python3"])
        run = self.need("test", user=user)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        install = ["install", "-y", "--no-install-recommends", "libgtest-dev", "lintian"]
        seen = [(call["program"], call["args"], call["frontend"]) for call in self.calls()]
        self.assertEqual(seen,
                         [("sudo", ["DEBIAN_FRONTEND=noninteractive", "apt-get", "update"],
                           "noninteractive"),
                          ("apt-get", ["update"], "noninteractive"),
                          ("sudo", ["DEBIAN_FRONTEND=noninteractive", "apt-get", *install],
                           "noninteractive"),
                          ("apt-get", install, "noninteractive")])
        self.assertEqual({call["uid"] for call in self.calls()}, {user})

    # Where it cannot install: one line naming the packages and the command, status 1.

    def test_without_apt_get_it_names_the_packages_and_the_command(self):
        self.without("apt-get")
        self.installed(["g++", "make", "python3"])
        for user in [None, self.other_user()] if os.geteuid() == 0 else [self.other_user()]:
            with self.subTest(user=user):
                run = self.need("test", user=user)
                self.assertEqual(run.stdout, "")
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assert_cannot(run, ["libgtest-dev", "lintian"], "there is no apt-get here")
                sudo = "" if user is None else "sudo "
                self.assertTrue(run.stderr.endswith(
                    f"install them with: {sudo}apt-get update && {sudo}apt-get install "
                    "libgtest-dev lintian\n"), run.stderr)
        self.assertEqual(self.calls(), [])

    def test_another_user_without_sudo_is_told_the_command(self):
        self.without("sudo")
        self.installed(["g++", "make", "python3", "lintian"])
        run = self.need("test", user=self.other_user())
        self.assertEqual(run.stdout, "")
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assert_cannot(run, ["libgtest-dev"], "not running as root, and there is no sudo here")
        self.assertEqual(self.calls(), [])

    def test_failing_apt_get_stops_with_its_output_and_the_command(self):
        self.needs_root()
        cases = (
            ("fail-update", [["update"]], "apt-get update failed"),
            ("fail-install", [["update"], ["install", "-y", "--no-install-recommends",
                                           "libgtest-dev", "lintian"]], "apt-get install failed"),
            ("install-nothing", [["update"], ["install", "-y", "--no-install-recommends",
                                              "libgtest-dev", "lintian"]],
             "apt-get install ended without them"),
        )
        for mode, expected_calls, reason in cases:
            with self.subTest(mode=mode):
                self.put("calls", "")
                for log in self.kept_logs():
                    os.remove(self.path("tmp", log))
                self.installed(["g++", "make", "python3"])
                self.apt_get_mode(mode)
                run = self.need("test")
                self.assert_cannot(run, ["libgtest-dev", "lintian"], reason)
                self.assertEqual([call["args"] for call in self.calls()], expected_calls)
                # apt-get's output is shown, and kept in the log that the message names.
                self.assertIn("Reading package lists... (stand-in)", run.stderr)
                logs = self.kept_logs()
                self.assertEqual(len(logs), 1)
                self.assertIn(self.path("tmp", logs[0]), run.stderr.splitlines()[-1])

    def test_off_debian_it_says_it_cannot_check_and_goes_on(self):
        self.without("dpkg-query")
        run = self.need("test")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertIn("no dpkg-query here to check for the Debian packages needed for test "
                      "(g++ make libgtest-dev python3 lintian)", run.stderr)
        self.assertEqual(self.calls(), [])

    def test_an_unknown_group_is_refused(self):
        run = self.need("test", "tset")
        self.assertEqual(run.returncode, 2)
        self.assertIn("no group 'tset'", run.stderr)
        self.assertEqual(self.calls(), [])

    # make test itself: it stops at the check, before anything is configured.

    def test_make_test_stops_before_configuring_when_it_cannot_install(self):
        self.without("apt-get")
        build = self.path("build")
        run = self.run_command([self.path("real", "make"), "-C", SOURCE, "--no-print-directory",
                                "test", f"BUILD_DIR={build}", "JOBS=1"])
        self.assertNotEqual(run.returncode, 0)
        self.assertFalse(os.path.exists(build), "make test configured a build")
        self.assertEqual(run.stdout, "")
        message = [line for line in run.stderr.splitlines() if line.startswith("need-packages:")]
        self.assertEqual(len(message), 1, run.stderr)
        self.assertIn("there is no apt-get here", message[0])
        self.assertIn("libgtest-dev", message[0])
        # Nothing but make's own line about the failed recipe.
        others = [line for line in run.stderr.splitlines() if line not in message]
        self.assertTrue(all(line.startswith("make: ***") for line in others), run.stderr)
        self.assertEqual(self.calls(), [])


def main():
    global SOURCE
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} <source folder> [unittest options]")
    SOURCE = os.path.abspath(sys.argv[1])
    unittest.main(module="__main__", argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)


if __name__ == "__main__":
    main()
