#!/usr/bin/python3
"""The web client in a real browser against the real server: two headless
Chromium sessions and one TCP client chat in a room, one browser user
moderates the other, a private message crosses from browser to TCP and back,
a registered login works, and a lost server shows the reconnect notice. Over
HTTPS, a browser that trusts the test CA (and nothing looser) loads the page
and chats over WSS.
Screenshots at desktop and phone width land in the --out folder.

Runs under /usr/bin/python3 (Debian's selenium) with chromium-driver."""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_port import free_port
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
WAIT = 10  # seconds for anything the page should show

MSG_JOIN, MSG_ROOM_TEXT, MSG_PERSONAL, MSG_HELLO, MSG_ROOM_EVENT, MSG_DISCONNECT = 0, 3, 5, 8, 14, 15
MSG_PRIVATE, MSG_LOGIN = 24, 26
EVT_ROOM_TEXT, EVT_MUTE, EVT_RIGHTS = 1, 8, 11


CERTIFICATE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                  "make_test_certificates.sh")


class Server:
    """The built koru3srv in a temporary folder of its own, on free loopback ports;
    with tls, the web listener serves HTTPS and WSS with the test certificates."""

    def __init__(self, bin_dir, tls=False, sections="", web_keys="", operator=None):
        self.dir = tempfile.mkdtemp(prefix="koru-web-")
        shutil.copy(os.path.join(bin_dir, "koru3srv"), self.dir)
        self.port, self.web_port = free_port(), free_port()
        self.tls = tls
        web_tls = ""
        if tls:
            subprocess.run(["bash", CERTIFICATE_SCRIPT, self.dir], check=True, timeout=60)
            web_tls = "TLS=1\r\n[TLS]\r\nCertificate=server.pem\r\nKey=server.key\r\n"
        with open(os.path.join(self.dir, "koru3srv.ini"), "wb") as ini:
            ini.write(("[General]\r\nChatname=Test Chat\r\nPort=%d\r\nBindTo=127.0.0.1\r\n%s"
                       "[Web]\r\nPort=%d\r\nBindTo=127.0.0.1\r\n%s%s"
                       % (self.port, sections, self.web_port, web_keys, web_tls)).encode())
        if operator:
            with open(os.path.join(self.dir, "koru3srv.udb"), "wb") as users:
                users.write(operator_record(*operator))
        with open(os.path.join(self.dir, "welcome.txt"), "wb") as welcome:
            welcome.write(b"Be kind.\r\n")
        self.process = None

    @property
    def url(self):
        return "%s://127.0.0.1:%d/" % ("https" if self.tls else "http", self.web_port)

    def start(self):
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        self.process = subprocess.Popen([os.path.join(self.dir, "koru3srv")], cwd=self.dir, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        output = b""
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            output += line
            if b"Chatserver is running" in line:
                return
            if not line and self.process.poll() is not None:
                break
        raise RuntimeError("server did not start: %r" % output)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        if self.process:
            self.process.stdout.close()
        self.process = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        for name in os.listdir(self.dir):
            if name.startswith("KORU 3-Server Logfile - "):
                with open(os.path.join(self.dir, name), "rb") as log:
                    return log.read().decode("cp1252")
        return ""


def operator_record(nickname, digest):
    """One record of koru3srv.udb: a registered server operator."""
    record = bytearray(466)
    record[0] = len(nickname)
    record[1:1 + len(nickname)] = nickname.encode("cp1252")
    struct.pack_into("<i", record, 21, digest)
    struct.pack_into("<d", record, 448, 45000.5)
    record[464] = 1  # enabled
    record[465] = 1  # server operator
    return bytes(record)


class TcpClient:
    """A terminal client's side of the protocol, over TCP."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""

    def send(self, code, sub, *fields):
        self.sock.sendall(self.request(code, sub, *fields))

    @staticmethod
    def request(code, sub, *fields):
        return bytes([code, sub]) + b"\x01".join(f.encode("cp1252") for f in fields) + b"\x1f"

    def login(self, nickname, digest=""):
        self.assert_hello()
        self.send(MSG_LOGIN, 0, nickname, digest)
        reply = self.wait_for(MSG_LOGIN)
        assert reply[2] == 0, reply

    def assert_hello(self):
        message = self.receive()
        assert message[0] == MSG_HELLO, message

    def receive(self):
        while b"\x1f" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\x1f")
        return message[0], message[1], message[2], message[3:].decode("cp1252")

    def wait_for(self, code, sub=None, text_part=None):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            m = self.receive()
            if m[0] == code and (sub is None or m[1] == sub) and (text_part is None or text_part in m[3]):
                return m
        raise TimeoutError("no message %d/%s %r" % (code, sub, text_part))

    def close(self):
        self.sock.close()


def trusting_home(ca_file):
    """A home folder whose NSS database trusts the CA for servers: the
    certificate store Chromium on Linux reads, so the browser checks the
    server's certificate as it would any other."""
    home = tempfile.mkdtemp(prefix="koru-home-")
    database = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    subprocess.run(["certutil", "-d", database, "-N", "--empty-password"], check=True, timeout=30)
    subprocess.run(["certutil", "-d", database, "-A", "-t", "C,,", "-n", "KORU test CA", "-i", ca_file],
                   check=True, timeout=30)
    return home


def browser(width, height, profile_dir, home=None):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--user-data-dir=" + profile_dir,
                     "--window-size=%d,%d" % (width, height)):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    env = dict(os.environ, HOME=home) if home else None
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)


