"""The documentation site as a reader's browser shows it: the site is
built with MkDocs and every page opened in headless Chromium (Debian's),
driven over its DevTools protocol, which reports what the page renders:
lists that fell into a paragraph, code blocks wider than the page, code
spans broken across a line, and table-of-contents entries said twice.
`./dev docs` installs Chromium and runs this test; without Chromium or
MkDocs it is skipped, saying which is missing."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BROWSERS = ("chromium", "chromium-browser", "google-chrome")

# What each page is asked, in the page: a list of findings.
PROBE = r"""
(() => {
  const found = [];
  for (const p of document.querySelectorAll("article p")) {
    const text = p.textContent;  // keeps the source's line ends, where a list that did not start shows
    if (/\n\s*(?:[-*+]|\d+\.)\s+\S/.test(text))
      found.push("a list run into a paragraph: " + text.slice(0, 80));
  }
  for (const pre of document.querySelectorAll("article pre > code")) {
    if (pre.scrollWidth > pre.clientWidth + 1) {
      const longest = pre.innerText.split("\n").reduce((a, b) => (b.length > a.length ? b : a), "");
      found.push(`a code block ${pre.scrollWidth - pre.clientWidth}px wider than the page: ${longest.slice(0, 80)}`);
    }
  }
  for (const code of document.querySelectorAll("article :not(pre) > code")) {
    if (/\w- \w/.test(code.innerText)) found.push("a code span broken at a line end: " + code.innerText);
  }
  // the page's own contents, at the right (the left column shows them again, for narrow screens)
  const toc = [...document.querySelectorAll(".md-sidebar--secondary .md-nav--secondary .md-ellipsis")]
    .map(e => e.textContent.trim());
  for (let i = 1; i < toc.length; i++)
    if (toc[i].toLowerCase() === toc[i - 1].toLowerCase()) found.push("the contents say twice: " + toc[i]);
  return JSON.stringify(found);
})()
"""


class Browser:
    """Headless Chromium on a DevTools port of 127.0.0.1, one page at a time."""

    def __init__(self, executable, width=1280, height=900):
        from websockets.sync.client import connect
        self.profile = tempfile.mkdtemp(prefix="norvane-chromium-")
        self.proc = subprocess.Popen(
            [executable, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             f"--window-size={width},{height}", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = pathlib.Path(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not (port_file.exists() and len(port_file.read_text().split()) == 2):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("Chromium did not open its DevTools port")
            time.sleep(0.1)
        port, _ = port_file.read_text().split()
        import urllib.request
        targets = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10).read())
        page = next(t for t in targets if t["type"] == "page")
        self.ws = connect(page["webSocketDebuggerUrl"], max_size=None, open_timeout=10)
        self.n = 0
        self.call("Page.enable")

    def call(self, method, **params):
        self.n += 1
        self.ws.send(json.dumps({"id": self.n, "method": method, "params": params}))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            message = json.loads(self.ws.recv(timeout=30))
            if message.get("id") == self.n:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]
            if message.get("method") == "Page.loadEventFired":
                self.loaded = True
        raise TimeoutError(method)

    def open(self, url):
        self.loaded = False
        self.call("Page.navigate", url=url)
        deadline = time.monotonic() + 30
        while not self.loaded and time.monotonic() < deadline:
            message = json.loads(self.ws.recv(timeout=30))
            self.loaded = message.get("method") == "Page.loadEventFired"

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"]["value"]

    def close(self):
        self.ws.close()
        self.proc.terminate()
        self.proc.wait(15)
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    mkdocs = shutil.which("mkdocs") or (pathlib.Path(os.sys.executable).parent / "mkdocs")
    if not pathlib.Path(mkdocs).exists():
        pytest.skip("mkdocs is not installed: pip install -r requirements-docs.txt (./dev docs does)")
    browser = next((b for b in map(shutil.which, BROWSERS) if b), None)
    if browser is None:
        pytest.skip("no Chromium: apt-get install chromium (./dev docs does)")
    pytest.importorskip("websockets")
    out = tmp_path_factory.mktemp("site")
    built = subprocess.run([str(mkdocs), "build", "--strict", "--quiet", "-d", str(out)], cwd=ROOT,
                           capture_output=True, text=True, timeout=600,
                           env={**os.environ, "NO_MKDOCS_2_WARNING": "1",
                                "PYTHONPATH": os.pathsep.join([str(ROOT / "python"), os.environ.get("PYTHONPATH", "")])})
    assert built.returncode == 0, built.stderr[-3000:]
    b = Browser(browser)
    yield out, b
    b.close()


PAGES = sorted(p.stem for p in (ROOT / "docs").glob("*.md"))


@pytest.mark.engines
@pytest.mark.parametrize("page", PAGES)
def test_each_page_renders_as_written(site, page):
    out, browser = site
    path = out / "index.html" if page == "index" else out / page / "index.html"
    browser.open(path.as_uri())
    assert browser.evaluate("document.querySelector('article') !== null")
    assert json.loads(browser.evaluate(PROBE)) == []
