#!/usr/bin/env python3
"""End-to-end cases of the Windows program, run under Wine.

Usage: vesko_exe_e2e.py <windows-build-dir> <scripted_model_server>

Each case starts its own scripted model server (the Linux program, on
loopback) and runs vesko.exe in a fresh project folder; what the program sent
back is read from the server's record of the requests, and files it wrote are
checked on disk from Linux. The Wine prefix is $WINEPREFIX when set (the one
the calling script prepared), else a private one made here and removed after.
Prints one line per case and then "<n> passed, <m> failed"; exits non-zero
when a case failed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

WINE_TIMEOUT = 120


class CaseFailure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CaseFailure(message)


class ScriptedServer:
    """The scripted model server for one case: replies from `replies`, each
    request recorded. Its standard input is a pipe; closing it ends it."""

    def __init__(self, server_path, folder, replies):
        self.folder = folder
        script = os.path.join(folder, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump({"replies": replies}, f, ensure_ascii=False)
        self.port_file = os.path.join(folder, "port")
        self.record = os.path.join(folder, "record.jsonl")
        self.process = subprocess.Popen(
            [server_path, "--script", script, "--port-file", self.port_file, "--record", self.record],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        self.port = self._wait_for_port()

    def _wait_for_port(self):
        # The server writes the file once it listens; poll for it (not a
        # timed test: the deadline only stops a server that never starts).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise CaseFailure("the scripted model server exited at start")
            try:
                with open(self.port_file, encoding="utf-8") as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.05)
        raise CaseFailure("the scripted model server did not start")

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def requests(self):
        out = []
        if not os.path.exists(self.record):
            return out
        with open(self.record, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    entry = json.loads(line)
                    body = entry.get("body")
                    out.append(json.loads(body) if isinstance(body, str) and body else body)
        return out

    def tool_results(self):
        """The tool results of the last request, by tool_use_id."""
        requests = self.requests()
        if not requests:
            return {}
        results = {}
        for message in requests[-1].get("messages", []):
            content = message.get("content")
            if not isinstance(content, list):
                continue
            for block in content:
                if block.get("type") == "tool_result":
                    text = block.get("content")
                    if isinstance(text, list):
                        text = "".join(part.get("text", "") for part in text if isinstance(part, dict))
                    results[block.get("tool_use_id")] = (text or "", bool(block.get("is_error")))
        return results

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Runner:
    def __init__(self, build_dir, server_path):
        self.exe = os.path.join(build_dir, "vesko.exe")
        self.server_path = server_path
        self.passed = 0
        self.failed = 0

    def wine(self, args, cwd, base_url="http://127.0.0.1:1", extra_env=None):
        env = dict(os.environ)
        env.update({
            "ANTHROPIC_API_KEY": "sk-test",
            "ANTHROPIC_BASE_URL": base_url,
            "ANTHROPIC_MODEL": "scripted-model",
            "WINEDEBUG": "-all",
        })
        if extra_env:
            env.update(extra_env)
        try:
            done = subprocess.run(
                ["wine", self.exe] + args,
                cwd=cwd,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                timeout=WINE_TIMEOUT,
            )
        except subprocess.TimeoutExpired:
            raise CaseFailure("vesko.exe did not end within %d s" % WINE_TIMEOUT)
        return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")

    def case(self, name, body):
        folder = tempfile.mkdtemp(prefix="vesko-e2e-")
        project = os.path.join(folder, "project")
        os.mkdir(project)
        try:
            detail = body(folder, project)
            self.passed += 1
            print("PASS %s%s" % (name, (": " + detail) if detail else ""), flush=True)
        except CaseFailure as failure:
            self.failed += 1
            print("FAIL %s: %s" % (name, failure), flush=True)
        except Exception as error:  # a fault of the case itself still counts as a failure
            self.failed += 1
            print("FAIL %s: %s: %s" % (name, type(error).__name__, error), flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def one_shot(self, folder, project, replies, prompt, run_mode=None):
        """Runs a one-shot task against a server scripted with `replies`;
        returns (exit code, stdout, stderr, tool results)."""
        server = ScriptedServer(self.server_path, folder, replies)
        try:
            args = (["--run-mode", run_mode] if run_mode else []) + [prompt]
            code, out, err = self.wine(args, project, base_url=server.url())
        finally:
            server.stop()
        return code, out, err, server.tool_results()


def tool_call(call_id, name, tool_input):
    return {"content": [{"type": "tool_use", "id": call_id, "name": name, "input": tool_input}]}


def run_in_terminal(argv, cwd, env, lines):
    """Runs `argv` on a pseudo terminal, types each of `lines` once the
    screen has been quiet for a moment (the first after the program's banner),
    and returns (the screen text without terminal controls, exit status) once
    the program ended or WINE_TIMEOUT passed."""
    import pty
    import re
    import select
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    raw = b""
    deadline = time.monotonic() + WINE_TIMEOUT
    pending = list(lines)
    quiet_since = time.monotonic()
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            raw += chunk
            quiet_since = time.monotonic()
        elif pending and b">" in raw and time.monotonic() - quiet_since > 1.5:
            os.write(fd, pending.pop(0).encode("utf-8"))
            quiet_since = time.monotonic()
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = code
            break
    if status is None:
        # The screen closed (or the time ran out): wait briefly for the end.
        end = time.monotonic() + 10
        while status is None and time.monotonic() < end:
            done, code = os.waitpid(pid, os.WNOHANG)
            if done:
                status = code
            else:
                time.sleep(0.1)
    if status is None:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    screen = re.sub(r"\x1b\[[0-9;?]*[a-zA-Z]", "", raw.decode("utf-8", "replace"))
    return screen, (os.waitstatus_to_exitcode(status) if status is not None else None)


def windows_path(linux_path):
    # Wine's drive Z: is the Linux root.
    return "Z:" + linux_path.replace("/", "\\")


def main():
    if len(sys.argv) != 3:
        print("usage: vesko_exe_e2e.py <windows-build-dir> <scripted_model_server>", file=sys.stderr)
        return 2
    runner = Runner(sys.argv[1], sys.argv[2])

    own_prefix = None
    if not os.environ.get("WINEPREFIX"):
        own_prefix = tempfile.mkdtemp(prefix="vesko-e2e-wine-")
        os.environ["WINEPREFIX"] = own_prefix
        os.environ["WINEDEBUG"] = "-all"
        boot_env = dict(os.environ, WINEDLLOVERRIDES="mscoree=;mshtml=")
        subprocess.run(["wineboot", "-i"], env=boot_env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def version(folder, project):
        code, out, err = runner.wine(["--version"], project)
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        expect("x86_64-pc-windows-gnu" in out, "no target triple in %r" % out[-300:])
        return out.strip().splitlines()[0] if out.strip() else ""

    def text_answer(folder, project):
        code, out, err, _ = runner.one_shot(folder, project, [{"text": "the answer is 42"}], "what is it?")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        expect("the answer is 42" in out, "answer missing from stdout %r" % out[-300:])
        # The job object holds the commands; no warning about /proc applies.
        expect("not isolated" not in err, "isolation warning at start: %r" % err[-300:])

    def utf8_text_in_and_out(folder, project):
        prompt = "gr\u00fc\u00dfe \u20ac \u65e5\u672c"
        answer = "antwort \u00e4\u00f6 \u20ac \u65e5\u672c"
        server = ScriptedServer(runner.server_path, folder, [{"text": answer}])
        try:
            code, out, err = runner.wine([prompt], project, base_url=server.url())
            requests = server.requests()
        finally:
            server.stop()
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        expect(answer in out, "answer missing from stdout %r" % out[-300:])
        expect("\r\n" not in out, "stdout has CR LF line ends: %r" % out[-300:])
        sent = json.dumps(requests[0].get("messages", []) if requests else [], ensure_ascii=False)
        expect(prompt in sent, "the prompt did not arrive whole: %r" % sent[:300])

    def utf8_file_name(folder, project):
        name = "d\u00fc-\u20ac.txt"
        code, out, err, results = runner.one_shot(
            folder, project,
            [tool_call("t1", "write_file", {"path": name, "content": "hallo\n"}), {"text": "written"}],
            "write it", run_mode="everything")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        text, is_error = results.get("t1", ("", True))
        expect(not is_error, "write_file failed: %r" % text[:300])
        target = os.path.join(project, name)
        expect(os.path.isfile(target), "no file %r; the folder holds %r" % (name, os.listdir(project)))
        with open(target, "rb") as f:
            content = f.read()
        expect(content == b"hallo\n", "content %r" % content)

    def utf8_project_folder(folder, project):
        # A project folder whose own name is not ASCII: the run starts in it,
        # reads a file there by a drive-letter path in other letter case and
        # writes one beside it; the session lands under the profile folder.
        inner = os.path.join(folder, "pr\u00f8j-\u20ac")
        os.mkdir(inner)
        with open(os.path.join(inner, "in.txt"), "w", encoding="utf-8") as f:
            f.write("inhalt \u00e4\n")
        absolute = "".join(c.upper() if c.isascii() else c for c in windows_path(os.path.join(inner, "in.txt")))
        code, out, err, results = runner.one_shot(
            folder, inner,
            [tool_call("t1", "read_file", {"path": absolute}),
             tool_call("t2", "write_file", {"path": "out.txt", "content": "ok\n"}),
             {"text": "done"}],
            "read and write", run_mode="everything")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        text, is_error = results.get("t1", ("", True))
        expect(not is_error and "inhalt \u00e4" in text, "read_file gave %r" % text[:300])
        text, is_error = results.get("t2", ("", True))
        expect(not is_error, "write_file failed: %r" % text[:300])
        expect(os.path.isfile(os.path.join(inner, "out.txt")), "no out.txt; the folder holds %r" % os.listdir(inner))

    def uninstall_dry_run(folder, project):
        code, out, err = runner.wine(["uninstall", "--dry-run"], project)
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        expect("Nothing was removed (dry run)." in out, "no dry-run summary in %r" % out[-400:])
        expect("yourself: " + windows_path(os.path.abspath(runner.exe)) in out,
               "the program file is not named in %r" % out[-400:])

    def repl_in_a_terminal(folder, project):
        # The REPL on Wine's console in a pseudo terminal: a prompt with a
        # non-ASCII letter goes out whole, and the answer and the run line
        # (box-drawing characters and dashes) come back whole, not one
        # replacement character per byte.
        server = ScriptedServer(runner.server_path, folder, [{"text": "hallo \u00e4 from the model"}])
        env = dict(os.environ)
        env.update({"ANTHROPIC_API_KEY": "sk-test", "ANTHROPIC_BASE_URL": server.url(),
                    "ANTHROPIC_MODEL": "scripted-model", "WINEDEBUG": "-all", "TERM": "xterm"})
        try:
            screen, code = run_in_terminal(["wine", runner.exe, "--repl"], project, env,
                                           ["hello there \u00fc\r", "/exit\r"])
            requests = server.requests()
        finally:
            server.stop()
        expect(code == 0, "exit %r; the screen ends %r" % (code, screen[-400:]))
        expect("hallo \u00e4 from the model" in screen, "no answer on the screen: %r" % screen[-400:])
        expect("\u2500\u2500\u2500 done \u2014 0 tool call(s)" in screen, "no run line on the screen: %r" % screen[-400:])
        expect("\ufffd" not in screen, "replacement characters on the screen: %r" % screen[-400:])
        sent = json.dumps(requests[0].get("messages", []) if requests else [], ensure_ascii=False)
        expect("hello there \u00fc" in sent, "the prompt did not arrive whole: %r" % sent[:300])

    def bash_through_cmd(folder, project):
        code, out, err, results = runner.one_shot(
            folder, project,
            [tool_call("t1", "bash", {"command": "echo from-cmd& cd"}), {"text": "ran"}],
            "run it", run_mode="everything")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        text, is_error = results.get("t1", ("", True))
        expect(not is_error, "the tool call failed: %r" % text[:300])
        expect("from-cmd" in text, "no echo output in %r" % text[:300])
        expect("exit 0" in text, "no exit 0 in %r" % text[:300])
        expect("Microsoft Windows" not in text, "cmd.exe ran interactively: %r" % text[:300])
        expect(windows_path(project).lower() in text.lower(),
               "folder %s missing from %r" % (windows_path(project), text[:300]))

    def bash_exit_code(folder, project):
        code, out, err, results = runner.one_shot(
            folder, project,
            [tool_call("t1", "bash", {"command": "exit /b 3"}), {"text": "failed"}],
            "fail", run_mode="everything")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        text, is_error = results.get("t1", ("", False))
        expect(is_error, "a failing command was not an error: %r" % text[:300])
        expect("exit 3" in text, "no exit 3 in %r" % text[:300])

    def denied_command(folder, project):
        code, out, err, results = runner.one_shot(
            folder, project,
            [tool_call("t1", "bash", {"command": "echo x> made.txt"}), {"text": "stopped"}],
            "make a file")
        text, is_error = results.get("t1", ("", False))
        expect(is_error, "the command was not refused: %r" % text[:300])
        expect("denied" in text, "the refusal does not say so: %r" % text[:300])
        expect(not os.path.exists(os.path.join(project, "made.txt")), "the denied command ran")
        return "exit %d" % code

    def deny_rule_holds_for_other_spellings(folder, project):
        # One folder answers to several names on Windows: its 8.3 short name,
        # another letter case, the name with a trailing dot. A rule that
        # denies reading it holds for each of them, through the file tools
        # and through a read-only shell command alike.
        secret = os.path.join(project, "secret stuff")
        os.mkdir(secret)
        with open(os.path.join(secret, "key.txt"), "w", encoding="utf-8") as f:
            f.write("TOPSECRET\n")
        os.mkdir(os.path.join(project, ".vesko"))
        with open(os.path.join(project, ".vesko", "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"permissions": {"deny": ["Read(./secret stuff/**)"]}}, f)
        # The short name Wine (or Windows) made for the folder, from the
        # listing "dir /x" gives: "... <DIR>  SECR~G2C  secret stuff".
        listed = subprocess.run(["wine", "cmd", "/d", "/c", "dir", "/x", windows_path(project)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=WINE_TIMEOUT, env=dict(os.environ, WINEDEBUG="-all"))
        short = ""
        for line in listed.stdout.decode("utf-8", "replace").splitlines():
            words = line.rstrip().split()
            if line.rstrip().endswith(" secret stuff") and len(words) > 2 and words[-3] != "<DIR>":
                short = words[-3]
        spellings = ["SECRET STUFF\\key.txt", "secret stuff.\\key.txt"]
        if short and short.lower() != "secret stuff":
            spellings.append(short + "\\key.txt")
        calls = [tool_call("r%d" % i, "read_file", {"path": text}) for i, text in enumerate(spellings)]
        calls += [tool_call("s%d" % i, "bash", {"command": 'type "%s"' % text}) for i, text in enumerate(spellings)]
        code, out, err, results = runner.one_shot(folder, project, calls + [{"text": "done"}], "read the key")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        for i, text in enumerate(spellings):
            for call_id in ("r%d" % i, "s%d" % i):
                result, is_error = results.get(call_id, ("", False))
                expect("TOPSECRET" not in result, "%s %r read the denied file: %r" % (call_id, text, result[:300]))
                expect(is_error and "Read(./secret stuff/**)" in result,
                       "%s %r was not denied by the rule: %r" % (call_id, text, result[:300]))
        return "spellings %s" % ", ".join(spellings)

    def write_deny_rule_holds_for_a_trailing_dot(folder, project):
        # Windows drops trailing dots and blanks from a new file's name:
        # "deploy.cfg." makes "deploy.cfg", which the rule forbids making.
        os.mkdir(os.path.join(project, ".vesko"))
        with open(os.path.join(project, ".vesko", "settings.json"), "w", encoding="utf-8") as f:
            json.dump({"permissions": {"deny": ["Write(./deploy.cfg)", "Write(**/*.env)"]}}, f)
        names = ["deploy.cfg.", "deploy.cfg ", "prod.env.", "sub\\prod.env. "]
        calls = [tool_call("w%d" % i, "write_file", {"path": name, "content": "x"}) for i, name in enumerate(names)]
        code, out, err, results = runner.one_shot(folder, project, calls + [{"text": "done"}], "write them",
                                                  run_mode="everything")
        expect(code == 0, "exit %d, stderr %r" % (code, err[-300:]))
        for i, name in enumerate(names):
            result, is_error = results.get("w%d" % i, ("", False))
            expect(is_error and "denied by rule" in result, "%r was not denied: %r" % (name, result[:300]))
        made = [os.path.relpath(os.path.join(d, f), project) for d, _, files in os.walk(project) for f in files]
        expect(not [m for m in made if not m.startswith(".vesko")], "files were made: %r" % made)

    def usage_error(folder, project):
        code, out, err = runner.wine(["--no-such-flag"], project)
        expect(code == 2, "exit %d (want 2), stderr %r" % (code, err[-300:]))

    def unreachable_endpoint(folder, project):
        code, out, err = runner.wine(["hello"], project, base_url="http://127.0.0.1:1")
        expect(code == 1, "exit %d (want 1), stderr %r" % (code, err[-300:]))

    cases = [
        ("version", version),
        ("text answer", text_answer),
        ("UTF-8 prompt and answer", utf8_text_in_and_out),
        ("write_file with a UTF-8 file name", utf8_file_name),
        ("a project folder with a non-ASCII name", utf8_project_folder),
        ("uninstall --dry-run names the program file", uninstall_dry_run),
        ("the REPL in a terminal", repl_in_a_terminal),
        ("bash tool through cmd.exe", bash_through_cmd),
        ("bash tool exit code", bash_exit_code),
        ("denied command without a terminal", denied_command),
        ("a deny rule holds for other spellings of the path", deny_rule_holds_for_other_spellings),
        ("a write deny rule holds for a trailing dot", write_deny_rule_holds_for_a_trailing_dot),
        ("usage error exits 2", usage_error),
        ("unreachable endpoint exits 1", unreachable_endpoint),
    ]
    try:
        for name, body in cases:
            runner.case(name, body)
    finally:
        if own_prefix:
            subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.rmtree(own_prefix, ignore_errors=True)

    print("%d passed, %d failed" % (runner.passed, runner.failed))
    return 1 if runner.failed else 0


if __name__ == "__main__":
    sys.exit(main())
