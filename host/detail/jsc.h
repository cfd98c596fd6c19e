#pragma once
// Internal: small helpers over JavaScriptCore's C API. Script thread only.

#include <JavaScriptCore/JavaScript.h>

#include <cstddef>
#include <functional>
#include <string>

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

std::string toStdString(JSStringRef s);
// String(value) in script terms; "" when that throws.
std::string toStdString(JSContextRef ctx, JSValueRef value);

// The most array elements and object members, at all levels together, that
// one value from the script may carry into native code.
inline constexpr std::size_t kMaxValueElements = 1u << 18;

// Script value -> Value. Functions and symbols become absent; deep or
// cyclic structures stop at a fixed depth. A value with more than
// kMaxValueElements elements is refused before anything is copied for it:
// the answer is absent and `error` (when given) says why.
Value toValue(JSContextRef ctx, JSValueRef value, std::string* error = nullptr);
// Value -> script value.
JSValueRef toJS(JSContextRef ctx, const Value& value);

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name);
void setProperty(JSContextRef ctx, JSObjectRef object, const char* name, JSValueRef value);

using Function = std::function<JSValueRef(JSContextRef ctx, JSObjectRef thisObject, size_t argc,
                                          const JSValueRef argv[], JSValueRef* exception)>;
// A script function backed by `fn`.
JSObjectRef makeFunction(JSContextRef ctx, Function fn);

// "Message\nstack" for an exception value.
std::string describeException(JSContextRef ctx, JSValueRef exception);

}  // namespace varnelo::host::jsc
