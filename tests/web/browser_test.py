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
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
WAIT = 10  # seconds for anything the page should show

MSG_JOIN, MSG_ROOM_TEXT, MSG_PERSONAL, MSG_HELLO, MSG_ROOM_EVENT, MSG_DISCONNECT = 0, 3, 5, 8, 14, 15
MSG_PRIVATE, MSG_LOGIN = 24, 26
EVT_ROOM_TEXT, EVT_MUTE, EVT_RIGHTS = 1, 8, 11


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CERTIFICATE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                                  "make_test_certificates.sh")


class Server:
    """The built koru3srv in a temporary folder of its own, on free loopback ports;
    with tls, the web listener serves HTTPS and WSS with the test certificates."""

    def __init__(self, bin_dir, tls=False):
        self.dir = tempfile.mkdtemp(prefix="koru-web-")
        shutil.copy(os.path.join(bin_dir, "koru3srv"), self.dir)
        self.port, self.web_port = free_port(), free_port()
        self.tls = tls
        web_tls = ""
        if tls:
            subprocess.run(["bash", CERTIFICATE_SCRIPT, self.dir], check=True, timeout=60)
            web_tls = "TLS=1\r\n[TLS]\r\nCertificate=server.pem\r\nKey=server.key\r\n"
        with open(os.path.join(self.dir, "koru3srv.ini"), "wb") as ini:
            ini.write(("[General]\r\nChatname=Test Chat\r\nPort=%d\r\nBindTo=127.0.0.1\r\n"
                       "[Web]\r\nPort=%d\r\nBindTo=127.0.0.1\r\n%s" % (self.port, self.web_port, web_tls)).encode())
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


class TcpClient:
    """A terminal client's side of the protocol, over TCP."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buffer = b""

    def send(self, code, sub, *fields):
        self.sock.sendall(bytes([code, sub]) + b"\x01".join(f.encode("cp1252") for f in fields) + b"\x1f")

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

    def login(self, nickname, password=""):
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
        for button in self.driver.find_elements(By.CSS_SELECTOR, css):
            if label in button.get_attribute("textContent") and button.is_displayed():
                button.click()
                return
        raise AssertionError("no button %r among %s" % (label, css))

    def member_menu(self, nickname):
        self.wait(lambda: any(e.text == nickname for e in self.driver.find_elements(By.CSS_SELECTOR, "#member-list .member-name")),
                  "member " + nickname)
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#member-list button.member"):
            if button.find_element(By.CSS_SELECTOR, ".member-name").text == nickname:
                button.click()
                return
        raise AssertionError("no member " + nickname)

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
        self.assertEqual(notice[3], "\x00bob\x01000000\x01psst, tina")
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
