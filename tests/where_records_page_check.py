"""Opens the placement report's page from disk in headless Chromium and checks,
from the rendered page, what a learner sees: at every step each record's box
lies inside its region's box, each arrow ends at its target and starts at a
box that is shown, the step shows what the run had made by then, the
program's lines appear next to their stops, the page switches to Chinese, and
nothing was fetched from the network. A screenshot of each step is saved.

Chromium is driven through the DevTools protocol on a pair of pipes
(--remote-debugging-pipe), so no port is opened.
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile

SEE = r"""(() => {
  const rect = (e) => { const r = e.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom]; };
  const shown = (e) => !e.closest(".hidden");
  const boxes = [...document.querySelectorAll("g.box")].filter(shown).map(
      (g) => ({what: g.dataset.what, region: g.dataset.region,
               id: g.dataset.id, address: g.dataset.address, released: g.classList.contains("released"),
               rect: rect(g.querySelector("rect"))}));
  const bands = {held: rect(document.querySelector("g.held rect.band"))};
  for (const g of document.querySelectorAll("g.region")) {
    bands[g.dataset.region] = rect(g.querySelector("rect.band"));
  }
  const arrows = [...document.querySelectorAll("g.arrow")].filter(shown).map(
      (g) => { const path = g.querySelector("path");
        const end = path.getPointAtLength(path.getTotalLength());
        const at = new DOMPoint(end.x, end.y).matrixTransform(path.getScreenCTM());
        return {source: g.dataset.source, target: g.dataset.target,
                end: [at.x, at.y]}; });
  const lines = [...document.querySelectorAll("#report li")]
      .filter((li) => !li.classList.contains("hidden"))
      .map((li) => li.querySelector("code").textContent);
  return {step: document.getElementById("step-name").textContent,
          lang: document.documentElement.lang, boxes, bands, arrows, lines};
})()"""


class Chromium:
    """A headless Chromium with one page, driven over its DevTools pipe."""

    def __init__(self, folder):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if browser is None:
            raise AssertionError("chromium not found: install Debian's "
                                 "chromium package")
        to_browser, self.commands = os.pipe()
        self.answers, from_browser = os.pipe()

        def pipes_as_3_and_4():
            read_end, write_end = os.dup(to_browser), os.dup(from_browser)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        flags = ["--headless", "--remote-debugging-pipe", "--disable-gpu",
                 "--no-first-run", "--no-default-browser-check",
                 "--disable-background-networking", "--disable-sync",
                 "--disable-component-update", f"--user-data-dir={folder}"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses root
        self.process = subprocess.Popen(
            [browser, *flags, "about:blank"], pass_fds=(3, 4),
            preexec_fn=pipes_as_3_and_4, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.next_id = 0
        self.buffer = b""
        self.events = []
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget",
                                 targetId=page["targetId"],
                                 flatten=True)["sessionId"]

    def message(self):
        while b"\0" not in self.buffer:
            chunk = os.read(self.answers, 65536)
            if not chunk:
                raise AssertionError("Chromium ended")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def call(self, method, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if self.session:
            request["sessionId"] = self.session
        os.write(self.commands, json.dumps(request).encode() + b"\0")
        while True:
            answer = self.message()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def wait_for(self, event):
        while not any(e.get("method") == event for e in self.events):
            self.events.append(self.message())

    def see(self):
        return self.call("Runtime.evaluate", expression=SEE,
                         returnByValue=True)["result"]["value"]

    def key(self, key, code):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=key,
                      windowsVirtualKeyCode=code)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png",
                         captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        os.close(self.commands)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.answers)


def inside(inner, outer, slack=0.5):
    return (inner[0] >= outer[0] - slack and inner[1] >= outer[1] - slack
            and inner[2] <= outer[2] + slack and inner[3] <= outer[3] + slack)


def expected_steps(seen):
    """For each step: the boxes (by what) that must show, and the number of
    the program's lines written by then."""
    steps = []
    whats = {"storedP"}
    for number, stop in enumerate(seen["stops"]):
        growths = stop.get("growths", [])
        for count, growth in enumerate(growths):
            steps.append({"growth": count + 1,
                          "kept": growth["records_before"],
                          "lines": number})
        whats |= {p["what"] for p in stop["places"]
                  if p["what"] != "its storage"}
        steps.append({"whats": set(whats), "lines": number + 1})
    return steps