class Page:
    """One browser session on the chat page."""

    def __init__(self, url, width=1280, height=860, home=None):
        self.profile_dir = tempfile.mkdtemp(prefix="koru-chromium-")
        self.driver = browser(width, height, self.profile_dir, home)
        self.driver.get(url)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def wait(self, condition, what):
        try:
            return WebDriverWait(self.driver, WAIT).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError("page never showed: %s" % what)

    def text_of(self, css):
        # textContent: a side panel folded away at phone width still counts.
        return " ".join(e.get_attribute("textContent") for e in self.driver.find_elements(By.CSS_SELECTOR, css))

    def wait_text(self, css, text):
        return self.wait(lambda: text in self.text_of(css), "%r in %s (has %r)" % (text, css, self.text_of(css)))

    def login(self, nickname, password="", connected=True):
        if connected:
            self.wait(lambda: "Connected" in self.text_of("#status"), "connected")
        name = self.find("#login-name")
        name.clear()
        name.send_keys(nickname)
        field = self.find("#login-password")
        field.clear()
        field.send_keys(password)
        field.send_keys(Keys.ENTER)

    def type_line(self, text):
        box = self.find("#say-text")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def click_button(self, css, label):
        # The lists are drawn anew when they change: a button found a moment
        # ago may be gone, and its successor is looked up again.
        for _ in range(5):
            try:
                for button in self.driver.find_elements(By.CSS_SELECTOR, css):
                    if label in button.get_attribute("textContent") and button.is_displayed():
                        button.click()
                        return
                break
            except StaleElementReferenceException:
                time.sleep(0.1)
        raise AssertionError("no button %r among %s" % (label, css))

    def member_menu(self, nickname):
        self.wait(lambda: any(e.text == nickname for e in self.driver.find_elements(By.CSS_SELECTOR, "#member-list .member-name")),
                  "member " + nickname)
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#member-list button.member"):
            if button.find_element(By.CSS_SELECTOR, ".member-name").text == nickname:
                button.click()
                return
        raise AssertionError("no member " + nickname)

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def last_line(self):
        return self.script("const l = document.querySelector('#lines > .line:last-child'); return l ? l.textContent : '';")

    def dark(self, on=True):
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark" if on else "light"}]})

    def errors_in_console(self):
        return [e["message"] for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE" and "koru" not in e["message"].lower()]

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile_dir, ignore_errors=True)


