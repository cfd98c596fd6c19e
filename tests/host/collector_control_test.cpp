// SPDX-License-Identifier: GPL-3.0-or-later
// The control for the host's runs under JavaScriptCore's collector stress
// options: the engine alone, called the way the C API asks (arguments in a
// stack array), survives the same options. A crash of the host under them
// is then the host's fault, not the options'.

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <array>
#include <string>

namespace {

JSValueRef makeString(JSContextRef ctx, const std::string& text) {
    JSStringRef s = JSStringCreateWithUTF8CString(text.c_str());
    JSValueRef v = JSValueMakeString(ctx, s);
    JSStringRelease(s);
    return v;
}

TEST(CollectorControl, TheEngineAloneSurvivesTheStressOptionsWithArgumentsOnTheStack) {
    // Read when the first virtual machine is made: this process makes none
    // before.
    ASSERT_TRUE(jsc_options_set_boolean("collectContinuously", TRUE));
    ASSERT_TRUE(jsc_options_set_boolean("useZombieMode", TRUE));
    ASSERT_TRUE(jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE));

    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    JSStringRef source = JSStringCreateWithUTF8CString(R"(
        var bad = 0;
        (function (name, list, box) {
            var junk = [];
            for (var i = 0; i < 100; ++i) junk.push({ i: i, s: "junk " + i });
            if (name !== "call " + box.k || list[0] !== box.k || list[1] !== "x" + box.k) ++bad;
            return bad;
        }))");
    JSValueRef exception = nullptr;
    JSValueRef fnValue = JSEvaluateScript(ctx, source, nullptr, nullptr, 1, &exception);
    JSStringRelease(source);
    ASSERT_EQ(exception, nullptr);
    JSObjectRef fn = JSValueToObject(ctx, fnValue, nullptr);
    JSValueProtect(ctx, fn);

    double bad = 0;
    constexpr int kCalls = 3000;
    for (int k = 0; k < kCalls; ++k) {
        std::array<JSValueRef, 3> args{};
        args[0] = makeString(ctx, "call " + std::to_string(k));
        std::array<JSValueRef, 2> items{JSValueMakeNumber(ctx, k),
                                        makeString(ctx, "x" + std::to_string(k))};
        args[1] = JSObjectMakeArray(ctx, items.size(), items.data(), nullptr);
        JSObjectRef box = JSObjectMake(ctx, nullptr, nullptr);
        JSStringRef key = JSStringCreateWithUTF8CString("k");
        JSObjectSetProperty(ctx, box, key, JSValueMakeNumber(ctx, k), kJSPropertyAttributeNone,
                            nullptr);
        JSStringRelease(key);
        args[2] = box;
        JSValueRef result =
            JSObjectCallAsFunction(ctx, fn, nullptr, args.size(), args.data(), &exception);
        ASSERT_EQ(exception, nullptr) << "call " << k;
        bad = JSValueToNumber(ctx, result, nullptr);
    }
    EXPECT_EQ(bad, 0);
    JSValueUnprotect(ctx, fn);
    JSGlobalContextRelease(ctx);
}

}  // namespace