def check_page(page, seen, shots):
    """Raises AssertionError with what is wrong; saves step-N.png (and the
    last step in Chinese, step-N-zh.png) in the folder shots."""
    os.makedirs(shots, exist_ok=True)
    lines = seen["output"].splitlines()
    problems = []
    with tempfile.TemporaryDirectory() as profile:
        browser = Chromium(profile)
        try:
            browser.call("Network.enable")
            browser.call("Page.enable")
            browser.call("Emulation.setDeviceMetricsOverride", width=1280,
                         height=900, deviceScaleFactor=1, mobile=False)
            url = "file://" + os.path.abspath(page)
            browser.call("Page.navigate", url=url)
            browser.wait_for("Page.loadEventFired")
            steps = expected_steps(seen)
            for index, expected in enumerate(steps):
                if index:
                    browser.key("ArrowRight", 39)
                view = browser.see()
                where = f"step {index + 1} ({view['step']})"
                browser.screenshot(os.path.join(shots, f"step-{index + 1}.png"))
                problems += check_view(view, expected, lines, where)
            browser.key("ArrowRight", 39)  # past the last step: stays there
            if browser.see()["step"] != view["step"]:
                problems.append("the last step is not the last")
            browser.call("Runtime.evaluate", expression=(
                "document.getElementById('language').click()"))
            chinese = browser.see()
            browser.screenshot(os.path.join(shots,
                                            f"step-{len(steps)}-zh.png"))
            if chinese["lang"] != "zh-CN" or "停止点" not in chinese["step"]:
                problems.append(f"no Chinese after the switch: {chinese['step']}")
            browser.key("Home", 36)
            if not browser.see()["step"].startswith("1/"):
                problems.append("Home does not go back to the first step")
            fetched = [e["params"]["request"]["url"] for e in browser.events
                       if e.get("method") == "Network.requestWillBeSent"
                       and e["params"]["request"]["url"] != url]
            if fetched:
                problems.append(f"fetched beyond the page: {fetched}")
        finally:
            browser.close()
    if problems:
        raise AssertionError("\n".join(problems))


def check_view(view, expected, lines, where):
    problems = []
    shown = {box["id"]: box for box in view["boxes"]}
    addresses = {box.get("address") for box in view["boxes"]}
    for box in view["boxes"]:
        band = view["bands"].get(box["region"])
        if band is None or not inside(box["rect"], band):
            problems.append(f"{where}: {box['what']} lies outside its region "
                            f"{box['region']}")
    for arrow in view["arrows"]:
        target = shown.get(arrow["target"])
        if arrow["source"] not in shown:
            problems.append(f"{where}: an arrow starts at {arrow['source']}, "
                            "which is not shown")
        if target is None:
            problems.append(f"{where}: an arrow points at {arrow['target']}, "
                            "which is not shown")
        elif not inside([*arrow["end"], *arrow["end"]], target["rect"], 3):
            problems.append(f"{where}: the arrow to {target['what']} ends at "
                            f"{arrow['end']}, not at its box {target['rect']}")
    if "whats" in expected:
        whats = {box["what"] for box in view["boxes"]}
        missing = expected["whats"] - whats
        if missing:
            problems.append(f"{where}: {sorted(missing)} not shown")
        if "globalPersonSlice" not in expected["whats"] and "storage" in whats:
            problems.append(f"{where}: storage shown before the sequence grew")
    else:
        storages = [b for b in view["boxes"] if b["what"] == "storage"]
        released = [b for b in storages if b["released"]]
        if (len(storages), len(released)) != (expected["growth"],
                                               expected["growth"] - 1):
            problems.append(f"{where}: {len(storages)} storage blocks, "
                            f"{len(released)} released; expected "
                            f"{expected['growth']} and {expected['growth'] - 1}")
        for record in expected["kept"]:
            if f"{record:#x}" not in addresses:
                problems.append(f"{where}: record {record:#x} not shown")
    if view["lines"] != lines[:expected["lines"]]:
        problems.append(f"{where}: the program's lines shown are "
                        f"{view['lines']}")
    return problems