class BrowserChat(unittest.TestCase):
    def setUp(self):
        self.server = Server(ARGS.bin)
        self.server.start()
        self.pages = []
        self.tcp = None

    def tearDown(self):
        for page in self.pages:
            page.quit()
        if self.tcp:
            self.tcp.close()
        self.server.remove()

    def page(self, **size):
        page = Page(self.server.url, **size)
        self.pages.append(page)
        return page

    def test_two_browsers_and_a_terminal_client_chat_and_moderate(self):
        ann = self.page()
        ann.wait_text("#welcome", "Be kind.")
        ann.wait_text("#chat-name", "Test Chat")
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        ann.find("#join-name").send_keys("Lobby" + Keys.ENTER)
        ann.wait_text("#pane-title", "Lobby")
        ann.wait_text("#member-list", "ann")

        self.tcp = TcpClient(self.server.port)
        self.assertEqual(self.tcp.receive()[0], MSG_HELLO)
        self.tcp.send(MSG_LOGIN, 0, "tina", "")
        self.tcp.wait_for(MSG_LOGIN)
        self.tcp.send(MSG_JOIN, 0, "Lobby")
        self.tcp.wait_for(MSG_JOIN)

        bob = self.page()
        bob.login("bob")
        bob.wait_text("#room-list", "Lobby")
        bob.click_button("#room-list button", "Lobby")
        bob.wait_text("#member-list", "tina")
        ann.wait_text("#lines", "bob entered")

        # Talk: browser to browser and TCP, TCP to both browsers.
        ann.type_line("hello from ann")
        bob.wait_text("#lines", "hello from ann")
        self.tcp.wait_for(MSG_ROOM_EVENT, EVT_ROOM_TEXT, "hello from ann")
        self.tcp.send(MSG_ROOM_TEXT, 0, "Lobby", "hi bob, from tina")
        ann.wait_text("#lines", "hi bob, from tina")
        bob.wait_text("#lines .line.mention", "hi bob, from tina")  # the own nickname is marked

        # A character the code page can't carry is refused before sending.
        bob.type_line("snow \u2603")
        bob.wait_text("#say-error", "can't be carried")
        bob.find("#say-text").clear()

        # The owner moderates: mute bob, who is then refused; make him an operator.
        ann.member_menu("bob")
        ann.click_button("#member-actions button", "Mute")
        ann.wait_text("#member-list", "muted")
        self.tcp.wait_for(MSG_ROOM_EVENT, EVT_MUTE, "bob")
        bob.type_line("can anyone hear me")
        bob.wait_text("#lines .line.error", "You are muted in Lobby.")
        ann.member_menu("bob")
        ann.click_button("#member-actions button", "Make operator")
        bob.wait_text("#lines", "ann made bob an operator.")
        self.tcp.wait_for(MSG_ROOM_EVENT, EVT_RIGHTS, "bob")
        self.assertIn("@", bob.text_of("#member-list"))
        ann.wait_text("#member-list", "muted")
        ann.driver.save_screenshot(os.path.join(ARGS.out, "web-desktop.png"))

        # A private message from a browser to the terminal client and back.
        bob.type_line("/msg tina psst, tina")
        notice = self.tcp.wait_for(MSG_PERSONAL, 0)
        # A guest gets a colour of the palette, not the server's black.
        self.assertRegex(notice[3], "^\x00bob\x01[0-9A-F]{6}\x01psst, tina$")
        self.assertNotIn("000000", notice[3])
        self.tcp.send(MSG_PRIVATE, 0, "bob", "psst back")
        bob.wait_text("#pane-list .unread", "1")
        bob.click_button("#pane-list button", "tina")
        bob.wait_text("#lines", "psst back")

        phone = self.page(width=390, height=844)
        phone.login("phoebe")
        phone.wait_text("#room-list", "Lobby")
        phone.find("#show-rooms").click()
        phone.click_button("#room-list button", "Lobby")
        phone.wait_text("#lines", "You are in Lobby")
        ann.type_line("welcome, phoebe")
        phone.wait_text("#lines", "welcome, phoebe")
        phone.driver.save_screenshot(os.path.join(ARGS.out, "web-phone.png"))
        phone.find("#show-members").click()
        phone.wait_text("#member-list", "tina")
        phone.driver.save_screenshot(os.path.join(ARGS.out, "web-phone-members.png"))
        for page in self.pages:
            self.assertEqual(page.errors_in_console(), [])

    def test_registered_login_and_reconnect_after_a_lost_server(self):
        ann = self.page()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        ann.find("#account-button").click()
        ann.find("#reg-password").send_keys("s3cret")
        ann.find("#reg-submit").click()
        ann.wait_text("#account-note", "Nickname registered.")
        ann.wait_text("#my-name", "(registered)")
        ann.find("#account-dialog button[value=cancel]").click()

        # A fresh page: the wrong password is refused in words, the right one logs in.
        ann.driver.refresh()
        ann.login("ann", "wrong")
        ann.wait_text("#login-error", "wrong password")
        ann.login("ann", "s3cret")
        ann.wait_text("#my-name", "ann (registered)")
        ann.find("#join-name").send_keys("Den" + Keys.ENTER)
        ann.wait_text("#pane-title", "Den")

        # The server goes away: the page says so and tries again; once the
        # server is back it logs in again and returns to its room.
        self.server.stop()
        ann.wait_text("#lines", "Connection to the server lost")
        ann.wait_text("#status", "Not connected")
        self.server.start()
        ann.wait(lambda: "Not connected" not in ann.text_of("#status"), "reconnected")
        ann.wait_text("#lines", "You are in Den")
        ann.wait_text("#my-name", "ann (registered)")


