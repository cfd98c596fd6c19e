// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: small helpers over JavaScriptCore's C API. Script thread only.

#include <JavaScriptCore/JavaScript.h>

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/value.h"

namespace varnelo::host::jsc {

// An owned JSStringRef.
class String {
  public:
    explicit String(const std::string& s) : ref_(JSStringCreateWithUTF8CString(s.c_str())) {}
    explicit String(const char* s) : ref_(JSStringCreateWithUTF8CString(s)) {}
    ~String() { JSStringRelease(ref_); }
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    operator JSStringRef() const { return ref_; }

  private:
    JSStringRef ref_;
};

// The collector finds the script values that native code holds by scanning
// the native stack (and registers) only; it never looks into the C++ heap.
// A value kept anywhere else, a member, a container, a lambda's capture,
// must be protected for as long as it is kept there, or a collection frees
// it under us and its cell is reused for something else. The two types
// below are the only ways this host keeps a script value beyond one
// function's locals.

// One script value kept outside the stack: protected while it is held.
// Movable, neither copyable nor counted, so that every protection has
// exactly one owner that ends it.
// Thread: script only; made, moved and destroyed there (a value for
// another thread's object is handed back with release() and adopted on the
// script thread).
class Protected {
  public:
    Protected() = default;
    // Protects `value` (null holds nothing).
    Protected(JSContextRef ctx, JSValueRef value);
    // Takes over a value already protected by release().
    static Protected adopt(JSContextRef ctx, JSValueRef value);
    ~Protected() { reset(); }
    Protected(Protected&& other) noexcept;
    Protected& operator=(Protected&& other) noexcept;
    Protected(const Protected&) = delete;
    Protected& operator=(const Protected&) = delete;

    JSValueRef get() const { return value_; }
    // The value as an object; null when it holds nothing or no object.
    JSObjectRef object() const;
    explicit operator bool() const { return value_ != nullptr; }

    // Ends the protection now; holds nothing after.
    void reset();
    // Gives the value up still protected, for adopt() on the script thread.
    JSValueRef release();

  private:
    JSContextRef ctx_ = nullptr;
    JSValueRef value_ = nullptr;  // script-value-ok: protected while held
    std::thread::id thread_;      // where it was protected, and must be released
};

// The arguments of one call into the script, built as a local: the first
// few live in the object itself, on the stack, where the collector sees
// them while the later ones are made; a longer list is protected value by
// value. It cannot be made with new.
// Thread: script only.
class ArgumentList {
  public:
    explicit ArgumentList(JSContextRef ctx) : ctx_(ctx) {}
    ~ArgumentList();
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;
    static void* operator new(std::size_t) = delete;
    static void* operator new[](std::size_t) = delete;

    void push(JSValueRef value);
    std::size_t size() const { return size_; }
    const JSValueRef* data() const { return spilled_.empty() ? held_.data() : spilled_.data(); }

  private:
    static constexpr std::size_t kOnStack = 6;
    JSContextRef ctx_;
    std::array<JSValueRef, kOnStack> held_{};  // script-value-ok: on the stack
    std::size_t size_ = 0;
    std::vector<JSValueRef> spilled_;  // script-value-ok: every element protected
};

std::string toStdString(JSStringRef s);
// String(value) in script terms; "" when that throws.
std::string toStdString(JSContextRef ctx, JSValueRef value);

// The most array elements and object members, at all levels together, that
// one value from the script may carry into native code.
inline constexpr std::size_t kMaxValueElements = 1u << 18;

// A script string for a name the host uses again and again (a module's, an
// event's, a key of an event's body, a receiver's method): made once per
// name and kept, so that the thousandth event does not decode and allocate
// its names anew. Null once a few hundred names are kept: the caller then
// makes the name for its one use. JSStringRef is no script value (the
// collector neither sees nor frees it), so keeping it is safe.
// Thread: script only.
JSStringRef internedName(std::string_view name);

// Script value -> Value. Functions and symbols become absent; deep or
// cyclic structures stop at a fixed depth. A value with more than
// kMaxValueElements elements is refused before anything is copied for it:
// the answer is absent and `error` (when given) says why.
Value toValue(JSContextRef ctx, JSValueRef value, std::string* error = nullptr);
// Value -> script value. An object's keys are interned names.
JSValueRef toJS(JSContextRef ctx, const Value& value);
JSValueRef toJS(JSContextRef ctx, const Value::Object& object);

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name);
void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value);

using Function = std::function<JSValueRef(JSContextRef ctx, JSObjectRef thisObject, size_t argc,
                                          const JSValueRef argv[], JSValueRef* exception)>;
// A script function backed by `fn`.
JSObjectRef makeFunction(JSContextRef ctx, Function fn);

// "Message\nstack" for an exception value.
std::string describeException(JSContextRef ctx, JSValueRef exception);

}  // namespace varnelo::host::jsc
