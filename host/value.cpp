// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace varnelo::host {

std::optional<std::int64_t> Value::asInt64() const {
    if (!isNumber()) return std::nullopt;
    double d = asNumber();
    // Turns away NaN, the infinities and fractions such as 1.5, so the cast below loses nothing.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 itself is a double but no int64; -2^63 is both.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

const Value& Value::operator[](std::string_view key) const {
    // One shared absent value gives a missing member something to refer to, so lookups can be
    // chained: v["a"]["b"] is absent when "a" is missing or no object.
    static const Value absent;
    if (!isObject()) return absent;
    auto it = asObject().find(key);
    return it == asObject().end() ? absent : it->second;
}

namespace {

// Past this many bytes a description stops growing: log lines and error
// messages show an excerpt of a huge value, never all of it.
constexpr std::size_t kDescriptionLimit = 160;

void quote(std::string& out, const std::string& s) {
    out += '"';
    for (char c : s) {
        // The size is that of the whole description, not of this string. Stopping must wait until
        // the limit is exceeded: at exactly 160 bytes, excerpt would take the text for complete
        // and add no "...".
        if (out.size() > kDescriptionLimit) return;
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
            default:
                out += c;
        }
    }
    out += '"';
}

void describeInto(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Absent:
            out += "undefined";
            break;
        case Value::Kind::Null:
            out += "null";
            break;
        case Value::Kind::Bool:
            out += v.asBool() ? "true" : "false";
            break;
        case Value::Kind::Number: {
            char buf[32];
            // Seventeen digits bring back any finite double but make 0.1 read 0.10000000000000001,
            // where the short form is exact. For 1234567 the short form is 1.23457e+06, a
            // different number, so the long one is used.
            std::snprintf(buf, sizeof buf, "%.17g", v.asNumber());
            // Prefer the short form when it round-trips.
            char shortBuf[32];
            std::snprintf(shortBuf, sizeof shortBuf, "%g", v.asNumber());
            out += std::strtod(shortBuf, nullptr) == v.asNumber() ? shortBuf : buf;
            break;
        }
        case Value::Kind::String:
            quote(out, v.asString());
            break;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.asArray()) {
                if (out.size() > kDescriptionLimit) return;
                if (!first) out += ',';
                first = false;
                describeInto(out, e);
            }
            out += ']';
            break;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            // Members come in key order, so equal objects read the same however they were filled.
            for (const auto& [k, e] : v.asObject()) {
                if (out.size() > kDescriptionLimit) return;
                if (!first) out += ',';
                first = false;
                quote(out, k);
                out += ':';
                describeInto(out, e);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string Value::describe() const {
    std::string out;
    describeInto(out, *this);
    return excerpt(std::move(out), kDescriptionLimit);
}

std::string excerpt(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at `cut` is the first one dropped. If a two-byte character occupies 159 and 160, a
    // limit of 160 backs up to 159 and drops it whole. The dots come on top of the limit.
    std::size_t cut = limit;
    // Never end inside a UTF-8 sequence: back up to the start of one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
    return text;
}

std::string_view kindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Absent:
            return "undefined";
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "boolean";
        case Value::Kind::Number:
            return "number";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "array";
        case Value::Kind::Object:
            return "object";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a kind left out.
    return "?";
}

}  // namespace varnelo::host
