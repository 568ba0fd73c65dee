#!/usr/bin/python3
"""Loads the information pages of a running device in headless Chromium.

Usage: info_pages.py BASE_URL SHOT_DIR PAGE...

For each PAGE (a path with its query, e.g. /info/dir_en?/var): nothing the
page names may answer 400 or above, its console shows no error, no script
runs from an outside text (the page holds no <script> element and no image
whose address is "x"), an HTML page has a title and the document language
of its "_xx" suffix. A screenshot goes to SHOT_DIR/<path>.png. Prints
"page: PATH" per page and one line per fault; exits 1 when there was one.
"""
import os
import re
import sys
import tempfile

from selenium.common.exceptions import UnexpectedAlertPresentException

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browse_pages  # noqa: E402


def shot_name(page):
    return re.sub(r"[^A-Za-z0-9_.-]", "_", page.strip("/")) + ".png"


def check(driver, base, page):
    found = []
    try:
        browse_pages.load(driver, base + page)
        driver.execute_script("return document.readyState")
    except UnexpectedAlertPresentException as alert:
        return ["a script of an outside text ran: %s" % alert]
    found += browse_pages.failed_loads(driver) + browse_pages.console_errors(driver)
    html = driver.execute_script("return document.contentType") == "text/html"
    if not html:
        # A plain-text document cannot name an icon: the browser asks for
        # /favicon.ico by itself, which the device does not have.
        found = [f for f in found if "/favicon.ico" not in f]
    if html:
        if not driver.title:
            found.append("no title")
        wanted = re.search(r"_(en|de)(\.html)?(\?|$)", page)
        shown = driver.execute_script("return document.documentElement.lang")
        if wanted and shown != wanted.group(1):
            found.append("page language %r, not %r" % (shown, wanted.group(1)))
    if driver.execute_script("return document.querySelectorAll('body script').length"):
        found.append("a script element in the page")
    injected = driver.execute_script(
        "return Array.from(document.images).filter(i => i.getAttribute('src') === 'x').length")
    if injected:
        found.append("an image made of an outside text")
    broken = driver.execute_script(
        "return Array.from(document.images).filter(i => !i.complete || i.naturalWidth == 0).map(i => i.src)")
    found += ["image not shown: " + src for src in broken]
    height = driver.execute_script("return document.documentElement.scrollHeight") or 900
    driver.set_window_size(1280, max(900, min(int(height) + 100, 4000)))
    return found


def main():
    base, shots, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(shots, exist_ok=True)
    faults = []
    with tempfile.TemporaryDirectory() as profile:
        driver = browse_pages.browser(profile)
        try:
            for page in pages:
                print("page: " + page)
                found = check(driver, base, page)
                try:
                    driver.save_screenshot(os.path.join(shots, shot_name(page)))
                except UnexpectedAlertPresentException:
                    pass
                driver.set_window_size(1280, 900)
                faults += ["%s: %s" % (page, f) for f in found]
        finally:
            driver.quit()
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
