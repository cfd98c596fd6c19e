# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads the GVariant text that `gdbus call` prints into plain Python values.

gdbus prints a reply as a tuple in GVariant's text format, for example
`(uint32 7, (0, {'children-display': <'submenu'>}, [<(1, {...}, @av [])>]))`.
The reader here knows that grammar well enough for D-Bus replies: tuples
become tuples, arrays lists, dictionaries dicts, variants their inner value,
strings and object paths str, numbers int or float, booleans bool, and
`nothing` None. Type annotations (`uint32`, `@a{sv}`, `objectpath` ...) are
read and dropped.
"""

from __future__ import annotations

_TYPE_KEYWORDS = {
    "boolean", "byte", "int16", "uint16", "int32", "uint32", "int64", "uint64",
    "handle", "double", "string", "objectpath", "signature",
}


class GVariantSyntaxError(ValueError):
    pass


class _Reader:
    def __init__(self, text: str):
        self.text = text
        self.pos = 0

    def fail(self, what: str):
        excerpt = self.text[max(0, self.pos - 20):self.pos + 20]
        raise GVariantSyntaxError(f"{what} at offset {self.pos}: ...{excerpt!r}...")

    def skip_space(self):
        while self.pos < len(self.text) and self.text[self.pos].isspace():
            self.pos += 1

    def peek(self) -> str:
        self.skip_space()
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def expect(self, char: str):
        if self.peek() != char:
            self.fail(f"expected {char!r}")
        self.pos += 1

    def word(self) -> str:
        self.skip_space()
        start = self.pos
        while self.pos < len(self.text) and (self.text[self.pos].isalnum() or self.text[self.pos] in "_-.+"):
            self.pos += 1
        return self.text[start:self.pos]

    def type_string(self):
        # After '@': a GVariant type string such as a{sv}, (ia{sv}av) or as.
        depth = 0
        self.skip_space()
        while self.pos < len(self.text):
            c = self.text[self.pos]
            if c in "({":
                depth += 1
            elif c in ")}":
                depth -= 1
            elif c in "am":
                self.pos += 1
                continue
            self.pos += 1
            if depth == 0:
                return
        self.fail("unterminated type annotation")

    def value(self):
        c = self.peek()
        if c == "(":
            return self.sequence("(", ")", tuple)
        if c == "[":
            return self.sequence("[", "]", list)
        if c == "{":
            return self.dictionary()
        if c == "<":
            self.pos += 1
            inner = self.value()
            self.expect(">")
            return inner
        if c in "'\"":
            return self.string()
        if c == "@":
            self.pos += 1
            self.type_string()
            return self.value()
        if c == "b" and self.text.startswith(("b'", 'b"'), self.pos):
            self.pos += 1
            return self.string()
        if c == "":
            self.fail("unexpected end of text")
        return self.atom()

    def sequence(self, open_: str, close: str, kind):
        self.expect(open_)
        items = []
        if self.peek() == close:
            self.pos += 1
            return kind(items)
        while True:
            items.append(self.value())
            c = self.peek()
            if c == ",":
                self.pos += 1
                if self.peek() == close:  # one-element tuple "(x,)"
                    self.pos += 1
                    return kind(items)
                continue
            if c == close:
                self.pos += 1
                return kind(items)
            self.fail(f"expected ',' or {close!r}")

    def dictionary(self):
        self.expect("{")
        result = {}
        if self.peek() == "}":
            self.pos += 1
            return result
        while True:
            key = self.value()
            self.expect(":")
            result[key] = self.value()
            c = self.peek()
            if c == ",":
                self.pos += 1
                continue
            if c == "}":
                self.pos += 1
                return result
            self.fail("expected ',' or '}'")

    def string(self) -> str:
        quote = self.text[self.pos]
        self.pos += 1
        out = []
        escapes = {"n": "\n", "t": "\t", "r": "\r", "b": "\b", "f": "\f", "v": "\v",
                   "\\": "\\", "'": "'", '"': '"', "a": "\a"}
        while self.pos < len(self.text):
            c = self.text[self.pos]
            if c == quote:
                self.pos += 1
                return "".join(out)
            if c == "\\":
                self.pos += 1
                e = self.text[self.pos:self.pos + 1]
                if e in escapes:
                    out.append(escapes[e])
                    self.pos += 1
                elif e == "u":
                    out.append(chr(int(self.text[self.pos + 1:self.pos + 5], 16)))
                    self.pos += 5
                elif e == "U":
                    out.append(chr(int(self.text[self.pos + 1:self.pos + 9], 16)))
                    self.pos += 9
                elif e.isdigit():
                    end = self.pos
                    while end < len(self.text) and end - self.pos < 3 and self.text[end] in "01234567":
                        end += 1
                    out.append(chr(int(self.text[self.pos:end], 8)))
                    self.pos = end
                else:
                    self.fail("unknown escape")
                continue
            out.append(c)
            self.pos += 1
        self.fail("unterminated string")

    def atom(self):
        token = self.word()
        if not token:
            self.fail("unexpected character")
        if token in _TYPE_KEYWORDS:
            return self.value()
        if token == "true":
            return True
        if token == "false":
            return False
        if token == "nothing":
            return None
        if token == "just":
            return self.value()
        if token in ("inf", "nan", "-inf"):
            return float(token)
        try:
            return int(token, 0)
        except ValueError:
            pass
        try:
            return float(token)
        except ValueError:
            self.fail(f"unknown word {token!r}")


def parse(text: str):
    """Returns the Python value of one GVariant text; raises GVariantSyntaxError."""
    reader = _Reader(text.strip())
    result = reader.value()
    reader.skip_space()
    if reader.pos != len(reader.text):
        reader.fail("trailing text")
    return result
