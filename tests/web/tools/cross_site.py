#!/usr/bin/python3
"""Sends forms to a device from a page of another site (a data: URL) in
headless Chromium, as a foreign page could make a visitor's browser do, and
prints what the browser then shows for each.

Usage: cross_site.py TARGET...

  TARGET is METHOD|URL|NAME=VALUE,...|FILE: METHOD "get" or "post", FILE
  ("" none) a path for a file field "certfile" (the form is then sent as
  multipart/form-data).

Prints "target N: <first line of the page text>" per target. Exits 1 when
the browser failed.
"""
import html
import os
import sys
import tempfile
import time
import urllib.parse

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browse_pages  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def page_for(method, url, fields, upload):
    inputs = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(k), html.escape(v))
                     for k, v in (f.split("=", 1) for f in fields if f))
    if upload:
        inputs += '<input type="file" name="certfile">'
    enctype = ' enctype="multipart/form-data"' if upload else ""
    form = '<form id="f" method="%s" action="%s"%s>%s<button id="go">go</button></form>' % (
        method, html.escape(url), enctype, inputs)
    return "data:text/html;charset=utf-8," + urllib.parse.quote("<html><body>" + form + "</body></html>")


def main():
    with tempfile.TemporaryDirectory() as profile:
        driver = browse_pages.browser(profile)
        try:
            for n, target in enumerate(sys.argv[1:], 1):
                method, url, fields, upload = target.split("|", 3)
                browse_pages.load(driver, page_for(method, url, fields.split(","), upload))
                if upload:
                    driver.find_element(By.NAME, "certfile").send_keys(upload)
                driver.find_element(By.ID, "go").click()
                # The answer replaces the foreign page.
                for _ in range(200):
                    if not driver.current_url.startswith("data:"):
                        break
                    time.sleep(0.1)
                time.sleep(0.2)
                text = driver.find_element(By.TAG_NAME, "body").text.strip().splitlines()
                print("target %d: %s" % (n, text[0] if text else ""))
        finally:
            driver.quit()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the browser failed: say why
        print("browser failed: %r" % (error,))
        sys.exit(1)
