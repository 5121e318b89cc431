#!/usr/bin/env python3
"""kivio monitor's page in headless Chromium, driven by Selenium.

A kivsimd started here on a loopback port picked by the system holds the simulated
controller; the monitor (`kivio monitor`, also on a port picked by the system) and a second
kivio process are both its clients. The page must show a unit's lamps, write an output bit
on a click (read back by the second kivio), follow an input bit set by it within a second,
show a controller taken offline, a unit disabled and a unit in error (seen by the second
kivio too), report the lost link when kivio is killed and recover when it is back, with the
values the controller kept. Screenshots of the page at 1280x800 and at phone width are
saved under --artifacts. Every wait is bounded; each process started is stopped.
"""

import argparse
import json
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

D8 = "/c1/IOSYSTEM/IOBUSES/b1/d8"
MIXED = "/c1/IOSYSTEM/IOBUSES/b2/mixed"
START_SECONDS = 30   # kivsimd, kivio and Chromium starting on a busy machine
SETTLE_SECONDS = 10  # the page following a change, on a loaded machine
LIVE_MS = 1000       # an input changed by another client, on the page


def fail(text):
    raise AssertionError(text)


def first_line(proc, what):
    """The first line a child prints, waited for at most START_SECONDS."""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    ready = sel.select(timeout=START_SECONDS)
    sel.close()
    line = proc.stdout.readline() if ready else ""
    if not line:
        fail("%s printed nothing within %d s" % (what, START_SECONDS))
    return line.strip()


def end(proc):
    """SIGTERM, as a user's Ctrl-C or a service manager stops it; killed if it lingers.
    The exit code."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=START_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = proc.wait(timeout=START_SECONDS)
    proc.stdout.close()
    return code


class Monitor:
    """One `kivio monitor` process; its first line is the page's address."""

    def __init__(self, kivio, listen, env, log):
        self.proc = subprocess.Popen([kivio, "monitor", "--listen", listen], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=log, text=True)
        try:
            self.url = first_line(self.proc, "kivio monitor")
            if not self.url.startswith("http://"):
                fail("kivio monitor printed no address first: %r" % self.url)
        except AssertionError:
            self.kill()
            raise
        self.port = int(self.url.rsplit(":", 1)[1].rstrip("/"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=START_SECONDS)
        self.proc.stdout.close()

    def stop(self):
        return end(self.proc)


class SharedController:
    """kivsimd on a loopback port picked by the system: the controller that the monitor and
    the second kivio share, as the cell software and the HMI share a real one."""

    def __init__(self, kivsimd, log):
        self.proc = subprocess.Popen([kivsimd, "--listen", "127.0.0.1:0"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=log, text=True)
        try:
            line = first_line(self.proc, "kivsimd")
            if not line.startswith("listening on "):
                fail("kivsimd printed no listening line first: %r" % line)
        except AssertionError:
            self.stop()
            raise
        self.address = line[len("listening on "):]

    def stop(self):
        return end(self.proc)


def shared_controller(env, kivsimd, log):
    """The one place the shared controller starts: kivsimd, and KIVCONTROLLER_SERVER in
    `env` naming it for every kivio started with `env`. The caller stops it."""
    server = SharedController(kivsimd, log)
    env["KIVCONTROLLER_SERVER"] = server.address
    return server


class KivioPeer:
    """The second client: another kivio process of the shared controller."""

    def __init__(self, kivio, env):
        self.kivio, self.env = kivio, env

    def _run(self, *args):
        r = subprocess.run([self.kivio, *args], env=self.env, capture_output=True, text=True,
                           timeout=START_SECONDS)
        if r.returncode != 0:
            fail("kivio %s: exit %d\n%s" % (" ".join(args), r.returncode, r.stderr))
        return [json.loads(line) for line in r.stdout.splitlines()]

    def read_outputs(self, url):
        """`kivio --json URL read outputs`: the data bytes, by byte index."""
        data = {}
        for line in self._run("--json", url, "read", "outputs"):
            if line["kind"] == "portion" and line["direction"] == "outputs":
                for b in line["bytes"]:
                    data[b["byte"]] = b["data"]
        return [data[i] for i in sorted(data)]

    def set_input(self, url, byte, bit, value):
        """`kivio URL set inputs BYTE.BIT=V`."""
        self._run("--json", url, "set", "inputs", "%d.%d=%d" % (byte, bit, value))

    def props(self, url):
        (line,) = [p for p in self._run("--json", url, "props") if p["kind"] == "props"]
        return line["logical"], line["physical"]

    def controller(self, name):
        """The controller as `kivio system export` has it now: its online state, latency."""
        r = subprocess.run([self.kivio, "system", "export"], env=self.env, capture_output=True,
                           text=True, timeout=START_SECONDS)
        if r.returncode != 0:
            fail("kivio system export: exit %d\n%s" % (r.returncode, r.stderr))
        (c,) = [c for c in json.loads(r.stdout)["controllers"] if c["name"] == name]
        return c


def chromium():
    for path in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if path and os.access(path, os.X_OK):
            return path
    fail("chromium is not installed (Debian packages chromium and chromium-driver; ./dev setup)")


def make_driver(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium()
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1280,800", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    # A driver named here is used as it is: Selenium fetches nothing.
    return webdriver.Chrome(service=Service(executable_path=driver_path), options=options)


def wait(driver, seconds, what, fn):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.02).until(lambda d: fn())
    except Exception:
        fail("not within %g s: %s" % (seconds, what))


def card(driver, url):
    return driver.find_element(By.CSS_SELECTOR, 'article.card[data-url="%s"]' % url)


def lamp(driver, url, direction, byte, bit):
    return card(driver, url).find_element(
        By.CSS_SELECTOR, '.lamp[data-dir="%s"][data-byte="%d"][data-bit="%d"]' % (direction, byte, bit))


def is_on(element):
    return "on" in element.get_attribute("class").split()


def link_state(driver):
    return driver.find_element(By.ID, "link").get_attribute("data-state")


def screenshot(driver, path, width, height, mobile):
    """The whole page at this viewport width, as tall as its content."""
    metrics = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile}
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    full = driver.execute_script("return document.documentElement.scrollHeight")
    metrics["height"] = max(height, int(full))
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    time.sleep(0.2)  # one layout and paint at the new size
    driver.save_screenshot(path)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1,
                            "mobile": mobile})


