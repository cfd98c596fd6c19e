// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/jsc.h"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace varnelo::host::jsc {

Protected::Protected(JSContextRef ctx, JSValueRef value)
    : ctx_(ctx), value_(value), thread_(std::this_thread::get_id()) {
    if (value_) JSValueProtect(ctx_, value_);
}

// Takes over a protection the caller already holds: nothing is protected here, yet reset will undo
// one. Adopting an unprotected value would unbalance the engine's count.
Protected Protected::adopt(JSContextRef ctx, JSValueRef value) {
    Protected p;
    p.ctx_ = ctx;
    p.value_ = value;
    p.thread_ = std::this_thread::get_id();
    return p;
}

// The source is left null, so the one protection is undone once, by the new owner. The recorded
// thread moves along unchanged: a move to another thread does not change where the value must be
// released.
Protected::Protected(Protected&& other) noexcept
    : ctx_(other.ctx_), value_(std::exchange(other.value_, nullptr)), thread_(other.thread_) {}

Protected& Protected::operator=(Protected&& other) noexcept {
    if (this != &other) {
        reset();
        ctx_ = other.ctx_;
        value_ = std::exchange(other.value_, nullptr);
        thread_ = other.thread_;
    }
    return *this;
}

JSObjectRef Protected::object() const {
    if (!value_ || !JSValueIsObject(ctx_, value_)) return nullptr;
    return JSValueToObject(ctx_, value_, nullptr);
}

void Protected::reset() {
    if (!value_) return;
    // The engine is not thread-safe: a value released on another thread
    // (the last owner of a promise on a command queue, say) corrupts it.
    assert(std::this_thread::get_id() == thread_ && "a script value released off its thread");
    JSValueUnprotect(ctx_, std::exchange(value_, nullptr));
}

// Gives up the value without unprotecting it; the caller now owes the JSValueUnprotect.
JSValueRef Protected::release() {
    return std::exchange(value_, nullptr);
}

ArgumentList::~ArgumentList() {
    for (JSValueRef v : spilled_) JSValueUnprotect(ctx_, v);
}

// Up to kOnStack values sit inside the list itself, where the collector sees them as long as the
// list is a local. The next push switches to a vector, whose heap storage is not scanned, so each
// value there is protected. The earlier values are copied over too, which keeps the arguments
// contiguous in one array.
void ArgumentList::push(JSValueRef value) {
    if (size_ < kOnStack) {
        held_[size_++] = value;
        return;
    }
    if (spilled_.empty()) {
        spilled_.reserve(2 * kOnStack);
        for (JSValueRef v : held_) {
            JSValueProtect(ctx_, v);
            spilled_.push_back(v);
        }
    }
    JSValueProtect(ctx_, value);
    spilled_.push_back(value);
    ++size_;
}

std::string toStdString(JSStringRef s) {
    // Both sizes include the terminating null: "abc" writes 4 bytes and is cut to 3. A result of 0
    // means failure and gives an empty string.
    size_t max = JSStringGetMaximumUTF8CStringSize(s);
    std::string out(max, '\0');
    size_t written = JSStringGetUTF8CString(s, out.data(), max);
    out.resize(written > 0 ? written - 1 : 0);
    return out;
}

// Conversion can run script code such as toString and can throw, as it does for a symbol; the
// exception is dropped and the result is empty.
std::string toStdString(JSContextRef ctx, JSValueRef value) {
    JSValueRef exception = nullptr;
    JSStringRef s = JSValueToStringCopy(ctx, value, &exception);
    if (!s) return {};
    std::string out = toStdString(s);
    JSStringRelease(s);
    return out;
}

namespace {

// Bounds the recursion, which also ends cycles: an object or array met at depth 64 becomes absent
// without an error, while a plain number or string there still converts.
constexpr int kMaxDepth = 64;

// What one conversion may still copy; the first refusal is kept.
struct Budget {
    // Shared by the whole conversion, nested levels included: with 10 left, an array of 4 leaves 6
    // for everything inside and after it.
    std::size_t left = kMaxValueElements;
    std::string error;
};

std::string wholeNumber(double n) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", n);
    return text;
}

