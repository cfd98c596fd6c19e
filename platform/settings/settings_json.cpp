// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings/settings_json.h"

#include <glib.h>

#include <cstdint>

namespace varnelo::platform {
namespace {

// Bytes of 0x80 and up are copied unchanged, so UTF-8 text stays as it is. The loop variable is
// unsigned because a negative char would satisfy c < 0x20 and be escaped as a control character.
void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// Uses the shortest UTF-8 form for the code point: 0xe9 takes the two-byte branch and gives 0xc3
// 0xa9. Nothing here rejects surrogates, so string() must join or refuse them first.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// Keeps only a view, so the text must outlive the parser. The cursor and error are not reset, so
// one object serves one parse() call.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    DecodedSettings parse() {
        DecodedSettings result;
        SettingsMap items;
        skipSpace();
        if (!take('{')) return failed("expected '{'");
        skipSpace();
        // The empty object is settled before the loop, so inside it a key is required after every
        // comma: {"a":"1",} fails with "expected a string key".
        if (!take('}')) {
            for (;;) {
                skipSpace();
                std::string key;
                std::string value;
                // string() leaves error_ empty when there is no opening quote; otherwise error_
                // holds the more exact reason.
                if (!string(key)) return failed(error_.empty() ? "expected a string key" : error_);
                skipSpace();
                if (!take(':')) return failed("expected ':'");
                skipSpace();
                if (!string(value)) {
                    return failed(error_.empty() ? "expected a string value" : error_);
                }
                items.insert_or_assign(std::move(key), std::move(value));
                skipSpace();
                if (take('}')) break;
                if (!take(',')) return failed("expected ',' or '}'");
            }
        }
        skipSpace();
        if (at_ != text_.size()) return failed("unexpected text after the object");
        // Set only after the whole text has been accepted, so a failure halfway returns no members
        // at all.
        result.items = std::move(items);
        return result;
    }

  private:
    // The offset is where the cursor stopped: on the unexpected byte after a failed take(), but
    // just past it for a control character or unknown escape.
    DecodedSettings failed(const std::string& what) const {
        DecodedSettings result;
        result.error = what + " at byte " + std::to_string(at_);
        return result;
    }

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Moves the cursor only on a match, which lets parse() try '}' and then ',' at the same place.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // The subtraction cannot wrap, because at_ never passes the end. Each digit shifts the earlier
    // ones up by four bits, so 00e9 gives 0xe9. A bad digit leaves the cursor moved, and the
    // caller then fails the parse.
    bool hex4(std::uint32_t& code) {
        if (text_.size() - at_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Appends to `out` without clearing it, so callers pass an empty string; after a failure it
    // may hold a partial value.
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) {
                error_ = "a control character inside a string";
                return false;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // A backslash as the last byte has nothing to escape and counts as an unterminated
            // string.
            if (at_ >= text_.size()) break;
            const char escape = text_[at_++];
            switch (escape) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) {
                        error_ = "a malformed \\u escape";
                        return false;
                    }
                    if (code >= 0xd800 && code < 0xdc00) {
                        std::uint32_t low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 ||
                            low >= 0xe000) {
                            error_ = "a lone surrogate";
                            return false;
                        }
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    } else if (code >= 0xdc00 && code < 0xe000) {
                        error_ = "a lone surrogate";
                        return false;
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    error_ = "an unknown escape";
                    return false;
            }
        }
        error_ = "an unterminated string";
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace

bool isSettingsText(std::string_view text) {
    // g_utf8_validate stops at a NUL, which JSON carries as \u0000.
    for (;;) {
        const std::size_t nul = text.find('\0');
        const std::string_view piece = text.substr(0, nul);
        if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr))
            return false;
        if (nul == std::string_view::npos) return true;
        // A NUL byte is never part of a longer UTF-8 sequence, so cutting here splits no
        // character.
        text.remove_prefix(nul + 1);
    }
}

std::string encodeSettings(const SettingsMap& items) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : items) {
        out += first ? "\n  " : ",\n  ";
        first = false;
        appendQuoted(out, key);
        out += ": ";
        appendQuoted(out, value);
    }
    // `first` is still true only for an empty map, which gives "{}" and a newline.
    out += first ? "}\n" : "\n}\n";
    return out;
}

DecodedSettings decodeSettings(std::string_view text) {
    const gchar* bad = nullptr;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &bad)) {
        DecodedSettings result;
        result.error = "not UTF-8 at byte " + std::to_string(bad - text.data());
        return result;
    }
    return Parser(text).parse();
}

}  // namespace varnelo::platform