MSG_KICK_USER = 22


class BrowserSecondRound(unittest.TestCase):
    """The second round of cases: speed at any history, reconnects that respect
    the server, the kept digest, commands, room settings, links, history over
    a reload, and the Origin check."""

    def setUp(self):
        self.server = None
        self.pages = []
        self.clients = []

    def start(self, **options):
        self.server = Server(ARGS.bin, **options)
        self.server.start()

    def tearDown(self):
        for page in self.pages:
            page.quit()
        for client in self.clients:
            client.close()
        if self.server:
            self.server.remove()

    def page(self, **size):
        page = Page(self.server.url, **size)
        self.pages.append(page)
        return page

    def tcp(self, nickname, digest=""):
        client = TcpClient(self.server.port)
        self.clients.append(client)
        client.login(nickname, digest)
        return client

    def enter(self, page, room):
        page.find("#join-name").send_keys(room + Keys.ENTER)
        page.wait_text("#pane-title", room)

    def ann_with(self, nickname, room):
        """ann in a browser and a terminal client, both in the room."""
        ann = self.page()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        self.enter(ann, room)
        other = self.tcp(nickname)
        other.send(MSG_JOIN, 0, room)
        other.wait_for(MSG_JOIN)
        return ann, other

    def test_a_burst_into_a_long_pane_is_shown_fast_and_one_more_line_is_cheap(self):
        self.start(sections="[Limits]\r\nPacing=0\r\n")
        ann, tina = self.ann_with("tina", "Burst")
        tina.sock.sendall(b"".join(TcpClient.request(MSG_ROOM_TEXT, 0, "Burst", "before %d" % i) for i in range(2000)))
        WebDriverWait(ann.driver, 60).until(lambda d: "before 1999" in ann.last_line())
        self.assertGreaterEqual(ann.script("return koru.model.pane(koru.model.current).lines.length"), 2000)

        # One more line into the pane of 2,000: its script time, as the page
        # measures it (the median of five, one at a time: a garbage collection
        # or a busy machine may stretch any single one).
        time.sleep(0.5)
        costs = []
        for i in range(5):
            ann.script("koru.stats.reset()")
            tina.send(MSG_ROOM_TEXT, 0, "Burst", "one more line %d" % i)
            ann.wait(lambda: ("one more line %d" % i) in ann.last_line(), "one more line")
            time.sleep(0.3)
            costs.append(ann.script("return koru.stats.scriptMs"))
        one = sorted(costs)[2]
        print("one line into a pane of 2,000: %.2f ms of script (median of %s; %d lines in the page)"
              % (one, ", ".join("%.1f" % c for c in costs),
                 ann.script("return document.querySelectorAll('#lines > .line').length")), file=sys.stderr)
        # The figure is printed for the record; the bound is ten times the
        # target, which a busy machine stays under and a pane rebuilt on every
        # line (hundreds of ms at this size) does not.
        self.assertLess(one, 50.0)

        # 10,000 lines in one burst: shown within 2 s of the first one's arrival.
        ann.script("koru.stats.reset()")
        tina.sock.sendall(b"".join(TcpClient.request(MSG_ROOM_TEXT, 0, "Burst", "burst %d" % i) for i in range(10000)))
        WebDriverWait(ann.driver, 60).until(lambda d: "burst 9999" in ann.last_line())
        s = ann.script("return {first: koru.stats.firstMessageAt, end: koru.stats.lastFlushEnd, "
                       "script: koru.stats.scriptMs, most: koru.stats.maxFlushMs, messages: koru.stats.messages}")
        shown = s["end"] - s["first"]
        print("10,000 lines into a pane of 2,000: shown after %.0f ms, %.0f ms of script, longest frame %.1f ms"
              % (shown, s["script"], s["most"]), file=sys.stderr)
        self.assertGreaterEqual(s["messages"], 10000)
        self.assertLess(shown, 20000)  # ten times the target, as above
        # The page holds a window of the newest lines; the older ones come on request.
        in_page = ann.script("return document.querySelectorAll('#lines > .line').length")
        self.assertLessEqual(in_page, 520)
        ann.wait_text("#lines .older", "Show older lines")
        ann.find("#lines .older button").click()
        self.assertGreater(ann.script("return document.querySelectorAll('#lines > .line').length"), in_page)
        self.assertEqual(ann.errors_in_console(), [])

    def test_put_out_by_a_server_operator_the_page_says_why_and_does_not_retry(self):
        self.start(operator=("boss", -937220471))
        ann = self.page()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        boss = self.tcp("boss", "-937220471")
        boss.send(MSG_KICK_USER, 0, "ann", "1")
        ann.wait_text("#login-reason", "disconnected by a server operator (boss)")
        self.assertTrue(ann.find("#login").is_displayed())
        ann.wait_text("#status", "Not connected")
        arrivals = self.server.log_text().count("Incoming user connection")
        time.sleep(4)
        self.assertEqual(self.server.log_text().count("Incoming user connection"), arrivals, "no retry after a kick")

        # Logging in again asks once; the ban refuses it and the page waits again.
        ann.login("ann", connected=False)
        ann.wait_text("#login-reason", "your address is banned from this server for a while")
        arrivals += 1
        time.sleep(4)
        self.assertEqual(self.server.log_text().count("Incoming user connection"), arrivals, "no retry after a ban")
        self.assertEqual(self.server.log_text().count("address banned from the server"), 1)

    def test_a_lost_server_is_retried_with_one_line_and_the_registration_digest(self):
        self.start()
        ann = self.page()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        ann.find("#account-button").click()
        ann.find("#reg-password").send_keys("s3cret")
        ann.find("#reg-submit").click()
        ann.wait_text("#account-note", "Nickname registered.")
        ann.find("#account-dialog button[value=cancel]").click()
        self.enter(ann, "Den")
        # A restart: the page logs in with the digest of the registration it made.
        self.server.stop()
        ann.wait_text("#lines", "Connection to the server lost")
        time.sleep(4)  # several retries fail meanwhile
        self.server.start()
        ann.wait(lambda: "Not connected" not in ann.text_of("#status"), "reconnected")
        ann.wait_text("#my-name", "ann (registered)")
        ann.wait_text("#lines", "You are in Den")
        self.assertNotIn("wrong password", ann.text_of("#lines") + ann.text_of("#pane-list"))
        self.assertEqual(ann.text_of("#lines").count("Connection to the server lost"), 1)

    def test_commands_settings_links_and_history_over_a_reload(self):
        self.start()
        ann, bob = self.ann_with("bob", "Lobby")
        ann.wait_text("#member-list", "bob")

        # /op makes bob an operator, as in koruchat; /me is an action line.
        ann.type_line("/op bob")
        bob.wait_for(MSG_ROOM_EVENT, EVT_RIGHTS, "bob")
        ann.wait_text("#lines", "ann made bob an operator.")
        ann.type_line("/me waves")
        bob.wait_for(MSG_ROOM_EVENT, EVT_ROOM_TEXT, "* ann waves")
        ann.wait(lambda: ann.last_line().endswith("* ann waves"), "the action line")
        self.assertNotIn("ann * ann", ann.last_line())

        # Up brings back the last line typed.
        ann.find("#say-text").send_keys(Keys.ARROW_UP)
        self.assertEqual(ann.find("#say-text").get_attribute("value"), "/me waves")
        ann.find("#say-text").clear()

        # Several lines pasted at once: one question, then one message each.
        ann.script("const dt = new DataTransfer(); dt.setData('text/plain', 'first pasted\\nsecond pasted');"
                   "document.getElementById('say-text').dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        ann.wait(lambda: ann.find("#confirm-dialog").is_displayed(), "the paste question")
        self.assertIn("2 lines", ann.text_of("#confirm-text"))
        ann.find("#confirm-ok").click()
        bob.wait_for(MSG_ROOM_EVENT, EVT_ROOM_TEXT, "first pasted")
        bob.wait_for(MSG_ROOM_EVENT, EVT_ROOM_TEXT, "second pasted")

        # Kick asks first.
        ann.type_line("/kick bob")
        ann.wait(lambda: ann.find("#confirm-dialog").is_displayed(), "the question")
        self.assertIn("Put bob out of Lobby?", ann.text_of("#confirm-text"))
        ann.find("#confirm-cancel").click()
        # Keys typed after closing a dialog with the mouse reach the input line.
        ann.driver.switch_to.active_element.send_keys("typed after")
        self.assertEqual(ann.find("#say-text").get_attribute("value"), "typed after")
        ann.find("#say-text").clear()

        # Room settings: ticking only "Closed" says "closed", and it stays so.
        ann.find("#room-settings").click()
        ann.wait(lambda: ann.find("#set-closed").is_enabled(), "editable settings")
        ann.find("#set-closed").click()
        ann.find("#settings-save").click()
        ann.wait_text("#lines", "ann changed the room: closed.")
        self.assertNotIn("no topic", ann.last_line())
        ann.find("#room-settings").click()
        ann.wait(lambda: "1 member" in ann.text_of("#settings-note") or "2 members" in ann.text_of("#settings-note"), "settings read")
        self.assertTrue(ann.find("#set-closed").is_selected())
        self.assertEqual(ann.find("#set-topic").get_attribute("maxlength"), "1024")
        ann.find("#settings-cancel").click()

        # Links: http and https only, opened without the opener.
        bob.send(MSG_ROOM_TEXT, 0, "Lobby", "see https://example.org/a?b=1, or javascript:alert(1) or www.example.org")
        ann.wait_text("#lines", "see https://example.org/a?b=1")
        links = ann.driver.find_elements(By.CSS_SELECTOR, "#lines .line:last-child a")
        self.assertEqual([a.get_attribute("href") for a in links], ["https://example.org/a?b=1"])
        self.assertIn("noopener", links[0].get_attribute("rel"))

        # A reload keeps the panes' lines; the room is entered again.
        ann.driver.refresh()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        ann.wait_text("#pane-list", "Lobby")
        ann.click_button("#pane-list button", "Lobby")
        ann.wait_text("#lines", "see https://example.org/a?b=1")
        ann.wait_text("#lines", "You are in Lobby")
        self.assertTrue(ann.driver.find_elements(By.CSS_SELECTOR, "#lines .line.restored"))
        # Logging out forgets it.
        ann.find("#logout-button").click()
        ann.find("#confirm-ok").click()
        ann.wait(lambda: ann.find("#login").is_displayed(), "the login form")
        ann.wait_text("#status", "Connected – not logged in")
        self.assertEqual(ann.script("return Object.keys(localStorage).filter(k => k.startsWith('koru-history:')).length"), 0)
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        self.assertEqual(ann.errors_in_console(), [])

    def test_a_foreign_origin_or_scheme_is_refused_at_the_upgrade(self):
        self.start()

        def upgrade(host, origin):
            with socket.create_connection(("127.0.0.1", self.server.web_port), timeout=WAIT) as s:
                s.sendall(("GET /chat HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           "Origin: %s\r\n\r\n" % (host, origin)).encode())
                return s.recv(4096).split(b"\r\n", 1)[0]

        port = self.server.web_port
        self.assertIn(b" 101 ", upgrade("127.0.0.1:%d" % port, "http://127.0.0.1:%d" % port))
        self.assertIn(b" 403 ", upgrade("rebound.example:%d" % port, "http://rebound.example:%d" % port))
        self.assertIn(b" 403 ", upgrade("127.0.0.1:%d" % port, "https://127.0.0.1:%d" % port))
        # The page itself, served from here, still connects.
        ann = self.page()
        ann.login("ann")
        ann.wait_text("#my-name", "ann")

    def test_screenshots_in_light_and_dark(self):
        self.start()
        ann = self.page()
        ann.wait_text("#welcome", "Be kind.")
        for dark in (False, True):
            ann.dark(dark)
            ann.driver.save_screenshot(os.path.join(ARGS.out, "web-login-%s.png" % ("dark" if dark else "light")))
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        self.enter(ann, "Lobby")
        bob = self.tcp("bob")
        bob.send(MSG_JOIN, 0, "Lobby")
        bob.wait_for(MSG_JOIN)
        bob.send(18, 0, "000000")
        bob.send(MSG_ROOM_TEXT, 0, "Lobby", "Hi ann! The notes are at https://example.org/notes")
        ann.type_line("/me waves")
        ann.type_line("Thanks bob, reading them now.")
        ann.wait_text("#lines", "Thanks bob")
        phone = self.page(width=390, height=844)
        phone.login("phoebe")
        phone.wait_text("#my-name", "phoebe")
        phone.find("#show-rooms").click()
        phone.click_button("#room-list button", "Lobby")
        phone.wait_text("#lines", "You are in Lobby")
        bob.send(MSG_ROOM_TEXT, 0, "Lobby", "welcome, phoebe")
        phone.wait_text("#lines", "welcome, phoebe")
        for dark in (False, True):
            mode = "dark" if dark else "light"
            ann.dark(dark)
            phone.dark(dark)
            time.sleep(0.3)
            ann.driver.save_screenshot(os.path.join(ARGS.out, "web-chat-%s.png" % mode))
            phone.driver.save_screenshot(os.path.join(ARGS.out, "web-phone-%s.png" % mode))
        # The phone's header takes one row.
        self.assertLess(phone.script("return document.querySelector('.top').getBoundingClientRect().height"), 60)
        self.assertEqual(phone.errors_in_console(), [])


class BrowserChatOverTls(unittest.TestCase):
    def setUp(self):
        self.server = Server(ARGS.bin, tls=True)
        self.server.start()
        self.home = trusting_home(os.path.join(self.server.dir, "ca.pem"))
        self.page = None
        self.tcp = None

    def tearDown(self):
        if self.page:
            self.page.quit()
        if self.tcp:
            self.tcp.close()
        self.server.remove()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_the_page_over_https_chats_over_wss(self):
        ann = self.page = Page(self.server.url, home=self.home)
        self.assertTrue(ann.driver.current_url.startswith("https://127.0.0.1:"), ann.driver.current_url)
        ann.wait_text("#welcome", "Be kind.")
        ann.login("ann")
        ann.wait_text("#my-name", "ann")
        ann.find("#join-name").send_keys("Lobby" + Keys.ENTER)
        ann.wait_text("#pane-title", "Lobby")

        self.tcp = TcpClient(self.server.port)
        self.assertEqual(self.tcp.receive()[0], MSG_HELLO)
        self.tcp.send(MSG_LOGIN, 0, "tina", "")
        self.tcp.wait_for(MSG_LOGIN)
        self.tcp.send(MSG_JOIN, 0, "Lobby")
        self.tcp.wait_for(MSG_JOIN)
        ann.type_line("hello over wss")
        self.tcp.wait_for(MSG_ROOM_EVENT, EVT_ROOM_TEXT, "hello over wss")
        self.tcp.send(MSG_ROOM_TEXT, 0, "Lobby", "hello back over tls")
        ann.wait_text("#lines", "hello back over tls")
        # The port speaks nothing but TLS: the chat above went over wss://.
        ann.driver.save_screenshot(os.path.join(ARGS.out, "web-https.png"))
        self.assertEqual(ann.errors_in_console(), [])


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="folder of the built koru3srv")
    parser.add_argument("--out", required=True, help="folder for the screenshots")
    ARGS, rest = parser.parse_known_args()
    os.makedirs(ARGS.out, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
