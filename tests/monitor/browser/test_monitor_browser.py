#!/usr/bin/env python3
"""kivio monitor's page in headless Chromium, driven by Selenium.

The page is loaded from a `kivio monitor` started here on a loopback port picked by the
system. It must show a unit's lamps, write an output bit on a click (seen by a second
client), follow an input bit set by that client within a second, show a controller taken
offline, report the lost link when kivio is killed and recover when it is back. Screenshots
of the page at 1280x800 and at phone width are saved under --artifacts.

The second client: with a shared controller server (KIVCONTROLLER_SERVER, or the one
`shared_controller` starts), it is another kivio process. Without one, every kivio process
embeds a simulated controller of its own, so the second client is this script talking to
the monitor's API, which reads the unit afresh on each GET /api/unit.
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
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

D8 = "/c1/IOSYSTEM/IOBUSES/b1/d8"
MIXED = "/c1/IOSYSTEM/IOBUSES/b2/mixed"
START_SECONDS = 30   # kivio and Chromium starting on a busy machine
SETTLE_SECONDS = 5   # the page following a change it made itself
LIVE_SECONDS = 1     # an input changed by another client, on the page


def fail(text):
    raise AssertionError(text)


class Monitor:
    """One `kivio monitor` process; its first line is the page's address."""

    def __init__(self, kivio, listen, env, log):
        self.proc = subprocess.Popen([kivio, "monitor", "--listen", listen], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=log, text=True)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        ready = sel.select(timeout=START_SECONDS)
        sel.close()
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("http://"):
            self.kill()
            fail("kivio monitor printed no address first: %r" % line)
        self.url = line.strip()
        self.port = int(self.url.rsplit(":", 1)[1].rstrip("/"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=START_SECONDS)
        self.proc.stdout.close()

    def stop(self):
        """SIGTERM, as a user's Ctrl-C or a service manager stops it; the exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=START_SECONDS)
        finally:
            self.kill()
        return code


class ApiPeer:
    """The second client without a shared controller: reads and writes through the API."""

    def __init__(self, monitor_url):
        self.base = monitor_url

    def _call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path.lstrip("/"), data=data,
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=START_SECONDS) as r:
            return json.loads(r.read())

    def read_outputs(self, url):
        unit = self._call("/api/unit?url=" + url)
        return [b["data"] for b in unit["outputs"]["bytes"]]

    def write_input(self, url, byte, bit, value):
        self._call("/api/write", {"url": url, "direction": "inputs", "byte": byte, "bit": bit,
                                  "value": value})


class KivioPeer:
    """The second client with a shared controller: another kivio process."""

    def __init__(self, kivio, env):
        self.kivio, self.env = kivio, env

    def _run(self, *args):
        r = subprocess.run([self.kivio, *args], env=self.env, capture_output=True, text=True,
                           timeout=START_SECONDS)
        if r.returncode != 0:
            fail("kivio %s: exit %d\n%s" % (" ".join(args), r.returncode, r.stderr))
        return r.stdout

    def read_outputs(self, url):
        data = []
        for line in self._run("--json", url, "read", "outputs").splitlines():
            data += [b["data"] for b in json.loads(line)["bytes"]]
        return data

    def write_input(self, url, byte, bit, value):
        self._run(url, "write", "inputs", str(byte), str(value << bit), str(1 << bit))


def shared_controller(env):
    """The address of a controller server every kivio process shares, or None.

    The one place to start a shared simulated controller server for the test (on port 0,
    stopped at the end): set env["KIVCONTROLLER_SERVER"] and return its address."""
    return env.get("KIVCONTROLLER_SERVER") or None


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


def run(args):
    os.makedirs(args.artifacts, exist_ok=True)
    env = dict(os.environ)
    shared = shared_controller(env)
    log = open(os.path.join(args.artifacts, "kivio-monitor.log"), "w")
    monitor = Monitor(args.kivio, "127.0.0.1:0", env, log)
    profile = tempfile.mkdtemp(prefix="kivio-monitor-chromium-")
    driver = None
    try:
        peer = KivioPeer(args.kivio, env) if shared else ApiPeer(monitor.url)
        print("second client:", "kivio on " + shared if shared else "the monitor's API")
        driver = make_driver(profile)
        driver.get(monitor.url)
        wait(driver, START_SECONDS, "the page is live", lambda: link_state(driver) == "live")
        if not driver.find_elements(By.CSS_SELECTOR, 'article.card[data-url="%s"] .lamp' % D8):
            fail("no lamps for " + D8)

        # A click on an output lamp writes the bit; another client reads it.
        out3 = lamp(driver, D8, "outputs", 0, 3)
        if is_on(out3):
            fail("output bit 3 of d8 starts lit")
        out3.click()
        wait(driver, SETTLE_SECONDS, "the clicked output lamp lit", lambda: is_on(out3))
        outputs = peer.read_outputs(D8)
        if not outputs[0] & 0x08:
            fail("the other client reads outputs %r, bit 3 of byte 0 not set" % outputs)

        # An input set by the other client shows on the page within a second.
        in0 = lamp(driver, D8, "inputs", 0, 0)
        was = is_on(in0)
        peer.write_input(D8, 0, 0, 0 if was else 1)
        wait(driver, LIVE_SECONDS, "the input lamp followed the other client",
             lambda: is_on(in0) != was)

        # A controller taken offline: the page says so, on the controller and its units.
        c1 = driver.find_element(By.CSS_SELECTOR, 'section.controller[data-controller="c1"]')
        c1.find_element(By.CSS_SELECTOR, 'input[data-fault="offline"]').click()
        wait(driver, SETTLE_SECONDS, "c1 shown offline",
             lambda: "offline" in c1.get_attribute("class").split()
             and "offline" in c1.find_element(By.CSS_SELECTOR, "header .state").text)
        wait(driver, SETTLE_SECONDS, "d8 shown unreachable",
             lambda: "stale" in card(driver, D8).get_attribute("class").split()
             and "offline" in card(driver, D8).find_element(By.CSS_SELECTOR, ".err").text)
        c1.find_element(By.CSS_SELECTOR, 'input[data-fault="offline"]').click()
        wait(driver, SETTLE_SECONDS, "c1 back online",
             lambda: "stale" not in card(driver, D8).get_attribute("class").split()
             and "online" in c1.find_element(By.CSS_SELECTOR, "header .state").text)

        # Enable/disable and the unit-in-error switch.
        card(driver, D8).find_element(By.CSS_SELECTOR, 'button[data-action="disable"]').click()
        wait(driver, SETTLE_SECONDS, "d8 shown disabled",
             lambda: card(driver, D8).find_element(
                 By.CSS_SELECTOR, '[data-field="logical"]').text == "disabled")
        card(driver, MIXED).find_element(By.CSS_SELECTOR, 'input[data-fault="error"]').click()
        wait(driver, SETTLE_SECONDS, "mixed shown in error",
             lambda: card(driver, MIXED).find_element(
                 By.CSS_SELECTOR, '[data-field="physical"]').text == "error")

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

        # kivio killed: the page reports the lost link; back: it recovers by itself.
        port = monitor.port
        monitor.kill()
        wait(driver, 10, "the lost link shown",
             lambda: link_state(driver) == "lost"
             and driver.find_element(By.ID, "lost").is_displayed())
        monitor = Monitor(args.kivio, "127.0.0.1:%d" % port, env, log)
        wait(driver, 10, "the page live again", lambda: link_state(driver) == "live"
             and not driver.find_element(By.ID, "lost").is_displayed())
        if not driver.find_elements(By.CSS_SELECTOR, 'article.card[data-url="%s"] .lamp' % D8):
            fail("no lamps for %s after the restart" % D8)
    finally:
        if driver:
            driver.quit()
        code = monitor.stop()
        log.close()
        shutil.rmtree(profile, ignore_errors=True)
    if code != 0:
        fail("kivio monitor ended with %d on SIGTERM" % code)
    print("screenshots in", args.artifacts)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kivio", required=True, help="the kivio program")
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