Value toValueAt(JSContextRef ctx, JSValueRef value, int depth, Budget& budget) {
    switch (JSValueGetType(ctx, value)) {
        case kJSTypeUndefined:
            return Value{};
        case kJSTypeNull:
            return Value(nullptr);
        case kJSTypeBoolean:
            return Value(JSValueToBoolean(ctx, value));
        case kJSTypeNumber:
            return Value(JSValueToNumber(ctx, value, nullptr));
        case kJSTypeString:
            return Value(toStdString(ctx, value));
        case kJSTypeSymbol:
            return Value{};
        default:
            break;
    }
    if (depth >= kMaxDepth || !budget.error.empty()) return Value{};
    JSObjectRef object = JSValueToObject(ctx, value, nullptr);
    if (!object || JSObjectIsFunction(ctx, object)) return Value{};
    if (JSValueIsArray(ctx, value)) {
        // The length is only a number the script chose (a sparse array costs
        // it nothing): check it before anything is allocated for it.
        JSStringRef lengthName = internedName("length");
        JSValueRef lengthValue = lengthName ? JSObjectGetProperty(ctx, object, lengthName, nullptr)
                                            : property(ctx, object, "length");
        double length = JSValueToNumber(ctx, lengthValue, nullptr);
        Value::Array array;
        if (std::isfinite(length) && length > 0) {
            if (length > static_cast<double>(budget.left)) {
                budget.error = "an array of " + wholeNumber(length) +
                               " elements takes the value past the " +
                               std::to_string(kMaxValueElements) + " elements it may hold";
                return Value{};
            }
            auto n = static_cast<unsigned>(length);
            budget.left -= n;
            array.reserve(n);
            for (unsigned i = 0; i < n && budget.error.empty(); ++i) {
                array.push_back(toValueAt(ctx, JSObjectGetPropertyAtIndex(ctx, object, i, nullptr),
                                          depth + 1, budget));
            }
        }
        return Value(std::move(array));
    }
    Value::Object out;
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    size_t count = JSPropertyNameArrayGetCount(names);
    if (count > budget.left) {
        budget.error = "an object of " + std::to_string(count) +
                       " members takes the value past the " + std::to_string(kMaxValueElements) +
                       " elements it may hold";
        count = 0;
    } else {
        budget.left -= count;
    }
    for (size_t i = 0; i < count && budget.error.empty(); ++i) {
        JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, i);
        JSValueRef v = JSObjectGetProperty(ctx, object, name, nullptr);
        Value converted = toValueAt(ctx, v, depth + 1, budget);
        if (!converted.isAbsent()) out.emplace(toStdString(name), std::move(converted));
    }
    JSPropertyNameArrayRelease(names);
    return Value(std::move(out));
}

}  // namespace

// A value over the element limit is discarded whole rather than returned in part. The result is
// then absent, just as for undefined, so `error` is what tells the two apart; it may be null and
// is left untouched on success.
Value toValue(JSContextRef ctx, JSValueRef value, std::string* error) {
    Budget budget;
    Value converted = toValueAt(ctx, value, 0, budget);
    if (budget.error.empty()) return converted;
    if (error) *error = std::move(budget.error);
    return Value{};
}

JSValueRef toJS(JSContextRef ctx, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Absent:
            return JSValueMakeUndefined(ctx);
        case Value::Kind::Null:
            return JSValueMakeNull(ctx);
        case Value::Kind::Bool:
            return JSValueMakeBoolean(ctx, value.asBool());
        case Value::Kind::Number:
            return JSValueMakeNumber(ctx, value.asNumber());
        case Value::Kind::String: {
            String s(value.asString());
            return JSValueMakeString(ctx, s);
        }
        case Value::Kind::Array: {
            // Each element goes into the array as soon as it is made: the
            // array, a local, keeps the earlier ones alive while the later
            // ones allocate.
            JSObjectRef array = JSObjectMakeArray(ctx, 0, nullptr, nullptr);
            unsigned index = 0;
            for (const auto& e : value.asArray())
                JSObjectSetPropertyAtIndex(ctx, array, index++, toJS(ctx, e), nullptr);
            return array;
        }
        case Value::Kind::Object:
            return toJS(ctx, value.asObject());
    }
    return JSValueMakeUndefined(ctx);
}

