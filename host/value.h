// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A JSON-like value: what crosses between the script and native code. Script
// values are converted to Values on the script thread and back there, so no
// script value ever leaves that thread; Values themselves may go anywhere.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnelo::host {

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    enum class Kind { Absent, Null, Bool, Number, String, Array, Object };

    // Absent: `undefined` in the script, "no value" for properties.
    Value() = default;
    Value(std::nullptr_t) : data_(Null{}) {}
    Value(bool b) : data_(b) {}
    template <class N>
    requires(std::integral<N> || std::floating_point<N>) && (!std::same_as<N, bool>)Value(N n)
        : data_(static_cast<double>(n)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool isAbsent() const { return kind() == Kind::Absent; }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }

    // Accessors for a value known to be of the kind; anything else is a
    // broken invariant (std::bad_variant_access).
    bool asBool() const { return std::get<bool>(data_); }
    double asNumber() const { return std::get<double>(data_); }
    const std::string& asString() const { return std::get<std::string>(data_); }
    const Array& asArray() const { return std::get<Array>(data_); }
    const Object& asObject() const { return std::get<Object>(data_); }
    Array& asArray() { return std::get<Array>(data_); }
    Object& asObject() { return std::get<Object>(data_); }

    // The number as a signed 64-bit integer when it is a finite whole number
    // that fits; nothing otherwise (also for non-numbers).
    std::optional<std::int64_t> asInt64() const;

    // A member of an object, or an absent value.
    const Value& operator[](std::string_view key) const;

    // Short text for log lines: JSON-like, strings quoted; a long value is
    // cut to an excerpt of about 160 bytes ending in "...".
    std::string describe() const;

    friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

  private:
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    std::variant<std::monostate, Null, bool, double, std::string, Array, Object> data_;
};

// The name of a kind for messages ("number", "string", ...).
std::string_view kindName(Value::Kind kind);

// `text` itself when it has at most `limit` bytes; otherwise its first bytes
// up to a character boundary within `limit`, followed by "...".
std::string excerpt(std::string text, std::size_t limit);

}  // namespace varnelo::host
