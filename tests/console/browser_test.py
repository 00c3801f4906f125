#!/usr/bin/python3
"""The operator console in a real headless browser (Debian's chromium through chromedriver).

Starts `vellicor serve` with a loopback MCP upstream and sign-on through a certified OpenID
provider from npm (oidc-provider, with its own login and consent pages), parks a tool call for
approval through a real MCP call, then signs in through the provider in the browser, opens the
console with the operator secret in the address, approves the call in the browser and checks over
the API that the parked call then runs. Checks that a page of another site cannot replace the
console cookie through the address, that signing out works from the console's own form, and that
the four count cards of the overview stand two per row on a 600-pixel-wide window.

Usage: browser_test.py VELLICOR_BINARY OUTPUT_DIR
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import (NoSuchElementException, StaleElementReferenceException,
                                        TimeoutException)
from selenium.webdriver.support.ui import WebDriverWait

BUNDLE = """schema = 1
[vellicor]
policy_id = "pol_browser01"
version = "2025-08-01.1"
[[rule]]
id = "review-write"
kind = "mcp_tool"
pattern = "mcp/demo/write_file"
decision = "REQUIRE_APPROVAL"
reason_code = "WRITE_TOOL"
why = "Writes need an operator"
"""
ORG = "org_browser00001"
# A client secret with every character that HTTP Basic authentication must form-encode.
CLIENT_SECRET = "q8Vw+Zr3/Lk0 pT7x%YbN2uQ=="
HERE = os.path.dirname(os.path.abspath(__file__))


class Upstream(http.server.BaseHTTPRequestHandler):
    """A JSON-RPC MCP server that answers every tool call with the text "ok"."""

    calls = 0
    # The page another site serves: a link into the console with a secret of its choosing.
    attack_link = ""

    def do_GET(self):
        out = (f'<!doctype html><title>elsewhere</title>'
               f'<a id="go" href="{Upstream.attack_link}">see this</a>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        req = json.loads(body or b"{}")
        if req.get("method") == "tools/call":
            Upstream.calls += 1
        result = {"tools": []} if req.get("method") == "tools/list" else {
            "content": [{"type": "text", "text": "ok"}]}
        out = json.dumps({"jsonrpc": "2.0", "id": req.get("id", 1), "result": result}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check(cond, what):
    if not cond:
        raise AssertionError(what)


class Api:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, secret, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + secret)
        req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()


def start_provider(redirect):
    """Starts the npm OpenID provider; returns the process and its issuer, read from its
    discovery document exactly as an operator would copy it."""
    script = os.path.join(HERE, "..", "support", "oidc_provider.mjs")
    proc = subprocess.Popen(["node", script, CLIENT_SECRET, redirect], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    check(line.startswith("oidc provider on "),
          f"oidc provider did not start (run npm ci in tests/support/mcp_sdk): {line!r}")
    port = int(line.rsplit(" ", 1)[1])
    url = f"http://localhost:{port}/.well-known/openid-configuration"
    with urllib.request.urlopen(url, timeout=30) as r:
        issuer = json.loads(r.read())["issuer"]
    return proc, issuer


def start_serve(binary, workdir, port, extra_env):
    bundle = os.path.join(workdir, "bundle.toml")
    with open(bundle, "w") as f:
        f.write(BUNDLE)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELLICOR_")}
    env.update(extra_env)
    proc = subprocess.Popen(
        [binary, "serve", "-addr", f"127.0.0.1:{port}", "-bundle", bundle, "-bootstrap-org", ORG],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    secret = None
    for line in proc.stdout:
        if line.startswith("sto_"):
            secret = line.strip()
        if " api on " in line:
            break
    check(secret, "no operator secret printed")
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return proc, secret


def wait_for(driver, what, cond):
    """Waits until cond(driver) holds on the page that a click or navigation leads to."""
    try:
        WebDriverWait(driver, 30, ignored_exceptions=(
            NoSuchElementException, StaleElementReferenceException)).until(cond)
    except TimeoutException:
        raise AssertionError(f"{what}: at {driver.current_url}") from None


def heading(driver, want):
    wait_for(driver, f"heading {want!r}",
             lambda d: d.find_element(By.TAG_NAME, "h1").text == want)


def body_has(driver, text):
    wait_for(driver, f"page text {text!r}",
             lambda d: text in d.find_element(By.TAG_NAME, "body").text)


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}"):
        opts.add_argument(flag)
    return webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"),
                            options=opts)


def main():
    binary, outdir = sys.argv[1], sys.argv[2]
    workdir = tempfile.mkdtemp(prefix="vellicor-browser-")
    upstream = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    port = free_port()
    redirect = f"http://127.0.0.1:{port}/v1/sso/callback"
    provider, issuer = start_provider(redirect)
    proc = driver = None
    try:
        proc, op = start_serve(binary, workdir, port, {
            "VELLICOR_OIDC_ISSUER": issuer, "VELLICOR_ORG": ORG,
            "VELLICOR_OIDC_CLIENT_ID": "vellicor", "VELLICOR_OIDC_CLIENT_SECRET": CLIENT_SECRET,
            "VELLICOR_OIDC_REDIRECT": redirect})
        api = Api(port)
        st, _ = api.call("POST", "/v1/mcp/servers", op, {
            "name": "demo", "url": f"http://127.0.0.1:{upstream.server_port}/mcp",
            "allow_loopback": True,
            "tools": [{"name": "write_file", "risk_class": "write"}]})
        check(st == 201, f"register upstream: {st}")
        st, agent = api.call("POST", "/v1/agents", op, {"implementation": "bot"})
        check(st == 201, f"agent: {st}")
        secret = agent["secret"]
        st, sess = api.call("POST", "/v1/sessions", secret, {"environment": "dev"},
                            {"Idempotency-Key": "browser-s"})
        check(st == 201, f"session: {st}")
        st, task = api.call("POST", "/v1/tasks", secret,
                            {"session_id": sess["id"], "title": "t"}, {"Idempotency-Key": "browser-t"})
        check(st == 201, f"task: {st}")
        st, parked = api.call("POST", "/v1/mcp/call", secret, {
            "session_id": sess["id"], "task_id": task["id"], "server": "demo",
            "tool": "write_file", "args": {"path": "src/a.txt"}})
        check(st == 200 and parked.get("approval_id"), f"parked call: {st} {parked}")
        approval = parked["approval_id"]
        check(Upstream.calls == 0, "the held call ran before approval")

        driver = browser(os.path.join(workdir, "profile"))
        driver.set_window_size(1200, 900)
        base = f"http://127.0.0.1:{port}/console"

        # Sign-in through the provider's own login and consent pages lands on the console.
        driver.get(f"http://127.0.0.1:{port}/v1/sso/login")
        check(driver.current_url.startswith(issuer), f"not at the provider: {driver.current_url}")
        driver.find_element(By.NAME, "login").send_keys("ada")
        driver.find_element(By.NAME, "password").send_keys("any")
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait = WebDriverWait(driver, 30)
        wait.until(lambda d: "continue" in d.find_element(By.TAG_NAME, "button").text.lower())
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()  # consent
        wait.until(lambda d: d.current_url == base + "/")
        heading(driver, "Overview")
        cookies = {c["name"]: c for c in driver.execute_cdp_cmd("Network.getAllCookies", {})["cookies"]}
        check("vellicor_sso_login" not in cookies, "the login cookie outlived the sign-in")
        console_cookie = cookies.get("vellicor_console", {})
        check(console_cookie.get("httpOnly") and console_cookie.get("sameSite") == "Lax",
              f"console cookie: {console_cookie}")
        signed_in = console_cookie["value"]
        st, keys = api.call("GET", "/v1/tokens", op)
        names = [t["Name"] for t in keys["tokens"]]
        check(st == 200 and any(n.startswith("prin_") for n in names), f"keys: {names}")
        driver.find_element(By.LINK_TEXT, "API keys").click()
        heading(driver, "API keys")
        check("prin_" in driver.page_source, "the signed-in key is not listed")

        # The secret printed at start, opened from the address bar, replaces the cookie.
        driver.get(f"{base}/?token={op}")
        check(op not in driver.current_url, f"secret left in the address: {driver.current_url}")
        check(driver.current_url == base + "/", f"landed on {driver.current_url}")
        heading(driver, "Overview")

        driver.find_element(By.LINK_TEXT, "Approvals").click()
        heading(driver, "Approvals")
        driver.find_element(By.LINK_TEXT, approval).click()
        heading(driver, f"Approval {approval}")
        driver.find_element(By.NAME, "comment").send_keys("fine by me")
        driver.find_element(By.XPATH, "//button[text()='Approve']").click()
        heading(driver, "Recorded: approved")
        check(op not in driver.page_source and op not in driver.current_url, "secret on a page")

        st, rec = api.call("GET", f"/v1/approvals/{approval}", op)
        check(st == 200 and rec["Status"] == "approved", f"approval after the click: {rec}")
        st, ran = api.call("POST", "/v1/mcp/execute", secret, {"approval_id": approval})
        check(st == 200 and ran["result"]["outcome"] == "executed", f"execute: {st} {ran}")
        check(Upstream.calls == 1, f"upstream calls: {Upstream.calls}")

        # Another site's link into the console with a secret of its own is refused, and the
        # browser keeps the cookie it had.
        def console_cookie_value():
            for c in driver.execute_cdp_cmd("Network.getAllCookies", {})["cookies"]:
                if c["name"] == "vellicor_console":
                    return c["value"]
            return None
        before = console_cookie_value()
        check(before == op, "the address did not set the cookie")
        st, planted = api.call("POST", "/v1/tokens", op, {"name": "planted"})
        check(st == 201, f"planted key: {st}")
        Upstream.attack_link = f"{base}/?token={planted['secret']}"
        driver.get(f"http://localhost:{upstream.server_port}/elsewhere")
        driver.find_element(By.ID, "go").click()
        body_has(driver, "sign-in from another site refused")
        check(console_cookie_value() == before, "another site replaced the console cookie")
        check(signed_in != before, "sign-in and address gave the same secret")

        # The count cards: one row when wide, two per row below 800 pixels.
        driver.get(base + "/")
        cards = driver.find_elements(By.CSS_SELECTOR, ".counts .card")
        check(len(cards) == 4, f"{len(cards)} count cards")
        tops = [c.location["y"] for c in cards]
        check(len(set(tops)) == 1, f"wide window rows: {tops}")
        driver.set_window_size(600, 900)
        driver.get(base + "/")
        width = driver.execute_script("return window.innerWidth")
        check(width < 800, f"window inner width {width}")
        cards = driver.find_elements(By.CSS_SELECTOR, ".counts .card")
        pos = [(c.location["x"], c.location["y"]) for c in cards]
        check(pos[0][1] == pos[1][1] and pos[2][1] == pos[3][1] and pos[2][1] > pos[0][1],
              f"narrow window rows: {pos}")
        check(pos[0][0] == pos[2][0] and pos[1][0] == pos[3][0] and pos[1][0] > pos[0][0],
              f"narrow window columns: {pos}")
        right = max(c.location["x"] + c.size["width"] for c in cards)
        check(right <= width, f"cards overflow the window: {right} > {width}")
        os.makedirs(outdir, exist_ok=True)
        driver.save_screenshot(os.path.join(outdir, "console-overview-600.png"))

        # Signing out from the console's own form drops the cookie.
        driver.find_element(By.XPATH, "//button[text()='Sign out']").click()
        body_has(driver, "operator credential required")
        check(console_cookie_value() is None, "the cookie outlived signing out")
        print("console browser test passed")
    finally:
        if driver is not None:
            driver.quit()
        if proc is not None:
            proc.terminate()
            proc.wait(timeout=30)
        provider.terminate()
        provider.wait(timeout=30)
        upstream.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