namespace {

// The names kept: the keys of events' bodies, views' properties and the
// like come to a few dozen. Past this many, a name is made for its one use,
// so that data with keys of its own (a settings file's, say) cannot grow
// the table without end.
constexpr std::size_t kMostInternedNames = 256;

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
        return std::hash<std::string_view>{}(name);
    }
};

struct InternedNames {
    std::unordered_map<std::string, JSStringRef, NameHash, std::equal_to<>> byName;
    ~InternedNames() {
        for (auto& [name, ref] : byName) JSStringRelease(ref);
    }
};

}  // namespace

JSStringRef internedName(std::string_view name) {
    thread_local InternedNames names;
    if (auto it = names.byName.find(name); it != names.byName.end()) return it->second;
    if (names.byName.size() >= kMostInternedNames) return nullptr;
    const std::string key(name);
    JSStringRef made = JSStringCreateWithUTF8CString(key.c_str());
    names.byName.emplace(key, made);
    return made;
}

JSValueRef toJS(JSContextRef ctx, const Value::Object& members) {
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    for (const auto& [k, v] : members) {
        if (JSStringRef name = internedName(k)) {
            JSObjectSetProperty(ctx, object, name, toJS(ctx, v), kJSPropertyAttributeNone, nullptr);
        } else {
            setProperty(ctx, object, k.c_str(), toJS(ctx, v));
        }
    }
    return object;
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
    String n(name);
    return JSObjectGetProperty(ctx, object, n, nullptr);
}

void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value) {
    String n(name);
    JSObjectSetProperty(ctx, object, n, value, kJSPropertyAttributeNone, nullptr);
}

namespace {

JSValueRef callFunction(JSContextRef ctx, JSObjectRef function, JSObjectRef thisObject, size_t argc,
                        const JSValueRef argv[], JSValueRef* exception) {
    auto* fn = static_cast<Function*>(JSObjectGetPrivate(function));
    if (!fn) return JSValueMakeUndefined(ctx);
    return (*fn)(ctx, thisObject, argc, argv, exception);
}

// Runs when the engine collects the function object. What the callable captured is destroyed here,
// so those destructors must not make engine calls that may allocate or collect.
void finalizeFunction(JSObjectRef object) {
    delete static_cast<Function*>(JSObjectGetPrivate(object));
}

JSClassRef functionClass() {
    // Script thread only; one class for the process is enough.
    static JSClassRef cls = [] {
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = "NativeFunction";
        def.callAsFunction = callFunction;
        def.finalize = finalizeFunction;
        return JSClassCreate(&def);
    }();
    return cls;
}

}  // namespace

// The object owns the heap copy of `fn` through its private pointer until finalizeFunction deletes
// it.
JSObjectRef makeFunction(JSContextRef ctx, Function fn) {
    return JSObjectMake(ctx, functionClass(), new Function(std::move(fn)));
}

std::string describeException(JSContextRef ctx, JSValueRef exception) {
    std::string text = toStdString(ctx, exception);
    // A thrown string or number yields its text alone; an Error gives "Error: x", then its stack
    // from the next line on.
    if (JSValueIsObject(ctx, exception)) {
        JSObjectRef object = JSValueToObject(ctx, exception, nullptr);
        JSValueRef stack = property(ctx, object, "stack");
        if (JSValueIsString(ctx, stack)) {
            std::string s = toStdString(ctx, stack);
            if (!s.empty()) text += "\n" + s;
        }
    }
    return text;
}

}  // namespace varnelo::host::jsc
