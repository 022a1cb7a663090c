#!/usr/bin/python3
"""Takes the window of an installed tessary through the own-key flow as a person would: agree to
the terms, find the key form instead of the sign-in button, save a pair with a wrong secret and see
Flickr's refusal, save the right pair, sign in and see the own albums.

The release build has no automation, so the window is read through the desktop's accessibility
bus (AT-SPI, the way a screen reader sees it) and typed into with xdotool. The simulator that plays
Flickr is asked what it saw and which albums the member has.

    own_key_window.py --texts ui/src/i18n/en.json --sim BASE --admin TOKEN --pair FILE

FILE holds the key on its first line and the secret on its second; the wrong secret is made here.
Every wait has a bound, and a wait that ends unmet fails with what the window showed.
"""

import argparse
import json
import secrets
import subprocess
import sys
import time
import urllib.request
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# Atspi 2.46 names its interface getters deprecated without another way to reach them.
warnings.simplefilter("ignore", DeprecationWarning)

KEYCHAIN = ["service", "com.lindenmark.tessary", "account", "flickr-api-key"]
WAIT_S = 120


class Failed(Exception):
    pass


def nodes(root, depth=0):
    """Every accessible under root, root first."""
    if root is None or depth > 60:
        return
    yield root
    try:
        count = root.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = root.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from nodes(child, depth + 1)


def role(node):
    try:
        return node.get_role_name()
    except GLib.Error:
        return ""


def name(node):
    try:
        return node.get_name() or ""
    except GLib.Error:
        return ""


def text(node):
    """A node's own text (a paragraph's words), else its name."""
    try:
        t = node.get_text_iface()
        if t is not None:
            return Atspi.Text.get_text(t, 0, Atspi.Text.get_character_count(t)) or name(node)
    except GLib.Error:
        pass
    return name(node)


def labelled(node, label):
    """Whether the node's name reads `label`: the page may set it in capitals, and an icon beside
    the words may add to it in front of them."""
    return name(node).strip().casefold().endswith(label.casefold())


def enabled(node):
    try:
        return node.get_state_set().contains(Atspi.StateType.ENABLED)
    except GLib.Error:
        return False


class Window:
    def __init__(self):
        self.xid = None

    def document(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            for n in nodes(app):
                if role(n) == "frame" and name(n) == "Tessary":
                    for d in nodes(n):
                        if role(d) == "document web":
                            return d
        return None

    def seen(self):
        """What the page shows, one line per accessible with a name or text."""
        doc = self.document()
        if doc is None:
            return "(no page)"
        return "\n".join(f"{role(n)}: {text(n)}" for n in nodes(doc) if text(n).strip())

    def wait(self, what, find):
        """find(document) until it answers something truthy; that answer."""
        end = time.monotonic() + WAIT_S
        while True:
            doc = self.document()
            found = find(doc) if doc is not None else None
            if found:
                return found
            if time.monotonic() > end:
                raise Failed(f"not shown: {what}\nthe window showed:\n{self.seen()}")
            time.sleep(0.2)

    def element(self, roles, label, usable=True):
        def find(doc):
            for n in nodes(doc):
                if role(n) in roles and labelled(n, label) and (not usable or enabled(n)):
                    return n
            return None

        return self.wait(f"{'/'.join(roles)} {label!r}", find)

    def shows_text(self, piece):
        def find(doc):
            return next((text(n) for n in nodes(doc) if piece in text(n)), None)

        return self.wait(f"text {piece!r}", find)

    def absent(self, roles, label):
        doc = self.document()
        return not any(role(n) in roles and labelled(n, label) for n in nodes(doc))

    def press(self, node):
        node.get_action_iface().do_action(0)

    def keys(self, *args):
        """Keystrokes to the window (it has the keyboard first: there is no window manager)."""
        if self.xid is None:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tessary$"], capture_output=True, text=True)
            self.xid = found.stdout.split()[0] if found.stdout.split() else None
            if self.xid is None:
                raise Failed("no X window named Tessary")
        subprocess.run(["xdotool", "windowfocus", "--sync", self.xid, *args], check=True)

    def type_into(self, node, value):
        """Focuses the field, empties it and types value as keystrokes."""
        node.get_component_iface().grab_focus()
        self.wait("the field focused", lambda _d: node.get_state_set().contains(Atspi.StateType.FOCUSED))
        self.keys("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        self.keys("type", "--delay", "10", value)
        if role(node) == "entry":  # a password field does not tell what it holds
            self.wait("the field filled", lambda _d: text(node) == value)


def sim_get(base, admin, route):
    req = urllib.request.Request(f"{base}/_sim/{route}", headers={"X-Sim-Admin": admin, "Connection": "close"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.load(r)


def keychain_has_key():
    return subprocess.run(["secret-tool", "lookup", *KEYCHAIN], capture_output=True).returncode == 0


def step(line):
    print(f"test-deb: {line}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--texts", "--sim", "--admin", "--pair"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    t = json.load(open(a.texts, encoding="utf-8"))
    key, secret = open(a.pair, encoding="ascii").read().split()[:2]
    wrong = secret
    while wrong == secret:
        wrong = secrets.token_hex(8)
    w = Window()
    buttons, fields = ("push button",), ("entry", "password text")

    w.wait("the page", lambda d: d)
    w.press(w.element(("check box",), t["consent.checkbox"]))
    w.press(w.element(buttons, t["consent.agree"]))
    step("terms agreed")

    key_field = w.element(fields, t["ownKey.key"])
    secret_field = w.element(fields, t["ownKey.secret"])
    if not w.absent(buttons, t["login.cta"]):
        raise Failed("the sign-in button shows beside the key form")
    step("the sign-in screen shows the key form")

    # Return in the secret field saves: the keys and the save go down one queue, in order.
    w.type_into(key_field, key)
    w.type_into(secret_field, wrong)
    w.keys("key", "Return")
    w.shows_text(t["ownKey.refused"])
    reason = w.shows_text(t["ownKey.flickrSaid"].split("{text}")[0])
    if keychain_has_key():
        raise Failed("a refused pair was kept in the keychain")
    step(f"a wrong secret is refused, nothing kept: {reason}")

    w.type_into(secret_field, secret)
    w.keys("key", "Return")
    sign_in = w.element(buttons, t["login.cta"])
    if not keychain_has_key():
        raise Failed("the accepted pair is not in the keychain")
    step("the right pair is kept; the sign-in button shows")

    w.press(sign_in)
    w.element(("heading",), t["band.selfTitle"], usable=False)
    me = next(m for m in sim_get(a.sim, a.admin, "catalogue")["members"] if m["role"] == "me")
    expected = len(me["sets"]) + (1 if me["not_in_set"] > 0 else 0)
    first = me["sets"][0]["title"]

    # One tile per album (a check box each), the first in Flickr's order first.
    def albums(doc):
        tiles = [name(n) for n in nodes(doc) if role(n) == "check box"]
        return tiles if len(tiles) == expected and tiles[0].startswith(first) else None

    shown = w.wait(f"{expected} album tiles", albums)
    listed = [e for e in sim_get(a.sim, a.admin, "log?path=/services/rest/")["entries"]
              if e.get("flickr_method") == "flickr.photosets.getList"]
    if not listed or any(e.get("stat") != "ok" for e in listed):
        raise Failed(f"the album list did not come from Flickr's REST endpoint: {listed}")
    step(f"signed in; the member's {len(shown)} albums are listed, from calls signed with the pair")


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print(f"test-deb: FAIL: {e}", file=sys.stderr)
        sys.exit(1)
