#!/usr/bin/python3
"""Loads an HTTPS page in headless Chromium whose NSS database (in HOME)
holds the CA certificates the caller put there, without any flag that
ignores certificate errors, and tells whether the certificate was trusted.

Usage: tls_trust.py HOME URL SHOT

Prints "title: ...", "certerror: yes|no" and "text: ..." (the page text on
one line); a screenshot goes to SHOT. Exits 1 when the browser failed.
"""
import os
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing left in the source tree


def main():
    home, url, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    # Chromium reads its certificate store from $HOME/.pki/nssdb.
    os.environ["HOME"] = home
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    with tempfile.TemporaryDirectory() as profile:
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--window-size=1280,900", "--user-data-dir=" + profile,
                    "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-proxy-server"):
            options.add_argument(arg)
        driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(30)
            driver.get(url)
            source = driver.page_source
            text = " | ".join(l.strip() for l in driver.find_element(By.TAG_NAME, "body").text.splitlines() if l.strip())
            error = "ERR_CERT" in source or "NET::ERR" in text or "Privacy error" in driver.title
            print("title: " + driver.title)
            print("certerror: " + ("yes" if error else "no"))
            print("text: " + text[:2000])
            os.makedirs(os.path.dirname(shot), exist_ok=True)
            driver.save_screenshot(shot)
        finally:
            driver.quit()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the browser failed: say why
        print("browser failed: %r" % (error,))
        sys.exit(1)