def page_errors(driver):
    return [e["message"] for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def changed_at(driver, element):
    """Arms a record of when the element's class next changes, in the page's clock (the
    machine's wall clock, as time.time()): the wait for it then costs no precision."""
    driver.execute_script(
        "const e = arguments[0]; e._changedAt = null;"
        "new MutationObserver((m, o) => { e._changedAt = Date.now(); o.disconnect(); })"
        ".observe(e, {attributes: true, attributeFilter: ['class']});", element)
    return lambda: driver.execute_script("return arguments[0]._changedAt;", element)


def run(args):
    os.makedirs(args.artifacts, exist_ok=True)
    env = dict(os.environ)
    log = open(os.path.join(args.artifacts, "kivio-monitor.log"), "w")
    server = shared_controller(env, args.kivsimd, log)
    monitor = None
    profile = tempfile.mkdtemp(prefix="kivio-monitor-chromium-")
    driver = None
    codes = {}
    try:
        monitor = Monitor(args.kivio, "127.0.0.1:0", env, log)
        peer = KivioPeer(args.kivio, env)
        driver = make_driver(profile)
        driver.get(monitor.url)
        wait(driver, START_SECONDS, "the page is live", lambda: link_state(driver) == "live")
        if not driver.find_elements(By.CSS_SELECTOR, 'article.card[data-url="%s"] .lamp' % D8):
            fail("no lamps for " + D8)
        where = driver.find_element(By.ID, "system").text
        if where != "kivsimd " + server.address:
            fail("the page says the units are on %r, not on kivsimd %s" % (where, server.address))

        # A click on an output lamp writes the bit; the other kivio reads it.
        out3 = lamp(driver, D8, "outputs", 0, 3)
        if is_on(out3):
            fail("output bit 3 of d8 starts lit")
        out3.click()
        wait(driver, SETTLE_SECONDS, "the clicked output lamp lit", lambda: is_on(out3))
        outputs = peer.read_outputs(D8)
        if not outputs or not outputs[0] & 0x08:
            fail("the other kivio reads outputs %r, bit 3 of byte 0 not set" % outputs)

        # An input set by the other kivio shows on the page within a second of the write.
        in0 = lamp(driver, D8, "inputs", 0, 0)
        was = is_on(in0)
        when = changed_at(driver, in0)
        peer.set_input(D8, 0, 0, 0 if was else 1)
        written = time.time() * 1000
        wait(driver, SETTLE_SECONDS, "the input lamp followed the other kivio",
             lambda: is_on(in0) != was)
        if when() is None:
            fail("the input lamp was replaced instead of changed")
        late = when() - written
        if late > LIVE_MS:
            fail("the input lamp changed %d ms after the other kivio's write" % late)
        print("the input lamp changed %d ms after the other kivio's write" % late)

        # A controller taken offline: the page says so, on the controller and its units,
        # and so does the shared controller to the other kivio.
        c1 = driver.find_element(By.CSS_SELECTOR, 'section.controller[data-controller="c1"]')
        c1.find_element(By.CSS_SELECTOR, 'input[data-fault="offline"]').click()
        wait(driver, SETTLE_SECONDS, "c1 shown offline",
             lambda: "offline" in c1.get_attribute("class").split()
             and "offline" in c1.find_element(By.CSS_SELECTOR, "header .state").text)
        wait(driver, SETTLE_SECONDS, "d8 shown unreachable",
             lambda: "stale" in card(driver, D8).get_attribute("class").split()
             and "offline" in card(driver, D8).find_element(By.CSS_SELECTOR, ".err").text)
        if peer.controller("c1")["online"]:
            fail("the other kivio sees c1 online while the page has taken it offline")
        c1.find_element(By.CSS_SELECTOR, 'input[data-fault="offline"]').click()
        wait(driver, SETTLE_SECONDS, "c1 back online",
             lambda: "stale" not in card(driver, D8).get_attribute("class").split()
             and "online" in c1.find_element(By.CSS_SELECTOR, "header .state").text)

        # Latency on a controller, set on the page, is the shared controller's.
        latency = Select(c1.find_element(By.CSS_SELECTOR, 'select[data-fault="latency"]'))
        for ms in (50, 0):
            latency.select_by_value(str(ms))
            wait(driver, SETTLE_SECONDS, "c1's latency %d ms for the other kivio" % ms,
                 lambda: peer.controller("c1")["latencyMs"] == ms)

        # Enable/disable and the unit-in-error switch; the other kivio sees both.
        card(driver, D8).find_element(By.CSS_SELECTOR, 'button[data-action="disable"]').click()
        wait(driver, SETTLE_SECONDS, "d8 shown disabled",
             lambda: card(driver, D8).find_element(
                 By.CSS_SELECTOR, '[data-field="logical"]').text == "disabled")
        card(driver, MIXED).find_element(By.CSS_SELECTOR, 'input[data-fault="error"]').click()
        wait(driver, SETTLE_SECONDS, "mixed shown in error",
             lambda: card(driver, MIXED).find_element(
                 By.CSS_SELECTOR, '[data-field="physical"]').text == "error")
        if peer.props(D8)[0] != "disabled" or peer.props(MIXED)[1] != "error":
            fail("the other kivio sees d8 %r and mixed %r" % (peer.props(D8), peer.props(MIXED)))

        errors = page_errors(driver)
        if errors:
            fail("the page logged errors: %r" % errors)

        # Readable at 1280x800 and at phone width (nothing wider than the screen).
        screenshot(driver, os.path.join(args.artifacts, "monitor-1280.png"), 1280, 800, False)
        screenshot(driver, os.path.join(args.artifacts, "monitor-phone.png"), 390, 844, True)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        wide = driver.execute_script("return document.documentElement.scrollWidth")
        if wide > 390:
            fail("at phone width the page is %d px wide" % wide)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # kivio killed: the page reports the lost link; back on its port, it recovers by
        # itself, with what the shared controller kept meanwhile.
        port = monitor.port
        monitor.kill()
        wait(driver, SETTLE_SECONDS, "the lost link shown",
             lambda: link_state(driver) == "lost"
             and driver.find_element(By.ID, "lost").is_displayed())
        monitor = Monitor(args.kivio, "127.0.0.1:%d" % port, env, log)
        wait(driver, SETTLE_SECONDS, "the page live again", lambda: link_state(driver) == "live"
             and not driver.find_element(By.ID, "lost").is_displayed())
        wait(driver, SETTLE_SECONDS, "d8's output bit and state kept by the controller",
             lambda: is_on(lamp(driver, D8, "outputs", 0, 3))
             and card(driver, D8).find_element(
                 By.CSS_SELECTOR, '[data-field="logical"]').text == "disabled")
    finally:
        if driver:
            driver.quit()
        if monitor:
            codes["kivio monitor"] = monitor.stop()
        codes["kivsimd"] = server.stop()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
    for what, code in codes.items():
        if code != 0:
            fail("%s ended with %d on SIGTERM" % (what, code))
    print("screenshots in", args.artifacts)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kivio", required=True, help="the kivio program")
    p.add_argument("--kivsimd", required=True, help="the kivsimd program")
    p.add_argument("--artifacts", required=True, help="folder for screenshots and the log")
    args = p.parse_args()
    try:
        run(args)
    except AssertionError as e:
        print("FAILED:", e, file=sys.stderr)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
