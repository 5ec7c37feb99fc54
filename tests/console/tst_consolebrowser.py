#!/usr/bin/env python3
"""The console page in a real browser: headless Chromium driven through chromedriver.

Usage: tst_consolebrowser.py GATEWAY_BINARY SCREENSHOT_PNG

Starts the gateway on 127.0.0.1 and a port the system chooses, logs in through the page's form
to a SQLite file in a temporary folder, runs statements and reads what the page shows, downloads
the CSV, checks the browser's console for errors, writes a screenshot of the page and stops the
gateway. Exits 0 when every check passed, 1 when one failed, 77 (skipped) when no browser is
installed, except under CI=true, where that is a failure too.
"""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
# Bounds of every wait, in seconds.
START_LIMIT = 10
STOP_LIMIT = 15
WAIT_LIMIT = 10
# How long 10,000 rows may take, from the click to the drawn table and its count.
MANY_ROWS_LIMIT = 2.0

failures = []


def check(condition, what):
    if condition:
        print("PASS", what)
    else:
        print("FAIL", what)
        failures.append(what)
    return condition


def skip_or_fail(reason):
    if os.environ.get("CI") == "true":
        print("FAIL (CI=true, no skipping):", reason)
        sys.exit(1)
    print("SKIP:", reason)
    sys.exit(SKIPPED)


try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as error:
    skip_or_fail("python3-selenium is not installed (%s)" % error)

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def start_gateway(binary, folder):
    """The gateway on 127.0.0.1 and a free port; returns the process, its log file and port."""
    log_path = os.path.join(folder, "gateway.log")
    log = open(log_path, "w+b")
    process = subprocess.Popen([binary, "-port", "0", "-bind", "127.0.0.1"], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + START_LIMIT
    while time.monotonic() < deadline:
        with open(log_path, "rb") as text:
            found = re.search(rb"Listening on port (\d+)\.", text.read())
        if found:
            return process, log_path, int(found.group(1))
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    process.wait()
    with open(log_path, "rb") as text:
        sys.stdout.write(text.read().decode("utf-8", "replace"))
    print("FAIL the gateway did not start")
    sys.exit(1)


def stop_gateway(process, log_path):
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(timeout=STOP_LIMIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        status = None
    if not check(status == 0, "the gateway stops on SIGTERM with status 0 (was %s)" % status):
        with open(log_path, "rb") as text:
            sys.stdout.write(text.read().decode("utf-8", "replace"))


def open_browser(download_folder, profile_folder):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1280,1000", "--user-data-dir=" + profile_folder,
                     "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                     "--disable-background-networking", "--disable-sync",
                     "--disable-component-update", "--lang=en-US"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {
        "download.default_directory": download_folder,
        "download.prompt_for_download": False,
        "safebrowsing.enabled": False,
    })
    # The browser's console, and its network events for the requests' headers.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(WAIT_LIMIT)
    driver.set_script_timeout(WAIT_LIMIT)
    driver.execute_cdp_cmd("Page.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": download_folder})
    return driver


def wait_for(driver, condition, what):
    try:
        return WebDriverWait(driver, WAIT_LIMIT, poll_frequency=0.02).until(condition)
    except TimeoutException:
        check(False, what + " (not within %d s)" % WAIT_LIMIT)
        return None


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def run_statement(driver, sql, params="", use_keys=False):
    """Puts the statement in the box and runs it; returns when the page shows its outcome."""
    box = driver.find_element(By.ID, "sql")
    box.clear()
    box.send_keys(sql)
    params_field = driver.find_element(By.ID, "params")
    params_field.clear()
    if params:
        params_field.send_keys(params)
    if use_keys:
        box.send_keys(Keys.CONTROL, Keys.ENTER)
    else:
        driver.find_element(By.ID, "run").click()
    return wait_for(driver, lambda d: re.search(r"\d+ ms", text_of(d, "summary")),
                    "the page shows the outcome of %r" % sql)


def table_cells(driver):
    """The head's texts and the body's rows as lists of (text, class)."""
    return driver.execute_script("""
        const table = document.getElementById('result');
        const head = Array.from(table.tHead.querySelectorAll('th'), (th) => th.innerText);
        const rows = Array.from(table.tBodies[0].rows,
            (tr) => Array.from(tr.cells, (td) => [td.textContent, td.className]));
        return [head, rows];
    """)


def sent_headers(driver, sql):
    """The headers of the page's /runquery requests for the statement, from the network log."""
    found = []
    for entry in driver.get_log("performance"):
        event = json.loads(entry["message"])["message"]
        if event.get("method") != "Network.requestWillBeSent":
            continue
        request = event["params"]["request"]
        if not request["url"].endswith("/runquery"):
            continue
        try:
            message = json.loads(request.get("postData", ""))
        except ValueError:
            continue
        if message.get("queryString") == sql:
            found.append({name.lower(): value for name, value in request["headers"].items()})
    return found


