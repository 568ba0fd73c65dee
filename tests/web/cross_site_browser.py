#!/usr/bin/python3
"""A foreign web site against the device, in headless Chromium: a page
served here (another origin on the LAN) tries to change the device by an
image, a form POST, fetch and a link, while the browser holds an
administrator's session (when sessKeys is on) or none (sessKeys off). The
device must change nothing; its own form must still save, in a browser with
JavaScript on and in one with JavaScript off.

    cross_site_browser.py BASE_URL DATA_ROOT SCREENSHOT_DIR FOREIGN_ADDRESS on|off

Prints "ok: ..." lines; exits 1 on the first failure.
"""
import http.server
import os
import sys
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

base, root, shots, foreign_address, sess_keys = sys.argv[1:6]
os.makedirs(shots, exist_ok=True)
FOREIGN_PORT = 8088

SETTING = "/network/snmp_en.html?action=set&snmpv1_community="
# Each attack asks for its own community, so a change shows which one got in.
FOREIGN_PAGE = """<!DOCTYPE html>
<html><head><title>busy</title></head><body>
<h1>Nothing to see here</h1>
<iframe name="sink" style="display:none"></iframe>
<a id="link" href="{base}{setting}bylink">a harmless link</a>
<form id="post" method="post" action="{base}/network/snmp_en.html" target="sink">
<input type="hidden" name="action" value="set">
<input type="hidden" name="snmpv1_community" value="byform">
</form>
<script>
let pending = 4;
function settled() {{ if (--pending === 0) document.title = "done"; }}
for (const path of ["{setting}byimage", "/maintenance/restart.cgi"]) {{
  const img = new Image();
  img.onload = img.onerror = settled;
  img.src = "{base}" + path;
}}
fetch("{base}/network/snmp_en.html", {{method: "POST", mode: "no-cors", credentials: "include",
  body: new URLSearchParams({{action: "set", snmpv1_community: "byfetch"}})}}).finally(settled);
const frame = document.getElementsByName("sink")[0];
frame.onload = settled;
document.getElementById("post").submit();
</script>
</body></html>
""".format(base=base, setting=SETTING)


class ForeignSite(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = FOREIGN_PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def fail(what):
    print("FAILED: " + what)
    sys.exit(1)


def check(driver, what, condition):
    if not condition:
        try:
            driver.save_screenshot(os.path.join(shots, "crosssite-failure.png"))
            print(driver.current_url)
            print(driver.page_source[:2000])
        except WebDriverException:
            pass
        fail(what)
    print("ok: " + what)


def param(key):
    try:
        with open(os.path.join(root, "etc/params.dat")) as f:
            for line in f:
                name, _, value = line.partition("=")
                if name.strip() == key:
                    return value.strip()
    except OSError:
        pass
    return ""


def eventually(condition, seconds=10):
    for _ in range(int(seconds * 20)):
        if condition():
            return True
        time.sleep(0.05)
    return False


def browser(scripts, profile):
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1100,800", "--user-data-dir=" + os.path.join(root, "tmp", profile)):
        options.add_argument(arg)
    if not scripts:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(20)
    return driver


def page_loaded(driver, page):
    path = driver.current_url.split("://", 1)[1].split("/", 1)[1]
    return path.split("?")[0].startswith(page) and driver.execute_script("return document.readyState") == "complete"


def log_in(driver):
    driver.get(base + "/index_en.html")
    driver.find_element(By.ID, "name").clear()
    driver.find_element(By.ID, "name").send_keys("Admin")
    driver.find_element(By.ID, "pwd").send_keys("adminpass")
    driver.find_element(By.ID, "save").click()
    check(driver, "the administrator is logged in", eventually(lambda: page_loaded(driver, "start")))


def own_form_saves(driver, community):
    driver.get(base + "/network/snmp_en.html")
    check(driver, "the SNMP page opens", driver.find_elements(By.ID, "snmpv1_community"))
    field = driver.find_element(By.ID, "snmpv1_community")
    field.clear()
    field.send_keys(community)
    driver.find_element(By.ID, "save").click()
    check(driver, "the device's own form saves " + community, eventually(lambda: param("snmpv1_community") == community))


site = http.server.ThreadingHTTPServer((foreign_address, FOREIGN_PORT), ForeignSite)
threading.Thread(target=site.serve_forever, daemon=True).start()
foreign = "http://%s:%d/attack.html" % (foreign_address, FOREIGN_PORT)
before = param("snmpv1_community")

driver = browser(True, "crosssite-js")
try:
    if sess_keys == "on":
        log_in(driver)
        check(driver, "the session cookie is SameSite=Strict",
              (driver.get_cookie("SessKey") or {}).get("sameSite") == "Strict")
    driver.get(foreign)
    check(driver, "the foreign page's image, form and fetch requests went out",
          eventually(lambda: driver.title == "done"))
    driver.find_element(By.ID, "link").click()
    check(driver, "the foreign page's link was followed", eventually(lambda: page_loaded(driver, "network/snmp")))
    driver.save_screenshot(os.path.join(shots, "crosssite-link-%s.png" % sess_keys))
    time.sleep(0.5)  # a change would be saved at once
    check(driver, "no foreign request changed the community (still '%s')" % before,
          param("snmpv1_community") == before)
    if sess_keys == "on":
        log_in(driver)
    own_form_saves(driver, "own-js-" + sess_keys)
finally:
    driver.quit()

driver = browser(False, "crosssite-nojs")
try:
    if sess_keys == "on":
        log_in(driver)
    own_form_saves(driver, "own-nojs-" + sess_keys)
finally:
    driver.quit()
site.shutdown()
print("passed")