def wait_for_file(folder, name):
    path = os.path.join(folder, name)
    deadline = time.monotonic() + WAIT_LIMIT
    while time.monotonic() < deadline:
        # Chromium writes into a .crdownload file and renames it when done.
        if os.path.exists(path):
            with open(path, "rb") as data:
                return data.read()
        time.sleep(0.05)
    return None


def run_checks(driver, port, database, download_folder, screenshot):
    base = "http://127.0.0.1:%d" % port
    # The answers the test asks for that the browser logs as failed loads; any other error in
    # its console fails the test.
    expected_failures = []

    driver.get(base + "/")
    check(driver.title == "Database gateway console", "the page loads (title %r)" % driver.title)
    wait_for(driver, lambda d: text_of(d, "health") == "Not logged in.",
             "the health line says not logged in before the login")
    expected_failures.append("/health - Failed to load resource: the server responded with a "
                             "status of 503")

    # A statement before the login: the gateway's own 401, which asks for no token.
    run_statement(driver, "SELECT 1")
    expected_failures.append("/runquery - Failed to load resource: the server responded with a "
                             "status of 401")
    check(text_of(driver, "error-message") == "HTTP 401: Db Not Logged In",
          "a statement before the login shows the gateway's answer (%r)"
          % text_of(driver, "error-message"))
    check(not driver.find_element(By.ID, "token-form").is_displayed(),
          "the token field stays hidden for a statement before the login")

    # Log in through the form.
    Select(driver.find_element(By.ID, "dbType")).select_by_visible_text("SQLite")
    driver.find_element(By.ID, "dbName").send_keys(database)
    driver.find_element(By.ID, "login-button").click()
    wait_for(driver, lambda d: text_of(d, "login-status") == "Logged in.",
             "the login form logs in")
    wait_for(driver, lambda d: text_of(d, "health") == "Logged in; the database answers.",
             "the health line says logged in and connected after the login")
    check(not driver.find_element(By.ID, "token-form").is_displayed(),
          "the token field stays hidden when no token is asked for")

    # A statement without a result set, run with Ctrl+Enter; rows inserted with parameters.
    run_statement(driver, "CREATE TABLE item (id INTEGER, name TEXT, note TEXT, price REAL)",
                  use_keys=True)
    check(text_of(driver, "summary").startswith("0 rows"), "CREATE TABLE runs with Ctrl+Enter")
    inserts = [
        '[1, "<b>bold</b>", null, 2.5]',
        '[2, "a,\\"b\\"\\r\\nc", "plain", 10]',
        '[3, "gr\\u00fc\\u00dfe", "", null]',
        '[4, "teapot", "with lid", 24.9]',
    ]
    for params in inserts:
        run_statement(driver, "INSERT INTO item VALUES (?, ?, ?, ?)", params)
    check(not driver.find_element(By.ID, "error").is_displayed(),
          "the INSERTs with parameters ran without an error")

    # The rows as a table: names and types in the head, values as text, NULL in its own style.
    run_statement(driver, "SELECT id, name, note, price FROM item ORDER BY id")
    head, rows = table_cells(driver)
    check(head == ["id\nINTEGER", "name\nTEXT", "note\nTEXT", "price\nREAL"],
          "the head row holds the column names and types (%r)" % head)
    check(len(rows) == 4, "four rows drawn (%d)" % len(rows))
    if len(rows) == 4:
        check([text for text, _ in rows[0]] == ["1", "<b>bold</b>", "NULL", "2.5"],
              "the first row's cells (%r)" % rows[0])
        check(rows[0][2][1] == "null" and rows[0][1][1] == "",
              "NULL has its own class, and only NULL (%r)" % rows[0])
        check(rows[1][1][0] == 'a,"b"\r\nc', "quotes, a comma and a line break as text")
        check(rows[2][1][0] == "gr\u00fc\u00dfe", "UTF-8 text")
        check(rows[2][2] == ["", ""] and rows[2][3] == ["NULL", "null"],
              "an empty text is not NULL, a NULL number is (%r)" % rows[2])
    check(len(driver.find_elements(By.CSS_SELECTOR, "#result b")) == 0,
          "text holding <b> makes no element")
    check(text_of(driver, "summary").startswith("4 rows in "),
          "the row count and time (%r)" % text_of(driver, "summary"))

    # The whole result as CSV and as JSON, built in the page.
    driver.find_element(By.ID, "download-csv").click()
    csv = wait_for_file(download_folder, "result.csv")
    expected_csv = ("id,name,note,price\r\n"
                    "1,<b>bold</b>,,2.5\r\n"
                    '2,"a,""b""\r\nc",plain,10\r\n'
                    "3,gr\u00fc\u00dfe,,\r\n"
                    "4,teapot,with lid,24.9\r\n").encode("utf-8")
    check(csv == expected_csv, "the CSV download's bytes (%r)" % csv)
    driver.find_element(By.ID, "download-json").click()
    answer = wait_for_file(download_folder, "result.json")
    try:
        parsed = json.loads(answer) if answer is not None else None
    except ValueError:
        parsed = None
    check(parsed is not None and parsed.get("Query") == "SELECT id, name, note, price FROM "
          "item ORDER BY id" and len(parsed.get("Response", [])) == 4
          and parsed["Response"][0]["2"] is None,
          "the JSON download is the whole answer (%r)" % answer)

    driver.save_screenshot(screenshot)
    check(os.path.getsize(screenshot) > 10000, "the screenshot is written to %s" % screenshot)

    # An error: its message and the database's code.
    run_statement(driver, "SELECT * FROM nowhere")
    expected_failures.append("/runquery - Failed to load resource: the server responded with a "
                             "status of 400")
    check(driver.find_element(By.ID, "error").is_displayed()
          and text_of(driver, "error-message") == "Query Failed"
          and text_of(driver, "error-code") == "1",
          "an error shows its message and X-Db-Error-Code (%r)" % text_of(driver, "error"))
    check(len(table_cells(driver)[1]) == 0, "no rows are left from the statement before")

    # 10,000 rows: the first 1,000 drawn and all counted, within the bound.
    many = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
            "SELECT i, 'row ' || i FROM n")
    box = driver.find_element(By.ID, "sql")
    box.clear()
    box.send_keys(many)
    driver.find_element(By.ID, "params").clear()
    started = time.monotonic()
    driver.find_element(By.ID, "run").click()
    wait_for(driver, lambda d: text_of(d, "summary").startswith("10,000 rows"),
             "10,000 rows counted")
    elapsed = time.monotonic() - started
    check(elapsed < MANY_ROWS_LIMIT, "10,000 rows shown in %.2f s (at most %.1f s)"
          % (elapsed, MANY_ROWS_LIMIT))
    _, rows = table_cells(driver)
    check(len(rows) == 1000 and rows[0][1][0] == "row 1" and rows[-1][0][0] == "1000",
          "the first 1,000 rows drawn (%d)" % len(rows))

    # The history: the newest first, one click puts a statement back in the box.
    entries = driver.find_elements(By.CSS_SELECTOR, "#history .history-entry")
    texts = [entry.text for entry in entries]
    check(texts[:3] == [many, "SELECT * FROM nowhere",
                        "SELECT id, name, note, price FROM item ORDER BY id"]
          and texts.count("INSERT INTO item VALUES (?, ?, ?, ?)") == 1,
          "the history holds each statement once, the newest first (%r)" % texts[:4])
    entries[2].click()
    check(driver.find_element(By.ID, "sql").get_property("value")
          == "SELECT id, name, note, price FROM item ORDER BY id",
          "a click on a history entry puts it back in the box")
    driver.refresh()
    wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#history .history-entry"))
             == len(texts), "the history is still there after a reload")

    # A token, once set, goes with every request; forgotten, with none. Only the page's tab
    # keeps it.
    driver.get_log("performance")
    driver.execute_script("sessionStorage.setItem('dbgateway.console.token', 'tok-123');")
    driver.refresh()
    wait_for(driver, lambda d: d.find_element(By.ID, "token-form").is_displayed(),
             "the token field shows while a token is set")
    run_statement(driver, "SELECT 'with token'")
    sent = sent_headers(driver, "SELECT 'with token'")
    check(len(sent) == 1 and sent[0].get("authorization") == "Bearer tok-123"
          and sent[0].get("content-type") == "application/json",
          "the token goes as Authorization: Bearer (%r)" % sent)
    driver.find_element(By.ID, "token-clear").click()
    run_statement(driver, "SELECT 'without token'")
    sent = sent_headers(driver, "SELECT 'without token'")
    check(len(sent) == 1 and "authorization" not in sent[0],
          "a forgotten token is not sent (%r)" % sent)
    check(driver.execute_script("return localStorage.length") == 1,
          "localStorage holds the history and nothing else")

    # Nothing blocked or thrown: the browser's console holds no error but the failed answers
    # asked for above.
    unexpected = []
    for entry in driver.get_log("browser"):
        if entry["level"] != "SEVERE":
            continue
        message = entry["message"]
        if any(message.startswith(base + failure) for failure in expected_failures):
            continue
        unexpected.append(message)
    check(not unexpected, "no error in the browser's console (%r)" % unexpected)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, screenshot = sys.argv[1], os.path.abspath(sys.argv[2])
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        skip_or_fail("chromium and chromium-driver are not installed")

    with tempfile.TemporaryDirectory(prefix="console-test-") as folder:
        downloads = os.path.join(folder, "downloads")
        profile = os.path.join(folder, "profile")
        os.mkdir(downloads)
        os.mkdir(profile)
        process, log_path, port = start_gateway(binary, folder)
        driver = None
        try:
            driver = open_browser(downloads, profile)
            run_checks(driver, port, os.path.join(folder, "console.db"), downloads, screenshot)
        except Exception as error:  # a failed step ends the checks, not the clean-up
            check(False, "the checks ran to their end (%s: %s)" % (type(error).__name__, error))
        finally:
            if driver is not None:
                driver.quit()
            stop_gateway(process, log_path)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("All checks passed.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
